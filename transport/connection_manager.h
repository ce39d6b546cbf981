// The connection table of the secure peer transport. One connection_manager owns every
// halite connection of the process: it runs the handshake (REQUEST, CHALLENGE, RESPONSE),
// seals and opens DATA through the key chains, answers DATA for unknown connections with
// a RESET, retransmits REQUESTs over the candidate endpoints, expires idle connections and
// tells its listeners, in registration order, about data and connection events:
//   DATA received        error 0              data, length  source endpoint
//   established          error 0              null, 0       CHALLENGE's source endpoint
//   RESET received       connection_reset     null, 0       RESET's source endpoint
//   handshake failed     connection_refused   null, 0       empty endpoint
//   idle expiry          asio misc eof (2)    null, 0       empty endpoint
// (connection_reset and connection_refused are transport_error values, transport category.)
// Single-threaded: every call runs on the communicator's event loop.
//
// Driving it: construct with the external socket's socket_wrapper and the identity's key
// pair; register the listeners; set the relay sender once a relay client exists; pass
// every external datagram no other protocol claimed to incoming() with the datagram's
// chat_endpoint (direct_source_endpoint() for direct ones); call tick() from a timer that
// runs every 0.5 s while has_pending() and every 600 s otherwise. connect() and send()
// report socket failures as boost::system::system_error; incoming() and tick() never throw.
#pragma once

#include "platform/socket_wrapper.h"
#include "platform/sources.h"
#include "storage/keys.h"
#include "transport/chat_endpoint.h"
#include "transport/cookie.h"
#include "transport/key_chain.h"
#include "transport/rejection.h"

#include <boost/system/error_code.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace libcommunicator {

namespace halite {
struct header;
}

// The failures the listeners are told about, in the transport's own category. In-process
// only: the values are never stored or sent.
enum class transport_error {
  connection_reset = 1,    // the peer sent a valid RESET
  connection_refused = 2,  // the handshake found no endpoint that answers
};
const boost::system::error_category& transport_category();
boost::system::error_code make_error_code(transport_error error);

}  // namespace libcommunicator

template <>
struct boost::system::is_error_code_enum<libcommunicator::transport_error> : std::true_type {};

namespace libcommunicator {

using connection_listener =
    std::function<void(const boost::system::error_code& error, const char* data, int length, unsigned int connection_id,
                       const public_key_t& peer_key, const chat_endpoint& endpoint)>;

// Sends a halite packet to a device through the relay server, wrapped with its token.
using relay_sender = std::function<void(socket_wrapper& socket, const uint8_t* packet, size_t length,
                                        const std::string& token, const udp_endpoint& relay)>;

class connection_manager_interface {
 public:
  virtual ~connection_manager_interface() = default;
  virtual const public_key_t& long_term_public_key() const = 0;
  virtual bool send(uint32_t connection_id, const char* bytes, int length, const public_key_t& expected_peer) = 0;
  virtual uint32_t connect(const chat_endpoint& endpoint, const public_key_t& peer_key) = 0;
  virtual void close(uint32_t connection_id) = 0;
  virtual chat_endpoint endpoint_of(uint32_t connection_id) const = 0;
};

class connection_manager final : public connection_manager_interface {
 public:
  static constexpr uint64_t retransmit_interval = 2 * ticks_per_second / 10;  // 0.2 s
  static constexpr int retransmissions_per_endpoint = 3;
  static constexpr uint64_t reset_grace = 2 * ticks_per_second;
  static constexpr uint64_t idle_sweep_interval = 600 * ticks_per_second;
  static constexpr uint64_t idle_timeout = 300 * ticks_per_second;

  struct counters {
    uint64_t rejected = 0;       // packets dropped by a check
    std::string last_rejection;  // the text of the last such check
  };

  connection_manager(socket_wrapper& socket, const public_key_t& long_term_public, const secret_key_t& long_term_secret,
                     monotonic_clock clock = steady_ticks, random_source random = system_random);
  ~connection_manager() override;
  connection_manager(const connection_manager&) = delete;
  connection_manager& operator=(const connection_manager&) = delete;

  const public_key_t& long_term_public_key() const override { return own_public_; }
  // Seals and sends now when established, queues while pending. Throws
  // std::invalid_argument "user connection cross-over" when `expected_peer` is not the
  // connection's peer, the DATA size errors, and socket errors as system errors.
  bool send(uint32_t connection_id, const char* bytes, int length, const public_key_t& expected_peer) override;
  // Starts a handshake; returns the new connection id, 0 when none is free.
  uint32_t connect(const chat_endpoint& endpoint, const public_key_t& peer_key) override;
  void close(uint32_t connection_id) override;
  chat_endpoint endpoint_of(uint32_t connection_id) const override;

  void add_listener(connection_listener listener);
  // Slot 3 destinations go through this; without it such packets are dropped and logged.
  void set_relay_sender(relay_sender sender);

  // One external datagram; true when a handler completed. Never throws.
  bool incoming(const void* packet, size_t length, const chat_endpoint& source);
  // Retransmission, handshake failure and idle expiry. Never throws.
  void tick();

