// The communicator: one event loop that owns the loopback SIP socket toward the user
// agent, the external socket (DHT, peers, relay, TURN), the DHT node, the connection
// table and every periodic timer. Constructed and stopped from the host's thread; all
// other work runs on the loop's thread ("run thread") without locks.
#pragma once

#include "communicator/udp_listener.h"
#include "dht/dht.h"
#include "dht/external_ip_voter.h"
#include "gateway/identity_store.h"
#include "gateway/message_router.h"
#include "platform/network_monitor.h"
#include "platform/power_monitor.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <filesystem>

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace libcommunicator {

class connection_manager;
class relay_client;
class turn_client;
class turn_routing_socket;
struct port_mapping_state;
class rtp_tunnel_manager;

enum class connectivity_state : int { unknown = 0, online = 1, offline = 2, changed = 3 };

class communicator;

// What the core counted for the usage statistics over one period (from one take_usage()
// to the next).
struct core_usage {
  uint64_t relay_packets_sent = 0;      // halite packets wrapped in a relay forward
  uint64_t relay_packets_received = 0;  // forwards unwrapped from our relay server
  uint64_t tunnel_attempts = 0;         // calls that started a voice tunnel
  uint64_t tunnel_failures = 0;         // tunnels whose announcement was never acknowledged
  uint64_t tunnel_timeouts = 0;         // tunnels closed for inactivity
  uint64_t tunnel_call_seconds = 0;     // time of acknowledged tunnels, counted when they close
  int64_t devices_online = 0;           // the most contacts' devices online at once
  uint64_t messages_sent = 0;           // SIP requests sent to peer devices
  uint64_t messages_forwarded = 0;      // peer requests forwarded to the user agent
};

class ip_change_observer_communicator : public ip_change_observer {
 public:
  explicit ip_change_observer_communicator(communicator& owner) : owner_(owner) {}
  void on_ip_changed(const SockAddr& address) override;

 private:
  communicator& owner_;
};

class communicator {
 public:
  communicator();
  ~communicator();
  communicator(const communicator&) = delete;
  communicator& operator=(const communicator&) = delete;

  // Start-up values, set before run().
  void set_sip_port(uint16_t port) { sip_port_ = port; }
  void set_local_only(bool local_only) { local_only_ = local_only; }
  void set_dht_port(uint16_t port) { dht_port_ = port; }
  void set_routers(std::vector<std::pair<std::string, uint16_t>> routers) { routers_ = std::move(routers); }
  // The application-data folder of this communicator (default: the process's folder).
  void set_data_dir(std::filesystem::path folder) { data_dir_ = std::move(folder); }

  // The body of the run thread: 0 after an orderly stop, 1 when a socket could not be
  // bound. The promise is fulfilled once, after the attempt to bind the SIP socket (and
  // on the external-bind failure path before returning).
  int run(std::promise<void>& bound);
  // How long the graceful shutdown waits for its offline announces by default.
  static constexpr std::chrono::milliseconds default_shutdown_grace{30000};
  // Posts the stop request; the caller then joins the run thread. The shutdown completes
  // when every entry is withdrawn, or after `grace` at the latest. From any thread; a
  // second call while shutting down only brings the end forward to its own grace.
  void stop(std::chrono::milliseconds grace = default_shutdown_grace);

  // Any thread may call these: each runs on the loop (posted when called from elsewhere).
  void on_connectivity_changed(connectivity_state state);
  void on_ip_changed(const SockAddr& address);
  // A sleep from the power monitor comes with `withdrawn`, run once every withdrawing
  // announce is over (it releases the machine's sleep lock).
  void on_power_event(tsy::power_event event, std::function<void()> withdrawn = nullptr);
  // After an identity was created, imported or deleted: reads the settings file on the
  // calling thread (not the loop's) and hands the identities to the loop.
  void reload_identities();
  // The facade's report of the network state: 1 online, anything else offline.
  void report_network_state(int reported);
  // The usage counts since the last take (the first take: since construction); the
  // devices-online peak starts again at the present count. Run thread only, or before or
  // after run() (communicator_host::take_usage picks the right one).
  core_usage take_usage();
  // Sleep and wake notifications, as the power monitor's thread receives them.
  tsy::power_monitor& power_events() { return power_monitor_; }

  // Inspection for hosts and tests; read only from the run thread or after run().
  uint16_t dht_port() const { return dht_port_; }
  uint16_t sip_port() const { return sip_port_; }
  connectivity_state connectivity() const { return connectivity_; }
  bool shutdown_done() const { return shutdown_done_; }
  boost::asio::io_context& loop() { return loop_; }
  message_router& router() { return *router_; }
  // The relay and TURN clients, once their servers' names resolved (run thread only).
  const relay_client* relay() const { return relay_client_.get(); }
  const turn_client* turn() const { return turn_client_.get(); }
  // The voice tunnel once the connection table exists; null before.
  rtp_tunnel_manager* voice_tunnel() { return tunnel_.get(); }

  // Test seam for tests that run without a DHT: adds (or refreshes) a device of a
  // subscribed contact as a presence record would teach it, shows it online to the user
  // agent, tells the device with an ONLINE notification and delivers what waited for the
  // contact. Posted to the loop.
  void add_contact_device(const public_key_t& contact, uint32_t device_id, const chat_endpoint& endpoint);

 private:
  // Receive handlers.
  void incoming_sip_packet(const uint8_t* data, size_t length, const udp::endpoint& sender);
  void incoming_packet(const uint8_t* data, size_t length, const udp::endpoint& sender);

  // Timers.
  using timer_handler = void (communicator::*)();
  void arm(boost::asio::steady_timer& timer, std::chrono::milliseconds period, timer_handler handler,
           const char* error_message);
  void on_dht_timer();
  void on_purge_timer();
  void on_announce_timer();
  void on_natpmp_timer();
  void schedule_connection_tick(bool force);
  void on_connection_tick();
  void offline_tick();

  void on_network_change(bool connected);
  template <typename Handler>
  bool run_on_loop(Handler handler);
  void bind_external_socket(int& result);
  void add_routers();
  void start_port_mapping();
  own_addresses own_addresses_now();
  void initiate_shutdown(std::chrono::milliseconds grace);
  void set_shutdown_deadline(std::chrono::steady_clock::time_point at);
  void shutdown_if_withdrawn();
  void on_shutdown_complete();
  void close_socket(udp::socket& socket);
  void close_tunnel_socket();
  // Returns the number of announces made.
  size_t withdraw_all(std::function<void()> completion, int flags);
  void stop_periodic_work();
  void create_connection_table(const key_pair& keys);
  void create_dht(const std::filesystem::path& folder);
  void destroy_dht();

  // Relay server, TURN server and port mapping.
  void start_relay_setup();
  void start_turn_setup();
  void on_relay_resolved(const boost::system::error_code& error, const udp::resolver::results_type& results);
  void on_turn_resolved(const boost::system::error_code& error, const udp::resolver::results_type& results);
  void on_relay_ping_timer();
  void arm_turn_timer();
  void ping_relay_now();
  // Relay and TURN datagrams; true when claimed: `length` is then 0 when nothing is left,
  // else the packet inside is at the start of `buffer` and `endpoint` tells its route.
  bool claim_relayed(uint8_t* buffer, size_t& length, const udp::endpoint& sender, chat_endpoint& endpoint);
  void stop_port_mapping();
  // The counts of every relay client and tunnel so far, replaced ones included.
  core_usage usage_totals() const;
  // Keeps the counts of a relay client or tunnel about to be replaced or dropped.
  void retire_relay_client_counts();
  void retire_tunnel_counts();

  boost::asio::io_context loop_;
  std::vector<std::pair<std::string, uint16_t>> routers_;
  bool local_only_ = true;
  uint16_t sip_port_ = 7013;
  udp_listener sip_listener_;
  udp_listener external_listener_;
  std::unique_ptr<turn_routing_socket> peer_socket_;  // the connection table's sender
  std::filesystem::path data_dir_;
  std::unique_ptr<identity_store> identities_;
  std::unique_ptr<message_router> router_;
  std::unique_ptr<connection_manager> connections_;
  std::unique_ptr<rtp_tunnel_manager> tunnel_;  // over connections_, destroyed before it
  udp::resolver resolver_;
  bool shutting_down_ = false;
  bool dht_bootstrapped_ = false;
  std::unique_ptr<ip_change_observer> ip_observer_;
  ExternalIPVoter voter_;
  std::unique_ptr<IDht> dht_;  // sends through external_listener_
  uint16_t dht_port_;
  bool fast_tick_ = false;
  boost::asio::steady_timer connection_tick_timer_;
  boost::asio::steady_timer dht_timer_;
  boost::asio::steady_timer purge_timer_;
  boost::asio::steady_timer announce_timer_;
  boost::asio::steady_timer natpmp_timer_;
  boost::asio::steady_timer shutdown_deadline_;
  unsigned deadline_generation_ = 0;  // a deadline moved earlier drops the wait it replaced
  boost::asio::io_context worker_loop_;
  std::thread worker_thread_;
  connectivity_state connectivity_ = connectivity_state::unknown;
  int offline_ticks_ = 0;
  tsy::power_monitor power_monitor_;
  bool power_window_known_ = false;
  tsy::network_monitor network_monitor_;
  bool recorded_connected_ = false;  // the network monitor's last report, kept on the loop
  bool shutdown_done_ = false;

  core_usage retired_usage_;  // relay clients and tunnels replaced, and relay forwards sent without a client
  core_usage taken_usage_;    // usage_totals() at the last take_usage()
  std::unique_ptr<relay_client> relay_client_;
  std::unique_ptr<turn_client> turn_client_;
  boost::asio::steady_timer relay_ping_timer_;
  boost::asio::steady_timer turn_timer_;
  int relay_ping_period_ = 300;
  bool relay_ping_forced_ = false;
  std::atomic<bool> mapping_stopping_ = false;   // read by the port-mapping jobs
  std::unique_ptr<port_mapping_state> mapping_;  // the worker thread's
};

}  // namespace libcommunicator
