/*
 * Runs a communicator node on one event loop: run() opens the identity store, builds the message
 * router and the DHT node, binds a UDP socket for DHT and peer traffic and another for SIP, then
 * drives the loop until shutdown. Datagrams on the external socket are sorted into DHT traffic,
 * relay or TURN deliveries and direct peer packets; the last two feed the connection table, which
 * the router creates through a hook. Repeating timers tick the DHT, resend and announce
 * subscriptions and purge expired ones. Network, power and IP-change reports are moved onto the
 * loop before they change connectivity state. Shutdown withdraws every subscription within a grace
 * deadline, then closes sockets and cancels timers so the loop runs dry and run() returns.
 */
#include "communicator/communicator.h"

#include "bencode/bencode.h"
#include "dht/sock_addr_asio.h"
#include "gateway/key_text.h"
#include "gateway/socket_owner.h"
#include "platform/app_data.h"
#include "platform/crypto_init.h"
#include "platform/datagram_kind.h"
#include "platform/deployment.h"
#include "platform/log.h"
#include "platform/route_query.h"
#include "storage/app_paths.h"
#include "transport/connection_manager.h"
#include "transport/port_mapping.h"
#include "transport/relay_client.h"
#include "transport/turn_client.h"
#include "voice/rtp_tunnel_manager.h"

#include <fstream>

#include <boost/asio/post.hpp>

#include <unistd.h>