  std::optional<std::vector<std::string>> queued_data(uint32_t connection_id) const;
  bool has_pending() const { return count(connection_state::pending) != 0; }
  size_t established_count() const { return count(connection_state::established); }
  const counters& stats() const { return counters_; }

  // A connection's state and the only ways it changes:
  //   from          event                                        to
  //   (none)        connect()                                    pending
  //   (none)        valid RESPONSE (responder)                   established
  //   pending       valid CHALLENGE                              established
  //   pending       tick(): no endpoint left                     ended
  //   established   tick(): idle sweep, no send for idle_timeout ended
  //   ended         the tick() that ended it has told listeners  (removed)
  //   any           valid RESET, or close()                      (removed)
  // An ended connection still answers endpoint_of, queued_data and close while its
  // listeners are told; nothing sends on it or finds it by its connection key but a RESET.
  enum class connection_state : uint8_t { pending, established, ended };
  // The state of a connection id, nothing for an unknown one.
  std::optional<connection_state> state_of(uint32_t connection_id) const;

 private:
  // Made in place in the table and never moved; the key index refers to it by id until
  // forget() removes it.
  struct record {
    public_key_t own_ephemeral_public{};
    secret_key_t own_ephemeral_secret;  // initiator, while pending
    public_key_t peer_ephemeral_public{};
    public_key_t connection_key{};
    public_key_t peer_long_term{};
    secret_key_t request_key;  // initiator, while pending: seals REQUESTs, opens the CHALLENGE
    sending_chain sending;
    receiving_chain receiving;
    connection_state state = connection_state::pending;
    uint32_t id = 0;
    uint8_t retransmissions = 0;
    uint64_t last_send = 0;
    uint64_t created = 0;
    chat_endpoint endpoint;
    std::vector<std::string> send_queue;

    record() = default;
    record(const record&) = delete;
    record& operator=(const record&) = delete;
    ~record();
  };
  struct fnv1a {
    size_t operator()(uint32_t id) const;
  };
  // SipHash under a key of this manager's own: connection keys come from outside.
  struct keyed_hash {
    std::array<uint8_t, 16> key;
    static keyed_hash with_random_key();
    size_t operator()(const public_key_t& connection_key) const;
  };
  using table = std::unordered_map<uint32_t, record, fnv1a>;

  bool dispatch(const uint8_t* packet, size_t length, const chat_endpoint& source);
  bool handle_request(const uint8_t* packet, size_t length, const halite::header& header, const chat_endpoint& source);
  bool handle_challenge(const uint8_t* packet, size_t length, const halite::header& header,
                        const chat_endpoint& source);
  bool handle_response(const uint8_t* packet, size_t length, const halite::header& header, const chat_endpoint& source);
  bool handle_data(const uint8_t* packet, size_t length, const halite::header& header, const chat_endpoint& source);
  bool handle_reset(const uint8_t* packet, size_t length, const halite::header& header, const chat_endpoint& source);
  // Counts a dropped packet under `why`; returns false for the dispatcher.
  bool reject(rejection why);

  // Every insertion and removal of a record goes through these two, which keep the key
  // index and the state counts in step with the table.
  record* admit(uint32_t id, const public_key_t& connection_key, connection_state state);
  void forget(table::iterator it);
  void set_state(record& r, connection_state state);
  size_t count(connection_state state) const { return state_counts_[static_cast<size_t>(state)]; }
  record* find(uint32_t id);
  const record* find(uint32_t id) const;
  record* find_by_key(const public_key_t& connection_key);

  uint32_t new_connection_id();
  uint16_t fresh_n();
  void send_request(record& r);
  void send_data(record& r, const uint8_t* bytes, size_t length);
  void send_reset(const public_key_t& connection_key, const chat_endpoint& destination);
  void send_packet(const chat_endpoint& endpoint, const uint8_t* packet, size_t length);
  // For sends whose failure must not undo a state change: logs the socket error.
  template <typename Send>
  void send_absorbing(Send&& send);
  void advance_endpoint(record& r);
  // Tells the listeners about each of `ended` that no listener has closed, then removes it.
  void report_ended(const std::vector<uint32_t>& ended, const boost::system::error_code& error);
  void notify(const boost::system::error_code& error, const char* data, int length, uint32_t id,
              const public_key_t& peer, const chat_endpoint& endpoint);

  socket_wrapper& socket_;
  public_key_t own_public_;
  secret_key_t own_secret_;
  monotonic_clock clock_;
  random_source random_;
  cookie_keys cookies_;
  secret_key_t reset_send_key_;  // own long-term secret x the deployment's reset public key
  secret_key_t reset_secret_;
  std::vector<connection_listener> listeners_;
  relay_sender relay_;
  table connections_;
  std::unordered_map<public_key_t, uint32_t, keyed_hash> by_key_;  // connection key -> id
  std::array<size_t, 3> state_counts_{};
  uint64_t last_sweep_ = 0;
  counters counters_;
};

}  // namespace libcommunicator
