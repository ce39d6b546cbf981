// How the communicator stays reachable behind NATs: the relay server client with its
// periodic ping, the TURN allocation with its refresh, and the port-mapping jobs that
// run on the worker thread.
#include "communicator/communicator.h"

#include "dht/sock_addr_asio.h"
#include "platform/app_data.h"
#include "platform/deployment.h"
#include "platform/log.h"
#include "storage/settings_file.h"
#include "transport/connection_manager.h"
#include "transport/port_mapping.h"
#include "transport/relay_client.h"
#include "transport/turn_client.h"

#include <boost/asio/post.hpp>

namespace libcommunicator {
namespace {

using boost::system::error_code;

// Weight of one relay-server report of the public address in claim_relayed; VoteExternalAddress in
// the DHT casts each reply's report with weight 1, so one relay report weighs as much as 50 of
// those.
constexpr int relay_vote_weight = 50;

// The IPv4 results (the external socket is IPv4), logged with `label`.
std::vector<udp::endpoint> usable_results(const udp::resolver::results_type& results, const char* label) {
  // Every result is logged, but only IPv4 ones are kept; an answer with only IPv6 addresses gives
  // an empty vector, which both resolve handlers treat as a failed lookup.
  std::vector<udp::endpoint> out;
  for (const auto& entry : results) {
    tsy::log(label, entry.endpoint().address().to_string().c_str());
    if (entry.endpoint().address().is_v4()) out.push_back(entry.endpoint());
  }
  return out;
}

// Precondition: choices is not empty; both callers return before this on an empty list.
udp::endpoint pick_one(const std::vector<udp::endpoint>& choices) {
  return choices[random_below(system_random, static_cast<uint32_t>(choices.size()))];
}

}  // namespace

// ---- relay server ----

void communicator::start_relay_setup() {
  // A std::system_error is reported as a settings-file problem, and any other exception as a
  // resolve problem.
  try {
    // An empty data_dir_ falls back to the platform's base application-data directory.
    const std::filesystem::path folder = data_dir_.empty() ? tsy::app_data_dir_base() : data_dir_;
    std::string host;
    int port = 0, period = 0;
    {
      // The settings file is open only inside this block, so it is closed before the resolve
      // starts.
      settings_file settings(folder, system_seconds());
      host = settings.get_str(settings_file::str_relay_host);
      port = settings.get_int(settings_file::int_relay_port);
      period = settings.get_int(settings_file::int_relay_ping_period);
    }
    // A period of 0 or below in the settings keeps the current relay_ping_period_.
    if (period > 0) relay_ping_period_ = period;
    // No relay host means no relay: the old client's counts are retired before the client is
    // dropped.
    if (host.empty()) {
      tsy::log("relay server empty");
      retire_relay_client_counts();
      relay_client_.reset();
      return;
    }
    tsy::log("resolving: %s:%s\n", host.c_str(), std::to_string(port).c_str());
    tsy::log("relay server ping period is %d seconds", relay_ping_period_);
    // With numeric_service the port must be a number string. The lookup is asynchronous, and its
    // result reaches on_relay_resolved on the event loop.
    resolver_.async_resolve(host, std::to_string(port), udp::resolver::numeric_service,
                            [this](const error_code& error, const udp::resolver::results_type& results) {
                              on_relay_resolved(error, results);
                            });
  } catch (const std::system_error& e) {
    tsy::log("Unable to access settings file. (%d) %s\n", e.code().value(), e.code().message().c_str());
  } catch (const std::exception& e) {
    tsy::log("Unable to resolve relay server name %s\n", e.what());
  }
}

void communicator::on_relay_resolved(const error_code& error, const udp::resolver::results_type& results) {
  // An aborted lookup is ignored only during shutdown; at any other time it takes the failure path
  // and drops the client.
  if (error == boost::asio::error::operation_aborted && shutting_down_) return;
  std::vector<udp::endpoint> choices;
  if (!error) choices = usable_results(results, "  relay-server: %s\n");
  if (error || choices.empty()) {
    // An answer with no IPv4 address is logged as host_not_found, so the log line always carries
    // an error code.
    const error_code reported = error ? error : make_error_code(boost::asio::error::host_not_found);
    tsy::log("failed to look up RELAY server address: (%d) %s\n", reported.value(), reported.message().c_str());
    retire_relay_client_counts();
    relay_client_.reset();
    return;
  }
  // Checked again after the failure path, so a lookup that succeeds during shutdown creates no
  // client.
  if (shutting_down_) return;
  retire_relay_client_counts();
  // One IPv4 address is drawn at random among the results, and the client sends through
  // external_listener_.
  relay_client_ = std::make_unique<relay_client>(external_listener_, pick_one(choices));
  // The first ping goes out at once instead of after a full period.
  relay_client_->ping();
  tsy::log("relay server ping period is %d seconds", relay_ping_period_);
  // Any running ping timer is canceled before arming, so a repeated resolution does not start a
  // second timer chain.
  relay_ping_timer_.cancel();
  arm(relay_ping_timer_, std::chrono::seconds(relay_ping_period_), &communicator::on_relay_ping_timer,
      "turn refresh timer failed: (%d) %s");
}

void communicator::on_relay_ping_timer() {
  tsy::log("relay server ping period is %d seconds", relay_ping_period_);
  // The timer re-arms itself on each expiry, so pings repeat every relay_ping_period_ seconds;
  // while no client exists the ping is skipped but the cycle keeps running.
  arm(relay_ping_timer_, std::chrono::seconds(relay_ping_period_), &communicator::on_relay_ping_timer,
      "turn refresh timer failed: (%d) %s");
  if (relay_client_) relay_client_->ping();
}

// An extra ping that does not move the periodic timer.
void communicator::ping_relay_now() {
  if (relay_client_) relay_client_->ping();
}

// ---- TURN server ----

void communicator::start_turn_setup() {
  try {
    const std::filesystem::path folder = data_dir_.empty() ? tsy::app_data_dir_base() : data_dir_;
    std::string host;
    int port = 0;
    {
      settings_file settings(folder, system_seconds());
      host = settings.get_str(settings_file::str_turn_host);
      port = settings.get_int(settings_file::int_turn_port);
    }
    // The settings name a server for this installation; else the deployment's.
    if (host.empty()) {
      // The deployment's host and port both replace the settings values, even when the settings
      // held a port.
      host = tsy::current_deployment().turn_host;
      port = tsy::current_deployment().turn_port;
    }
    // With no TURN server in either place, the client is dropped.
    if (host.empty()) {
      turn_client_.reset();
      return;
    }
    tsy::log("resolving: %s:%s\n", host.c_str(), std::to_string(port).c_str());
    resolver_.async_resolve(host, std::to_string(port), udp::resolver::numeric_service,
                            [this](const error_code& error, const udp::resolver::results_type& results) {
                              on_turn_resolved(error, results);
                            });
  } catch (const std::system_error& e) {
    tsy::log("Unable to access settings file. (%d) %s\n", e.code().value(), e.code().message().c_str());
  } catch (const std::exception& e) {
    tsy::log("Unable to resolve turn server name %s\n", e.what());
  }
}

void communicator::on_turn_resolved(const error_code& error, const udp::resolver::results_type& results) {
  // An aborted lookup is ignored only during shutdown; otherwise it is treated as a failure and
  // the client is dropped.
  if (error == boost::asio::error::operation_aborted && shutting_down_) return;
  std::vector<udp::endpoint> choices;
  if (!error) choices = usable_results(results, "  turn-server: %s\n");
  if (error || choices.empty()) {
    const error_code reported = error ? error : make_error_code(boost::asio::error::host_not_found);
    tsy::log("failed to look up TURN server address: (%d) %s\n", reported.value(), reported.message().c_str());
    turn_client_.reset();
    return;
  }
  // A lookup that succeeds during shutdown creates no client.
  if (shutting_down_) return;
  const tsy::deployment& d = tsy::current_deployment();
  // The credentials always come from the deployment, even when the host came from the settings.
  turn_client_ = std::make_unique<turn_client>(external_listener_, pick_one(choices),
                                               turn_credentials{d.turn_user, d.turn_password});
  turn_client_->allocate();
  // The refresh chain starts after the allocation request; its delay comes from the client.
  arm_turn_timer();
}

// The allocation is refreshed at half its lifetime, apart from the relay ping.
void communicator::arm_turn_timer() {
  // With no client the chain ends and nothing is armed.
  if (!turn_client_) return;
  turn_timer_.expires_after(turn_client_->next_timer());
  turn_timer_.async_wait([this](const error_code& error) {
    // Cancellation ends the chain silently; any other timer error ends it with a log line.
    if (error == boost::asio::error::operation_aborted) return;
    if (error) {
      tsy::log("turn refresh timer failed: (%d) %s", error.value(), error.message().c_str());
      return;
    }
    if (shutting_down_ || !turn_client_) return;
    // An exception from the client's timer work is logged, and the chain is still re-armed below.
    try {
      turn_client_->on_timer();
    } catch (const std::exception& e) {
      tsy::log("timer handler failed: %s", e.what());
    }
    // The delay is asked from the client again on each re-arm.
    arm_turn_timer();
  });
}

// ---- datagrams ----

bool communicator::claim_relayed(uint8_t* buffer, size_t& length, const udp::endpoint& sender,
                                 chat_endpoint& endpoint) {
  // The relay client sees each datagram first; a datagram it claims is never offered to the TURN
  // client.
  if (relay_client_ && relay_client_->incoming(sender, buffer, length, endpoint)) {
    // The first relay datagram after a forced ping clears the flag and marks the DHT as not
    // bootstrapped.
    if (relay_ping_forced_) {
      relay_ping_forced_ = false;
      dht_bootstrapped_ = false;
    }
    // Only an IPv4 public endpoint seen by the relay is voted, with the relay server as the
    // reporter.
    if (const auto& seen = relay_client_->public_endpoint(); seen && seen->address().is_v4())
      voter_.CastVote(ToSockAddr(*seen), ToSockAddr(relay_client_->server_endpoint()), relay_vote_weight);
    return true;
  }
  // False when neither client exists or neither one claims the datagram.
  return turn_client_ && turn_client_->incoming(sender, buffer, length, endpoint);
}

// ---- port mapping ----

void communicator::start_port_mapping() {
  // Does nothing unless the deployment allows port mapping and mapping state exists.
  if (!tsy::current_deployment().port_mapping || !mapping_) return;
  // The port is copied into the jobs, so they do not read dht_port_ from the worker thread.
  const uint16_t port = dht_port_;
  // Only a raw pointer goes to the worker, so the object owned by mapping_ must outlive every
  // posted job.
  port_mapping_state* state = mapping_.get();
  // UPnP is added once here; only the NAT-PMP mapping is refreshed by the timer.
  boost::asio::post(worker_loop_, [port] { upnp_add(port); });
  boost::asio::post(worker_loop_, [state, port] { natpmp_map(*state, port, natpmp_lifetime); });
  // Canceled before arming, so calling this again does not start a second refresh chain.
  natpmp_timer_.cancel();
  arm(natpmp_timer_, std::chrono::seconds(natpmp_refresh_seconds), &communicator::on_natpmp_timer,
      "natpmp timer failed: (%d) %s");
}

void communicator::on_natpmp_timer() {
  // On shutdown or without mapping state the chain ends, because the timer is not re-armed.
  if (shutting_down_ || !mapping_) return;
  const uint16_t port = dht_port_;
  port_mapping_state* state = mapping_.get();
  boost::asio::post(worker_loop_, [state, port] { natpmp_map(*state, port, natpmp_lifetime); });
  arm(natpmp_timer_, std::chrono::seconds(natpmp_refresh_seconds), &communicator::on_natpmp_timer,
      "natpmp timer failed: (%d) %s");
}

// Before the worker ends: the NAT-PMP deletion, then the UPnP one.
void communicator::stop_port_mapping() {
  // The flag is set even when port mapping is off.
  mapping_stopping_ = true;
  if (!tsy::current_deployment().port_mapping || !mapping_) return;
  const uint16_t port = dht_port_;
  port_mapping_state* state = mapping_.get();
  // A lifetime of 0 asks for the NAT-PMP mapping to be deleted.
  boost::asio::post(worker_loop_, [state, port] { natpmp_map(*state, port, 0); });
  boost::asio::post(worker_loop_, [port] { upnp_delete(port); });
}

}  // namespace libcommunicator