namespace libcommunicator {
namespace {

using namespace std::chrono_literals;
using boost::system::error_code;

// Number of consecutive ports bind_external_socket tries, each one above the last; starting at
// 31000, the last try is 31009.
constexpr int external_bind_attempts = 10;

// If random_below returns a value below 40000, the port lies in 20000..59999, which leaves room
// for the nine increments made by the bind retries.
uint16_t random_dht_port() { return static_cast<uint16_t>(20000 + random_below(system_random, 40000)); }

}  // namespace

// Forwards the voter's report; communicator::on_ip_changed moves it onto the loop when it is
// called from another thread.
void ip_change_observer_communicator::on_ip_changed(const SockAddr& address) { owner_.on_ip_changed(address); }

// Every timer, listener and the resolver is bound to loop_, so their handlers run only while run()
// drives the loop. The DHT port chosen here may move up during bind_external_socket.
communicator::communicator()
    : routers_(tsy::current_deployment().routers),
      sip_listener_(loop_),
      external_listener_(loop_),
      resolver_(loop_),
      voter_(DhtSha1, system_seconds),
      dht_port_(random_dht_port()),
      connection_tick_timer_(loop_),
      dht_timer_(loop_),
      purge_timer_(loop_),
      announce_timer_(loop_),
      natpmp_timer_(loop_),
      shutdown_deadline_(loop_),
      recorded_connected_(tsy::network_monitor::machine_connected()),
      relay_ping_timer_(loop_),
      turn_timer_(loop_),
      mapping_(std::make_unique<port_mapping_state>(port_mapping_state{mapping_stopping_})) {
  tsy::init_crypto();
  // Power events may arrive from another thread; on_power_event re-posts itself to the loop.
  power_monitor_.start([this](tsy::power_event event,
                              tsy::power_monitor::sleep_ready ready) { on_power_event(event, std::move(ready)); },
                       tsy::current_deployment().power_bus);
  // Queued before any other handler, so it runs first once run() drives the loop. Until then,
  // stop_periodic_work leaves the power monitor alone.
  boost::asio::post(loop_, [this] { power_window_known_ = true; });
}

// Stops the monitor again for the case where run() returned before reaching its own stop call.
communicator::~communicator() { network_monitor_.stop(); }

// bound is set exactly once on every path: when the settings fail, when the DHT bind fails, or
// after the SIP bind has been tried. The result is 1 on those failures and 0 once the loop has
// ended.
int communicator::run(std::promise<void>& bound) {
  // An empty data_dir_ means the platform's application data folder.
  const std::filesystem::path folder = data_dir_.empty() ? tsy::app_data_dir_base() : data_dir_;
  try {
    identities_ = make_settings_identity_store(folder);
  } catch (const std::exception& e) {
    tsy::log("failed to open the settings: %s", e.what());
    bound.set_value();
    return 1;
  }
  // The router holds on to *identities_, so it can only be built after the store opened.
  router_ = std::make_unique<message_router>(sip_listener_, *identities_);
  router_->set_local_only(local_only_);
  // The router consults this check for SIP senders. It is built around this process's effective
  // user id and shared by every copy of the lambda.
  router_->set_sender_check([check = std::make_shared<sender_owner_check>(::geteuid())](const udp_endpoint& sender) {
    return check->allowed(sender);
  });
  // Hooks let the router reach state it does not own. The relay and TURN address hooks yield an
  // empty string while that client does not exist.
  router_->set_hooks({
      .create_connection_table = [this](const key_pair& keys) { create_connection_table(keys); },
      .schedule_connection_tick = [this] { schedule_connection_tick(false); },
      .connectivity = [this] { return static_cast<int>(connectivity_); },
      .relay_server_address =
          [this] { return relay_client_ ? relay_client_->server_endpoint().address().to_string() : std::string(); },
      .turn_server_address =
          [this] { return turn_client_ ? turn_client_->server_endpoint().address().to_string() : std::string(); },
      .addresses = [this] { return own_addresses_now(); },
  });
  // With no DHT node (before create_dht or after destroy_dht), done is still called, so a caller
  // waiting for the put to finish is not left hanging.
  router_->set_presence_put([this](const std::array<uint8_t, 32>& key, const DhtSecretKey& secret,
                                   DhtPutCallback callback, DhtDoneCallback done, int options) {
    if (!dht_) {
      if (done) done();
      return;
    }
    dht_->Put(key, secret, std::move(callback), std::move(done), options);
  });

  // Created before the external socket is bound; the node is handed the external listener, through
  // which it sends and receives.
  create_dht(folder);

  // The voter reports a changed external address.
  ip_observer_ = std::make_unique<ip_change_observer_communicator>(*this);
  voter_.SetObserver(ip_observer_.get());

  int result = 0;
  // On failure, result becomes 1; the node is then dropped and bound released before returning.
  bind_external_socket(result);
  if (result != 0) {
    destroy_dht();
    bound.set_value();
    return result;
  }

  const auto sip_address = local_only_ ? boost::asio::ip::address_v4::loopback() : boost::asio::ip::address_v4::any();
  // The bind error is kept and only checked after bound is set, the routers are added and the
  // timers are armed.
  const error_code sip_error =
      sip_listener_.start_receiving([this](const uint8_t* data, size_t length,
                                           const udp::endpoint& sender) { incoming_sip_packet(data, length, sender); },
                                    udp::endpoint(sip_address, sip_port_));
  router_->subscriptions().sip_port = sip_port_;

  // The host may go on: the SIP socket's bind has been tried.
  bound.set_value();

  // Resolves the router hosts synchronously on this thread before the loop starts; the host has
  // already been released by bound.
  add_routers();

  // The DHT timer fires every second, announce every 15 s and purge every 120 s; each handler
  // re-arms its own timer.
  arm(dht_timer_, 1s, &communicator::on_dht_timer, "DHT timer failed: (%d) %s");
  arm(purge_timer_, 120s, &communicator::on_purge_timer, "subscriptions timer failed: (%d) %s");
  arm(announce_timer_, 15s, &communicator::on_announce_timer, "subscriptions timer failed: (%d) %s");

  if (sip_error) {
    tsy::log("Failed to bind socket to port %d: (%d) %s", sip_port_, sip_error.value(), sip_error.message().c_str());
    destroy_dht();
    return 1;
  }

  // Port-mapping jobs block; they run on the worker thread.
  auto worker_guard = boost::asio::make_work_guard(worker_loop_);
  worker_thread_ = std::thread([this] { worker_loop_.run(); });

  // The socket gets a getter rather than a pointer, so it sees whatever TURN client exists when it
  // is used, including one set up later.
  peer_socket_ = std::make_unique<turn_routing_socket>(external_listener_, [this] { return turn_client_.get(); });

  start_port_mapping();

  error_code ignored;
  tsy::log("listening on port %d %s", sip_listener_.socket().local_endpoint(ignored).port(),
           local_only_ ? "locally" : "for all addresses");

  start_turn_setup();
  start_relay_setup();

  // The monitor's thread only reads the machine's state; the loop decides what it means.
  network_monitor_.start(
      [this](bool connected) { boost::asio::post(loop_, [this, connected] { on_network_change(connected); }); });

  // loop_.run returns when it has no work left, for example after on_shutdown_complete closes the
  // sockets and cancels the timers. Unless shutting_down_ is set, restart lets it run again. A run
  // error ends the loop whether or not a shutdown was asked for.
  while (!shutting_down_) {
    error_code error;
    loop_.run(error);
    if (error) {
      tsy::log("io_service::run: (%d) %s", error.value(), error.message().c_str());
      break;
    }
    loop_.restart();
  }

  // Port mapping is stopped while the worker can still run jobs; only then is the guard released
  // and the worker joined, before the monitor and DHT node go.
  stop_port_mapping();
  worker_guard.reset();
  tsy::log("waiting for worker thread");
  worker_thread_.join();

  network_monitor_.stop();
  destroy_dht();
  return 0;
}

void communicator::create_dht(const std::filesystem::path& folder) {
  const std::filesystem::path state = dht_state_path(folder);
  // save truncates the state file and writes the whole buffer. On a failed write it logs the byte
  // count that tellp reports, or 0 when tellp itself fails. Errors of standard exception types are
  // logged, not thrown.
  auto save = [state](const uint8_t* data, size_t length) {
    try {
      std::ofstream out(state, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(length));
      out.flush();
      if (!out) {
        const std::streamoff written = out.tellp() < 0 ? 0 : static_cast<std::streamoff>(out.tellp());
        tsy::log("failed to write to \"%s\"; wrote %d out of %d bytes.", state.c_str(), static_cast<int>(written),
                 static_cast<int>(length));
      }
    } catch (const std::system_error& e) {
      tsy::log("failed to save DHT state to disk: (%d) %s", e.code().value(), e.code().message().c_str());
    } catch (const std::exception& e) {
      tsy::log("failed to save DHT state to disk: %s", e.what());
    }
  };
  // load leaves entity untouched when the file cannot be opened. It clears entity when the file is
  // empty or does not decode, so a partly decoded state is never kept.
  auto load = [state](BencEntity& entity) {
    try {
      std::ifstream in(state, std::ios::binary);
      if (!in) return;
      const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      if (bytes.empty() || !Decode(bytes.data(), entity, bytes.data() + bytes.size())) entity.Clear();
    } catch (const std::exception& e) {
      tsy::log("failed to load DHT state: %s", e.what());
    }
  };
  // The external listener serves as both of the node's socket arguments.
  dht_ = CreateDht(&external_listener_, &external_listener_, save, load);
  dht_->SetSha1Callback(DhtSha1);
  dht_->SetSignCallback(DhtEd25519Sign);
  dht_->SetVerifyCallback(DhtEd25519Verify);
  dht_->SetExternalAddressVoter(&voter_);
  dht_->SetVersion("ct", 0, 1);
}

// The node goes with run(): it sends through the external listener.
void communicator::destroy_dht() { dht_.reset(); }

// Tries dht_port_, then the next port up, external_bind_attempts times in all. Starting from 31000
// with 31000 and 31001 busy, it binds 31002, and dht_port_ keeps that value for own_addresses_now.
// After the last failure, result becomes 1 and dht_port_ names the last port tried.
void communicator::bind_external_socket(int& result) {
  tsy::log("attempting to bind the dht external port to %d", dht_port_);
  error_code error;
  for (int attempt = 1; attempt <= external_bind_attempts; ++attempt) {
    error = external_listener_.start_receiving(
        [this](const uint8_t* data, size_t length, const udp::endpoint& sender) {
          incoming_packet(data, length, sender);
        },
        udp::endpoint(boost::asio::ip::address_v4::any(), dht_port_));
    if (!error) return;
    // No increment after the final try, so the failure log names the port that actually failed.
    if (attempt == external_bind_attempts) break;
    ++dht_port_;
    tsy::log("port busy; retrying with dht port %d", dht_port_);
  }
  tsy::log("Failed to bind DHT socket to port %d: (%d) %s", dht_port_, error.value(), error.message().c_str());
  result = 1;
}

// A host that fails to resolve is logged and skipped, and only IPv4 results are added. The node is
// enabled even if no router was added.
void communicator::add_routers() {
  for (const auto& [host, port] : routers_) {
    error_code error;
    const auto results = resolver_.resolve(host, std::to_string(port), error);
    if (error) {
      tsy::log("Failed to resolve \"%s\": (%d) %s", host.c_str(), error.value(), error.message().c_str());
      continue;
    }
    tsy::log("dht router is at \"%s\"", host.c_str());
    for (const auto& entry : results) {
      if (!entry.endpoint().address().is_v4()) continue;
      dht_->AddRouter(ToSockAddr(entry.endpoint()));
    }
  }
  dht_->Enable(true, 0);
}

void communicator::stop(std::chrono::milliseconds grace) {
  // Callable from other threads: the request is posted, and the shutdown starts on the loop.
  boost::asio::post(loop_, [this, grace] { initiate_shutdown(grace); });
}

// Loads the keys on the calling thread and posts only the replace to the loop. The shared_ptr
// keeps the loaded keys alive in the copied handler, and they are dropped if the store was never
// opened.
void communicator::reload_identities() {
  const std::filesystem::path folder = data_dir_.empty() ? tsy::app_data_dir_base() : data_dir_;
  auto fresh = std::make_shared<identity_keys>(load_identities(folder));
  boost::asio::post(loop_, [this, fresh] {
    if (identities_) identities_->replace(std::move(*fresh));
  });
}

// ---- receive handlers ----

void communicator::incoming_sip_packet(const uint8_t* data, size_t length, const udp::endpoint& sender) {
  // Exceptions from the router are logged here, so none leaves the SIP listener's receive handler.
  try {
    router_->incoming_sip_packet(data, length, sender);
  } catch (const std::exception& e) {
    tsy::log("error in incoming_sip_packet: %s", e.what());
  } catch (...) {
    tsy::log("error in incoming_sip_packet");
  }
}

void communicator::incoming_packet(const uint8_t* data, size_t length, const udp::endpoint& sender) {
  const std::string address = sender.address().to_string();
  try {
    // Any datagram on the external socket counts as proof of reachability, so an unknown state
    // becomes online. Otherwise offline_tick declares offline after enough silent DHT ticks.
    if (connectivity_ == connectivity_state::unknown) on_connectivity_changed(connectivity_state::online);
    // These flags tell classify_datagram whether the sender is the current relay server or the
    // current TURN server; each is false while that client does not exist.
    const datagram_sender from{.relay_server = relay_client_ && sender == relay_client_->server_endpoint(),
                               .turn_server = turn_client_ && sender == turn_client_->server_endpoint()};
    std::array<uint8_t, udp_listener::buffer_size> copy;
    chat_endpoint endpoint;
    switch (classify_datagram(data, length, from)) {
      case datagram_kind::dht:
        if (dht_) dht_->HandleDatagram(&external_listener_, data, length, ToSockAddr(sender));
        return;
      case datagram_kind::relay:
      case datagram_kind::turn: {
        // What the relay or TURN server hands over is a peer's packet for the connection table.
        size_t inner = std::min(length, copy.size());
        std::copy_n(data, inner, copy.begin());
        // A rejected or empty inner packet is dropped. Otherwise data and length refer to the copy
        // from here on.
        if (!claim_relayed(copy.data(), inner, sender, endpoint) || inner == 0) return;
        data = copy.data();
        length = inner;
        break;
      }
      // Packets that reach us directly take their endpoint from the sender's address.
      case datagram_kind::halite: endpoint = direct_source_endpoint(sender); break;
    }
    tsy::log("<=== [external] %s:%d", address.c_str(), sender.port());
    // Until the router's hook has created the table, peer packets are logged and then dropped.
    if (connections_) {
      connections_->incoming(data, length, endpoint);
      schedule_connection_tick(false);
    }
  } catch (const sip::packet::parse_error& e) {
    tsy::log("parse error in sip packet from: %s:%d: %s", address.c_str(), sender.port(), e.message());
  } catch (const boost::system::system_error& e) {
    tsy::log("error in incoming_packet: (%d) %s", e.code().value(), e.code().message().c_str());
  } catch (const std::exception& e) {
    tsy::log("error in incoming_packet: %s", e.what());
  } catch (...) {
    tsy::log("error in incoming_packet");
  }
}

// Called through the router's hook and needs peer_socket_, which run() creates before the loop
// starts. A second call replaces the table; the tunnel is then rebuilt on the new table, and its
// counts are retired first so the totals do not fall.
void communicator::create_connection_table(const key_pair& keys) {
  connections_ = std::make_unique<connection_manager>(*peer_socket_, keys.public_key, keys.secret_key);
  connections_->set_relay_sender([this](socket_wrapper& socket, const uint8_t* packet, size_t length,
                                        const std::string& token, const udp_endpoint& relay) {
    // Without a relay client, packets go out through send_relay_forward. Each accepted send is
    // counted straight into retired_usage_, since no client holds a counter for it.
    if (relay_client_)
      relay_client_->send_via_relay(socket, packet, length, token, relay);
    else if (send_relay_forward(socket, packet, length, token, relay))
      ++retired_usage_.relay_packets_sent;
  });
  // Listeners are added in this order, so the router sees each connection event before the voice
  // tunnel does.
  connections_->add_listener([this](const boost::system::error_code& error, const char* data, int length,
                                    unsigned int connection_id, const public_key_t& peer,
                                    const chat_endpoint& endpoint) {
    router_->on_packet(error, data, length, connection_id, peer, endpoint);
  });
  router_->set_connection_table(connections_.get(), [this](uint32_t id) { return connections_->queued_data(id); });
  // The router's tunnel pointer is cleared before tunnel_ is destroyed, so it never refers to a
  // freed manager.
  router_->set_voice_tunnel(nullptr);
  retire_tunnel_counts();
  tunnel_.reset();
  rtp_tunnel_manager::options tunnel_options;
  // The deployment's idle limit is given in seconds and converted here to steady ticks.
  tunnel_options.idle_limit = tsy::current_deployment().voice_idle_seconds * ticks_per_second;
  tunnel_ = std::make_unique<rtp_tunnel_manager>(loop_, *connections_, steady_ticks, tunnel_options);
  connections_->add_listener([this](const boost::system::error_code& error, const char* data, int length,
                                    unsigned int connection_id, const public_key_t& peer,
                                    const chat_endpoint& endpoint) {
    if (tunnel_) tunnel_->on_connection_event(error, data, length, connection_id, peer, endpoint);
  });
  router_->set_voice_tunnel(tunnel_.get());
}

// ---- usage statistics ----

core_usage communicator::usage_totals() const {
  // Totals are the retired counts plus the live counters of whichever relay client, tunnel and
  // router exist now.
  core_usage t = retired_usage_;
  if (relay_client_) {
    t.relay_packets_sent += relay_client_->stats().sent_via_relay;
    t.relay_packets_received += relay_client_->stats().received_via_relay;
  }
  if (tunnel_) {
    const auto& tunnel = tunnel_->stats();
    t.tunnel_attempts += tunnel.attempts;
    t.tunnel_failures += tunnel.failures;
    t.tunnel_timeouts += tunnel.timeouts;
    t.tunnel_call_seconds += tunnel.call_seconds;
  }
  if (router_) {
    t.messages_sent += router_->stats().sent_to_peers;
    t.messages_forwarded += router_->stats().forwarded_to_ua;
  }
  return t;
}

// Folds the current relay client's counters into retired_usage_, so they stay in the totals after
// that client is replaced.
void communicator::retire_relay_client_counts() {
  if (!relay_client_) return;
  retired_usage_.relay_packets_sent += relay_client_->stats().sent_via_relay;
  retired_usage_.relay_packets_received += relay_client_->stats().received_via_relay;
}

void communicator::retire_tunnel_counts() {
  if (!tunnel_) return;
  const auto& tunnel = tunnel_->stats();
  retired_usage_.tunnel_attempts += tunnel.attempts;
  retired_usage_.tunnel_failures += tunnel.failures;
  retired_usage_.tunnel_timeouts += tunnel.timeouts;
  retired_usage_.tunnel_call_seconds += tunnel.call_seconds;
}

// Returns the growth since the previous call. If 50 messages have been sent in total and 30 had
// been at the last take, the result is 20, and 50 becomes the new baseline. devices_online comes
// from the router's take_devices_online_peak rather than from a difference.
core_usage communicator::take_usage() {
  const core_usage totals = usage_totals();
  core_usage period;
  period.relay_packets_sent = totals.relay_packets_sent - taken_usage_.relay_packets_sent;
  period.relay_packets_received = totals.relay_packets_received - taken_usage_.relay_packets_received;
  period.tunnel_attempts = totals.tunnel_attempts - taken_usage_.tunnel_attempts;
  period.tunnel_failures = totals.tunnel_failures - taken_usage_.tunnel_failures;
  period.tunnel_timeouts = totals.tunnel_timeouts - taken_usage_.tunnel_timeouts;
  period.tunnel_call_seconds = totals.tunnel_call_seconds - taken_usage_.tunnel_call_seconds;
  period.messages_sent = totals.messages_sent - taken_usage_.messages_sent;
  period.messages_forwarded = totals.messages_forwarded - taken_usage_.messages_forwarded;
  period.devices_online = router_ ? router_->take_devices_online_peak() : 0;
  taken_usage_ = totals;
  return period;
}

own_addresses communicator::own_addresses_now() {
  own_addresses out;
  SockAddr winner;
  // The external address is filled in only when the voter has a winner and that winner is IPv4.
  if (voter_.Winner(winner) && winner.IsV4()) out.external = ToEndpoint(winner);
  // Pairs the published local address with dht_port_, the port the external socket actually bound.
  if (const auto local = tsy::published_local_address(routers_))
    out.local = udp::endpoint(boost::asio::ip::address_v4(*local), dht_port_);
  if (turn_client_ && turn_client_->relayed_endpoint()) out.turn = *turn_client_->relayed_endpoint();
  // Relay details are published only once the relay client holds a non-empty token.
  if (relay_client_ && !relay_client_->token().empty()) {
    out.relay_server = relay_client_->server_endpoint();
    out.relay_token = relay_client_->token();
  }
  return out;
}

void communicator::add_contact_device(const public_key_t& contact, uint32_t device_id, const chat_endpoint& endpoint) {
  // Posted so the subscription table is touched only on the loop. An unknown contact is ignored,
  // and an unknown device_id creates a new device entry.
  boost::asio::post(loop_, [this, contact, device_id, endpoint] {
    try {
      subscription* s = router_->subscriptions().find_by_key(contact);
      if (!s) return;
      device& d = s->devices[device_id];
      d.id = device_id;
      d.endpoint = endpoint;
      d.gone = false;  // told directly, not learned from a record
      router_->presence_changed(*s);
      router_->send_presence_notification(*s, d, true);
      router_->deliver_undelivered(*s);
      schedule_connection_tick(false);
    } catch (const std::exception& e) {
      tsy::log("add_contact_device: %s", e.what());
    }
  });
}

// ---- timers ----

void communicator::arm(boost::asio::steady_timer& timer, std::chrono::milliseconds period, timer_handler handler,
                       const char* error_message) {
  // Waits once; each handler re-arms by calling arm again. A cancelled wait returns quietly. Any
  // other error is logged with error_message, and the cycle stops because nothing re-arms it.
  timer.expires_after(period);
  timer.async_wait([this, handler, error_message](const error_code& error) {
    if (error == boost::asio::error::operation_aborted) return;
    if (error) {
      tsy::log(error_message, error.value(), error.message().c_str());
      return;
    }
    try {
      (this->*handler)();
    } catch (const std::exception& e) {
      tsy::log("timer handler failed: %s", e.what());
    } catch (...) {
      tsy::log("timer handler failed");
    }
  });
}

void communicator::on_dht_timer() {
  if (shutdown_done_) return;
  if (!dht_) return;
  // BootstrapState -2 is the state this code logs as bootstrap complete. The first time it is seen
  // after dht_bootstrapped_ was cleared, every subscription is announced at once.
  if (!dht_bootstrapped_ && dht_->BootstrapState() == -2) {
    tsy::log("DHT bootstrap complete");
    dht_bootstrapped_ = true;
    router_->subscriptions().ForceAnnounceAll();
  }
  if (tunnel_) tunnel_->tick();
  offline_tick();
  dht_->Tick();
  router_->resend_pending();
  router_->subscriptions().AnnounceRechecks();
  // During shutdown, each tick checks whether the withdrawal has finished. Once shutdown is done,
  // the timer is not re-armed.
  if (shutting_down_) shutdown_if_withdrawn();
  if (shutdown_done_) return;
  arm(dht_timer_, 1s, &communicator::on_dht_timer, "DHT timer failed: (%d) %s");
  schedule_connection_tick(false);
}

void communicator::offline_tick() {
  if (connectivity_ != connectivity_state::unknown) {
    offline_ticks_ = 0;
    return;
  }
  // Counts only while connectivity is unknown. Ticks 0 to 10 return, and the 12th one-second tick
  // declares offline, about 12 s without any datagram.
  if (offline_ticks_++ < 11) return;
  on_connectivity_changed(connectivity_state::offline);
  offline_ticks_ = 0;
}

void communicator::on_purge_timer() {
  // Re-armed before the work, so an exception from purge_expired, which arm's handler catches,
  // does not stop the cycle.
  arm(purge_timer_, 120s, &communicator::on_purge_timer, "subscriptions timer failed: (%d) %s");
  router_->purge_expired();
}

void communicator::on_announce_timer() {
  arm(announce_timer_, 15s, &communicator::on_announce_timer, "subscriptions timer failed: (%d) %s");
  try {
    router_->subscriptions().AnnounceDue();
  } catch (const std::exception& e) {
    tsy::log("failed to announce subscription: %s", e.what());
  }
}

// Re-arms only when the table's pending state differs from the current cadence, or when forced. If
// pending turns true while fast_tick_ is false, the wait becomes 500 ms, and later unforced calls
// do nothing until that tick forces a re-arm. Setting a new expiry aborts the old wait.
void communicator::schedule_connection_tick(bool force) {
  if (!connections_) return;
  const bool pending = connections_->has_pending();
  if ((pending == fast_tick_ && !force) || shutdown_done_) return;
  fast_tick_ = pending;
  connection_tick_timer_.expires_after(pending ? std::chrono::milliseconds(500) : std::chrono::milliseconds(600s));
  connection_tick_timer_.async_wait([this](const error_code& error) {
    if (error == boost::asio::error::operation_aborted) return;
    if (error) {
      tsy::log("on_connection_tick failed: (%d) %s", error.value(), error.message().c_str());
      return;
    }
    try {
      on_connection_tick();
    } catch (const std::exception& e) {
      tsy::log("on_connection_tick failed: %s", e.what());
    } catch (...) {
      tsy::log("on_connection_tick failed");
    }
  });
}

void communicator::on_connection_tick() {
  if (!connections_) return;
  connections_->tick();
  // Forced, because the wait that just fired must be replaced even if the cadence has not changed.
  schedule_connection_tick(true);
}

// ---- connectivity ----

// Posts `handler` to the loop unless we are on it; true when it was posted.
template <typename Handler>
bool communicator::run_on_loop(Handler handler) {
  // Returns false only inside a handler run by loop_. Calls from other threads, or made before the
  // loop runs, are posted instead, and a posted handler's exception is logged.
  if (loop_.get_executor().running_in_this_thread()) return false;
  boost::asio::post(loop_, [handler = std::move(handler)] {
    try {
      handler();
    } catch (const std::exception& e) {
      tsy::log("posted handler failed: %s", e.what());
    }
  });
  return true;
}

// A network change as the monitor saw it: online or offline when the machine's
// connectedness flipped since the last report, otherwise "changed".
void communicator::on_network_change(bool connected) {
  connectivity_state report = connectivity_state::changed;
  // Only a flip of the machine's connectedness becomes online or offline; a report without a flip
  // is passed on as changed.
  if (connected != recorded_connected_) {
    tsy::log("connected");
    report = connected ? connectivity_state::online : connectivity_state::offline;
    recorded_connected_ = connected;
  }
  on_connectivity_changed(report);
}

void communicator::on_connectivity_changed(connectivity_state state) {
  // Re-posts itself unless already on the loop, so the state below is only ever changed on the
  // loop thread.
  if (run_on_loop([this, state] { on_connectivity_changed(state); })) return;
  tsy::log("connectivity changing to %d", static_cast<int>(state));
  switch (state) {
    case connectivity_state::unknown: ping_relay_now(); break;
    case connectivity_state::online:
      tsy::log("we are now online");
      // With a relay client, a forced ping is sent to the relay server. Without one,
      // dht_bootstrapped_ is cleared, so the next DHT tick that sees bootstrap complete announces
      // everything again.
      if (relay_client_) {
        relay_ping_forced_ = true;
        relay_client_->ping();
      } else {
        dht_bootstrapped_ = false;
      }
      // While shutting down, this returns before connectivity_ is updated, so the state stays as
      // it was.
      if (shutting_down_) return;
      start_port_mapping();
      if (dht_) dht_->ResetRefreshCycle();
      if (router_ && router_->own_presence().active()) router_->send_notify(router_->own_presence(), "open");
      break;
    case connectivity_state::offline:
      tsy::log("we are now offline");
      if (router_) router_->forget_all_devices();
      break;
    case connectivity_state::changed: start_port_mapping(); break;
    default: break;
  }
  // Recorded after the switch, so the handling above still sees the previous state.
  connectivity_ = state;
}

void communicator::report_network_state(int reported) {
  // Any value other than 1 is taken as offline.
  on_connectivity_changed(reported == 1 ? connectivity_state::online : connectivity_state::offline);
}

void communicator::on_ip_changed(const SockAddr& address) {
  if (run_on_loop([this, address] { on_ip_changed(address); })) return;
  tsy::log("communicator::on_ip_changed");
  start_port_mapping();
  if (relay_client_ && relay_client_->public_endpoint() != std::optional<udp::endpoint>(ToEndpoint(address))) {
    relay_ping_forced_ = true;
    relay_client_->ping();
  } else {
    dht_bootstrapped_ = false;
  }
}

void communicator::on_power_event(tsy::power_event event, std::function<void()> withdrawn) {
  if (run_on_loop([this, event, withdrawn] { on_power_event(event, withdrawn); })) return;
  if (event == tsy::power_event::sleep) {
    tsy::log("in falling sleep handler");
    // Cleared so that the first connected report after waking counts as a flip to online.
    recorded_connected_ = false;
    // `withdrawn` runs once as many announces finished as were made (an empty table
    // finishes its one completion at once).
    struct progress {
      std::function<void()> withdrawn;
      size_t finished = 0;
      std::optional<size_t> made;
      void check() {
        // Waits until made is known, so completions that run during withdraw_all, before its count
        // is returned, cannot end the wait too early; the check after the call covers them.
        if (!made || finished < *made || !withdrawn) return;
        auto done = std::move(withdrawn);
        // Cleared before the call, so the sleep acknowledgement runs at most once.
        withdrawn = nullptr;
        done();
      }
    };
    auto p = std::make_shared<progress>();
    p->withdrawn = std::move(withdrawn);
    p->made = withdraw_all(
        [p] {
          ++p->finished;
          p->check();
        },
        subscription_table::keep_subscription | subscription_table::run_completion);
    p->check();
  } else {
    tsy::log("in wakingup handler");
    dht_bootstrapped_ = false;
    start_port_mapping();
  }
}

size_t communicator::withdraw_all(std::function<void()> completion, int flags) {
  if (!router_) {
    // With no router, the completion runs once right away and 0 is returned, so a caller counting
    // completions sees one finish for zero made.
    if ((flags & subscription_table::run_completion) && completion) completion();
    return 0;
  }
  return router_->subscriptions().withdraw_all(std::move(completion), flags);
}

// ---- stop ----

// Cancels the subscription, port-mapping and relay timers and ends the power monitor.
void communicator::stop_periodic_work() {
  // The DHT and connection-tick timers are left running, so DHT ticks keep checking whether the
  // withdrawal has finished.
  for (auto* timer : {&purge_timer_, &announce_timer_, &natpmp_timer_, &relay_ping_timer_, &turn_timer_})
    timer->cancel();
  if (power_window_known_) {
    power_monitor_.destroy();
    power_window_known_ = false;
  }
}

void communicator::initiate_shutdown(std::chrono::milliseconds grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  // A repeated request can only bring the deadline forward, never push it back.
  if (shutting_down_) {
    // Asked again, in a hurry: the end comes no later than this grace allows.
    if (!shutdown_done_ && deadline < shutdown_deadline_.expiry()) set_shutdown_deadline(deadline);
    return;
  }
  tsy::log("initiating graceful shutdown");
  shutting_down_ = true;
  // Set together with shutting_down_; online and IP-change reports then start no new port-mapping
  // work.
  mapping_stopping_ = true;
  stop_periodic_work();
  close_tunnel_socket();
  set_shutdown_deadline(deadline);
  // Each withdrawal completion checks whether everything is gone; the deadline ends the shutdown
  // if that never happens.
  withdraw_all([this] { shutdown_if_withdrawn(); }, subscription_table::run_completion);
}

// The grace period ends the shutdown whether its wait expired or was cancelled.
void communicator::set_shutdown_deadline(std::chrono::steady_clock::time_point at) {
  // Each new deadline bumps the generation, and the new expiry aborts the old wait. That handler
  // sees a stale generation and does nothing, so only the latest wait can end the shutdown.
  const unsigned generation = ++deadline_generation_;
  shutdown_deadline_.expires_at(at);
  shutdown_deadline_.async_wait([this, generation](const error_code&) {
    if (generation == deadline_generation_) on_shutdown_complete();
  });
}

// Shutdown ends once every entry is withdrawn and no connection is still being set up:
// an OFFLINE notification waiting on one goes out once it is established.
void communicator::shutdown_if_withdrawn() {
  if (shutdown_done_) return;
  if (router_ && router_->subscriptions().size() != 0) return;
  // Waits for connections still being set up, so notifications queued on them can go out first.
  if (connections_ && connections_->has_pending()) return;
  on_shutdown_complete();
}

void communicator::on_shutdown_complete() {
  // Both the deadline and the withdrawal path can arrive here; only the first does the work.
  if (shutdown_done_) {
    tsy::log("shutdown complete (already completed, ignoring)");
    return;
  }
  tsy::log("shutdown complete. exiting");
  shutdown_done_ = true;
  // Closing the sockets and cancelling the timers leaves the loop without work, so loop_.run
  // returns and run() continues its teardown.
  stop_periodic_work();
  shutdown_deadline_.cancel();
  close_tunnel_socket();
  close_socket(sip_listener_.socket());
  resolver_.cancel();
  connection_tick_timer_.cancel();
  close_socket(external_listener_.socket());
  dht_timer_.cancel();
  // The node is only shut down here; destroying it is left to run(), after the loop has stopped.
  if (dht_) dht_->Shutdown();
}

void communicator::close_tunnel_socket() {
  if (!tunnel_) return;
  try {
    tunnel_->close_socket();
  } catch (const boost::system::system_error& e) {
    tsy::log("failed to close socket: (%d) %s", e.code().value(), e.code().message().c_str());
  }
}

void communicator::close_socket(udp::socket& socket) {
  // A close error is logged rather than thrown, so the remaining shutdown steps still run.
  error_code error;
  socket.close(error);
  if (error) tsy::log("failed to close socket: (%d) %s", error.value(), error.message().c_str());
}

}  // namespace libcommunicator
