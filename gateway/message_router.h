// The communicator's SIP engine: the loopback endpoint that the user agent registers,
// subscribes and publishes with; the messages composed for the user agent; peer routing
// of the user agent's requests and answers over the connection table; reception of
// peers' SIP and of connection events.
//
// Contract:
// - Runs on the communicator's run thread only; never blocks.
// - incoming_sip_packet and on_packet never throw: every fault is logged and the
//   datagram dropped.
// - Time comes from the given monotonic clock (100 ns ticks), random numbers from the
//   given generator; the connection table, the SIP socket and the identity store are
//   given, so that tests drive it with fakes or real loopback sockets alike.
#pragma once

#include "gateway/identity_store.h"
#include "platform/socket_wrapper.h"
#include "platform/sources.h"
#include "presence/presence_publisher.h"
#include "presence/subscription.h"
#include "sip/sip_packet.h"
#include "transport/chat_endpoint.h"

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace libcommunicator {

class connection_manager_interface;
class rtp_tunnel_manager;

// "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789" picked from a random
// source (the system's by default, fixed in tests).
class text_random {
 public:
  explicit text_random(random_source random = system_random) : random_(std::move(random)) {}
  std::string text(size_t length);
  int tag() { return static_cast<int>(random_below(random_, 32768)); }

 private:
  random_source random_;
};

// The answer text to a request (no body): status line, optional Sip-etag, the request's
// headers with content-length 0, x-device-id replaced when device_id is not 0 and the To
// tag added when tag > 0, then `extra_headers` (whole lines with their CRLF).
std::string build_response(const sip::packet& request, int code, const char* reason, int tag, uint32_t device_id,
                           std::string_view extra_headers = {});

class message_router final : public presence_host {
 public:
  // What the router needs of the connection table beyond connection_manager_interface.
  using queued_data_query = std::function<std::optional<std::vector<std::string>>(uint32_t connection_id)>;

  struct hooks {
    // Creates the connection table for a key pair (the communicator installs it).
    std::function<void(const key_pair&)> create_connection_table;
    std::function<void()> schedule_connection_tick;
    // The user's connectivity (0 unknown, 1 online, 2 offline, 3 changed).
    std::function<int()> connectivity;
    // Relay-server and TURN-server addresses for X-Relay-Server; empty when none.
    std::function<std::string()> relay_server_address;
    std::function<std::string()> turn_server_address;
    // Where our device can be reached, for our entry in presence records.
    std::function<own_addresses()> addresses;
  };

  struct counters {
    int64_t devices_online = 0;  // raised by ONLINE, lowered by OFFLINE notifications
    uint64_t sent_to_peers = 0;
    uint64_t forwarded_to_ua = 0;
    // The most contacts' devices seen online at once (live in the subscription table)
    // since the last take_devices_online_peak().
    int64_t devices_online_peak = 0;
  };

  message_router(socket_wrapper& sip_socket, identity_store& identities, monotonic_clock clock = steady_ticks,
                 text_random random = text_random());

  void set_hooks(hooks h) { hooks_ = std::move(h); }
  void set_local_only(bool local_only) { local_only_ = local_only; }
  // Decides whether a loopback datagram may be handled (the sending socket's owner is
  // checked); without one every loopback source is accepted.
  void set_sender_check(std::function<bool(const udp_endpoint&)> check) { sender_check_ = std::move(check); }
  void set_connection_table(connection_manager_interface* table, queued_data_query queued);
  bool has_connection_table() const override { return connections_ != nullptr; }
  // The voice tunnel sees every call-setup message in both directions; null for none.
  void set_voice_tunnel(rtp_tunnel_manager* tunnel) { tunnel_ = tunnel; }
  // The DHT put that announces subscriptions; without one an announce completes at once.
  void set_presence_put(presence_publisher::put_function put);
  presence_publisher& publisher() { return *publisher_; }

  subscription_table& subscriptions() { return table_; }
  // The URI of the user agent's registered Contact: every request sent to it carries it
  // as request URI. Empty while nothing is registered.
  const std::string& registered_contact() const { return registered_contact_; }
  subscription& own_presence() { return own_presence_; }
  const counters& stats() const { return counters_; }
  // Contacts' devices online now: those not gone, over every subscription.
  int64_t live_contact_devices() const;
  // The peak since the last call; the next period starts at the present count.
  int64_t take_devices_online_peak();

  // ---- requests from the user agent ----
  void incoming_sip_packet(const uint8_t* data, size_t length, const udp_endpoint& source);
  void start_connection_manager();

  // ---- messages to the user agent ----
  void send_response(const sip::packet& request, const udp_endpoint& to, int code, const char* reason, int tag,
                     std::string_view extra_headers = {});
  void send_error(const sip::packet& request, const udp_endpoint& to, int code, const char* reason, const char* text);
  void send_notify(subscription& record, const char* basic);
  void send_message_to_ua(subscription& record, const std::string& text);
  // NOTIFY "open" when some device is not gone, "closed" otherwise (the presence change action).
  void presence_changed(subscription& record) override;

  // ---- peer routing ----
  int forward_to_peer(sip::packet& packet, const std::string& datagram);
  int send_to_device(subscription& s, device& d, const char* data, size_t length, bool relay_allowed, bool track);
  void queue_undelivered(subscription& s, const char* data, size_t length);
  size_t build_presence_notification(subscription& s, bool online, char* buffer, size_t capacity);
  // Sends ONLINE or OFFLINE to one device and keeps it pending until answered.
  void send_presence_notification(subscription& s, device& d, bool online) override;
  // Sends the undelivered queue of `s` to its devices.
  void deliver_undelivered(subscription& s) override;
  void connect_device(subscription& s, device& d) override;
  std::optional<key_pair> local_keys(const std::string& identity) override;
  own_addresses addresses() override;
  void resend_pending();

  // ---- peer reception ----
  void on_packet(const boost::system::error_code& error, const char* data, int length, uint32_t connection_id,
                 const public_key_t& peer_key, const chat_endpoint& endpoint);
  void forward_incoming(sip::packet& packet, const public_key_t& peer_key, const chat_endpoint& endpoint,
                        uint32_t connection_id);

  // Every 120 s: expired subscriptions are withdrawn, an expired own presence record ends.
  void purge_expired();

  // Offline: every contact's devices are forgotten and shown closed, the own presence too.
  void forget_all_devices();

 private:
  int64_t now() const { return static_cast<int64_t>(clock_()); }
  void handle_register(const sip::packet& p, const udp_endpoint& source);
  void handle_subscribe(const sip::packet& p, const udp_endpoint& source);
  void handle_publish(const sip::packet& p, const udp_endpoint& source);
  void handle_other(sip::packet& p, const udp_endpoint& source, const uint8_t* data, size_t length);
  // RFC 3261 checks of a request before it is handled; false when it was answered here.
  bool accept_request(const sip::packet& p, const udp_endpoint& source);
  std::string register_name(const sip::packet& p) const;
  // The request URI of a NOTIFY or MESSAGE composed for the user agent.
  std::string target_of(const subscription& record) const;
  void send_to_ua(const std::string& text, const udp_endpoint& to, const char* failure_format);
  void connection_failed(const boost::system::error_code& error, uint32_t connection_id, const public_key_t& peer_key);
  void answer_on_connection(uint32_t connection_id, const public_key_t& peer, const std::string& text);

  socket_wrapper& sip_socket_;
  identity_store& identities_;
  monotonic_clock clock_;
  text_random random_;
  hooks hooks_;
  bool local_only_ = true;
  std::function<bool(const udp_endpoint&)> sender_check_;
  connection_manager_interface* connections_ = nullptr;
  rtp_tunnel_manager* tunnel_ = nullptr;
  queued_data_query queued_data_;
  subscription_table table_;
  std::unique_ptr<presence_publisher> publisher_;
  subscription own_presence_;
  std::string registered_contact_;
  counters counters_;
  std::string device_id_text_;  // x-device-id value of the packet being forwarded
};

}  // namespace libcommunicator
