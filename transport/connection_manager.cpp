/*
 * Keeps the table of encrypted UDP connections, each found by a random nonzero 32-bit id and by
 * its connection key, and runs the halite handshake over it. The initiator's connect admits a
 * pending record and sends a REQUEST; the responder answers with a CHALLENGE carrying a cookie but
 * admits nothing; the initiator's CHALLENGE handler establishes its record and sends a RESPONSE
 * and any queued data; the responder admits an established record only when parse_response accepts
 * a RESPONSE against its cookie keys. Every datagram goes through incoming, which dispatches on
 * the header type; tick retransmits REQUESTs across the endpoint's slots and ends idle
 * connections. Listeners hear of establishment, data, resets and endings.
 */
#include "transport/connection_manager.h"
#include "platform/crypto_init.h"

#include "platform/deployment.h"
#include "platform/log.h"
#include "transport/halite.h"
#include "transport/packet_box.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <cstring>
#include <limits>
#include <stdexcept>

namespace libcommunicator {
namespace {

secret_key_t deployment_key(const std::vector<uint8_t>& bytes, const char* what) {
  // Any length other than 32 throws, which aborts construction.
  if (bytes.size() != 32) throw std::invalid_argument(std::string("deployment ") + what + " must be 32 bytes");
  secret_key_t key;
  std::memcpy(key.data(), bytes.data(), 32);
  return key;
}

uint32_t first_four_le(const public_key_t& key) {
  // Used only in logs: key bytes 01 02 03 04 give 0x04030201.
  return uint32_t{key[0]} | uint32_t{key[1]} << 8 | uint32_t{key[2]} << 16 | uint32_t{key[3]} << 24;
}

class transport_error_category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "transport"; }
  std::string message(int value) const override {
    switch (static_cast<transport_error>(value)) {
      case transport_error::connection_reset: return "connection reset";
      case transport_error::connection_refused: return "connection refused";
    }
    return "unknown transport error";
  }
  // Maps both values onto the generic errc conditions, so a code compares equal to
  // boost::system::errc::connection_reset or connection_refused; other values stay in this
  // category.
  boost::system::error_condition default_error_condition(int value) const noexcept override {
    switch (static_cast<transport_error>(value)) {
      case transport_error::connection_reset: return boost::system::errc::connection_reset;
      case transport_error::connection_refused: return boost::system::errc::connection_refused;
    }
    return {value, *this};
  }
};

}  // namespace

const boost::system::error_category& transport_category() {
  // A single instance, since error codes compare categories by address.
  static const transport_error_category category;
  return category;
}

boost::system::error_code make_error_code(transport_error error) {
  return {static_cast<int>(error), transport_category()};
}

// FNV-1a over the id's four bytes, lowest byte first.
size_t connection_manager::fnv1a::operator()(uint32_t id) const {
  uint32_t hash = 2166136261u;
  for (int i = 0; i < 4; ++i) {
    hash ^= (id >> (8 * i)) & 0xFF;
    hash *= 16777619u;
  }
  return hash;
}

size_t connection_manager::keyed_hash::operator()(const public_key_t& connection_key) const {
  uint8_t hash[crypto_shorthash_BYTES];
  // libsodium's keyed short hash under a random per-table key, so keys arriving from the network
  // do not land in predictable buckets; the first 8 output bytes become the hash.
  crypto_shorthash(hash, connection_key.data(), connection_key.size(), key.data());
  uint64_t value;
  std::memcpy(&value, hash, sizeof value);
  return static_cast<size_t>(value);
}

connection_manager::keyed_hash connection_manager::keyed_hash::with_random_key() {
  keyed_hash hash;  // from the system's generator: an injected one must not see extra draws
  randombytes_buf(hash.key.data(), hash.key.size());
  return hash;
}

connection_manager::record::~record() {
  // Queued plaintext is wiped when the record goes away, whether by close, forget or the table's
  // destruction.
  for (std::string& bytes : send_queue) sodium_memzero(bytes.data(), bytes.size());
}

connection_manager::connection_manager(socket_wrapper& socket, const public_key_t& long_term_public,
                                       const secret_key_t& long_term_secret, monotonic_clock clock,
                                       random_source random)
    : socket_(socket),
      own_public_(long_term_public),
      own_secret_(long_term_secret),
      clock_(std::move(clock)),
      random_(std::move(random)),
      cookies_(clock_, random_),
      by_key_(16, keyed_hash::with_random_key()) {
  // Initialises libsodium before any key agreement below.
  tsy::init_crypto();
  const auto& deployment = tsy::current_deployment();
  // The deployment's reset public key with our long-term secret gives reset_send_key_, which
  // authenticates the RESETs we send; reset_secret_ with a peer's long-term public key checks the
  // RESETs we receive.
  const secret_key_t reset_public_bytes = deployment_key(deployment.reset_public_key, "reset_public_key");
  reset_secret_ = deployment_key(deployment.reset_secret_key, "reset_secret_key");
  public_key_t reset_public;
  std::memcpy(reset_public.data(), reset_public_bytes.data(), 32);
  if (!box_shared_key(reset_send_key_, reset_public, own_secret_))
    throw std::invalid_argument("deployment reset_public_key is not usable");
}

connection_manager::~connection_manager() { tsy::log("~connection_manager"); }

void connection_manager::add_listener(connection_listener listener) { listeners_.push_back(std::move(listener)); }

void connection_manager::set_relay_sender(relay_sender sender) { relay_ = std::move(sender); }

// ---- the table -----------------------------------------------------------------------

connection_manager::record* connection_manager::admit(uint32_t id, const public_key_t& connection_key,
                                                      connection_state state) {
  // Both the key and the id must be new; either clash is a logic error, thrown before anything is
  // changed.
  if (by_key_.count(connection_key)) throw std::logic_error("INTERNAL ERROR: duplicate connection key");
  const auto [it, inserted] = connections_.try_emplace(id);
  if (!inserted) throw std::logic_error("INTERNAL ERROR: duplicate connection id");
  record& r = it->second;
  r.id = id;
  r.connection_key = connection_key;
  r.state = state;
  // by_key_ maps a key to its id, and state_counts_ follows every record's state from here to
  // forget.
  by_key_.emplace(connection_key, id);
  ++state_counts_[static_cast<size_t>(state)];
  return &r;
}

// Removes the record from both indexes and the state counts; the iterator and any reference to the
// record are invalid afterwards.
void connection_manager::forget(table::iterator it) {
  by_key_.erase(it->second.connection_key);
  --state_counts_[static_cast<size_t>(it->second.state)];
  connections_.erase(it);
}

void connection_manager::set_state(record& r, connection_state state) {
  // Every state change goes through here so that has_pending and established_count stay in step
  // with the table.
  --state_counts_[static_cast<size_t>(r.state)];
  ++state_counts_[static_cast<size_t>(state)];
  r.state = state;
}

connection_manager::record* connection_manager::find(uint32_t id) {
  const auto it = connections_.find(id);
  return it == connections_.end() ? nullptr : &it->second;
}

const connection_manager::record* connection_manager::find(uint32_t id) const {
  const auto it = connections_.find(id);
  return it == connections_.end() ? nullptr : &it->second;
}

connection_manager::record* connection_manager::find_by_key(const public_key_t& connection_key) {
  const auto it = by_key_.find(connection_key);
  // Two lookups: key to id, then id to record.
  return it == by_key_.end() ? nullptr : find(it->second);
}

std::optional<connection_manager::connection_state> connection_manager::state_of(uint32_t connection_id) const {
  if (const record* r = find(connection_id)) return r->state;
  return std::nullopt;
}

// ---- ids, nonces, sending ------------------------------------------------------------

uint32_t connection_manager::new_connection_id() {
  // Up to ten random draws; 0 is reserved as no connection, so it is also the failure result that
  // callers check for.
  for (int attempt = 0; attempt < 10; ++attempt) {
    const uint32_t id = random_u32(random_);
    if (id != 0 && !connections_.count(id)) return id;
  }
  tsy::log("Failed to generate a new connection id.  Too many existing connections are a likely culprit.");
  return 0;
}

uint16_t connection_manager::fresh_n() {
  uint8_t bytes[2];
  random_(bytes, sizeof bytes);
  // Big-endian: bytes 0x12 and 0x34 give 0x1234.
  return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
}

void connection_manager::send_packet(const chat_endpoint& endpoint, const uint8_t* packet, size_t length) {
  const destination to = choose_destination(endpoint);
  // Relay destinations go to relay_ with the endpoint's token; without a relay sender the packet
  // is logged and dropped and the call returns normally.
  if (to.via_relay) {
    if (relay_) {
      relay_(socket_, packet, length, endpoint.token, to.address);
    } else {
      tsy::log("no relay client: packet for relay %s:%d dropped", to.address.address().to_string().c_str(),
               to.address.port());
    }
    return;
  }
  boost::system::error_code error;
  socket_.send_to(to.address, packet, length, error);
  // A direct send error throws; callers absorb it, roll back as connect does, or let incoming
  // count it as a rejection.
  if (error) throw boost::system::system_error(error);
}

template <typename Send>
void connection_manager::send_absorbing(Send&& send) {
  try {
    send();
  } catch (const boost::system::system_error& e) {
    tsy::log("halite send failed: (%d) %s", e.code().value(), e.code().message().c_str());
  }
}

void connection_manager::send_request(record& r) {
  uint8_t packet[halite::request_size];
  halite::build_request(packet, fresh_n(), r.connection_key, r.request_key);
  // Stamped before sending, so a failed send in tick still waits a full retransmit interval before
  // the next try.
  r.last_send = clock_();
  send_packet(r.endpoint, packet, sizeof packet);
}

void connection_manager::send_data(record& r, const uint8_t* bytes, size_t length) {
  uint8_t packet[halite::data_max_size + 32];
  const size_t size = halite::build_data(packet, sizeof packet, r.connection_key, r.sending, bytes, length);
  send_packet(r.endpoint, packet, size);
  r.last_send = clock_();
}

void connection_manager::send_reset(const public_key_t& connection_key, const chat_endpoint& destination) {
  uint8_t packet[halite::reset_size];
  // Addressed with the key from the offending packet, to the packet's source, with no record
  // needed.
  halite::build_reset(packet, fresh_n(), connection_key, reset_send_key_);
  send_packet(destination, packet, sizeof packet);
}

void connection_manager::notify(const boost::system::error_code& error, const char* data, int length, uint32_t id,
                                const public_key_t& peer, const chat_endpoint& endpoint) {
  // Index loop: a listener may register another listener while being told.
  for (size_t i = 0; i < listeners_.size(); ++i) {
    try {
      // A throwing listener is logged and the remaining listeners are still told.
      listeners_[i](error, data, length, id, peer, endpoint);
    } catch (const std::exception& e) {
      tsy::log("connection listener failed: %s", e.what());
    }
  }
}

// ---- application interface -----------------------------------------------------------

uint32_t connection_manager::connect(const chat_endpoint& endpoint, const public_key_t& peer_key) {
  const uint32_t id = new_connection_id();
  // No free id: 0 tells the caller that nothing was made.
  if (id == 0) return 0;
  if (connections_.count(id)) throw std::logic_error("INTERNAL ERROR: duplicate connection id");
  const key_pair ephemeral = make_key_pair(random_);
  secret_key_t request_key;
  // The responder must arrive at this same key, since its CHALLENGE is later parsed with it.
  if (!box_shared_key(request_key, peer_key, ephemeral.secret_key)) throw std::invalid_argument("encryption failed");
  // The fresh ephemeral public key doubles as the connection key in every packet header.
  record& r = *admit(id, ephemeral.public_key, connection_state::pending);
  r.created = r.last_send = clock_();
  r.endpoint = endpoint;
  r.peer_long_term = peer_key;
  r.own_ephemeral_public = ephemeral.public_key;
  r.own_ephemeral_secret = ephemeral.secret_key;
  r.request_key = request_key;
  try {
    send_request(r);
  } catch (...) {
    forget(connections_.find(id));  // a connection whose REQUEST could not leave is not made
    throw;
  }
  return id;
}

bool connection_manager::send(uint32_t connection_id, const char* bytes, int length,
                              const public_key_t& expected_peer) {
  // Id 0 is never assigned, so it cannot name a connection.
  if (connection_id == 0) {
    tsy::log("cannot send packet to connid 0");
    return false;
  }
  record* r = find(connection_id);
  if (!r || r->state == connection_state::ended) {
    tsy::log("connection %08x does not exist", connection_id);
    return false;
  }
  // A mismatched peer throws instead of returning false.
  if (r->peer_long_term != expected_peer) {
    tsy::log("trying to send packet to the wrong user. connection %04x refers to: %s but the intended target was: %s",
             connection_id, key_to_text(r->peer_long_term).c_str(), key_to_text(expected_peer).c_str());
    throw std::invalid_argument("user connection cross-over");
  }
  // Checked in this order: negative, over 2047, then over what one DATA packet carries.
  if (length < 0) throw std::invalid_argument("SEND_DATA: invalid input buffer size.");
  if (length > 2047) throw std::overflow_error("SEND_DATA: input buffer too large to be sent.");
  if (static_cast<size_t>(length) > halite::data_max_payload) throw std::length_error("packet too big");
  // A pending connection queues the plaintext, and handle_challenge sends the queue once
  // established; ended ones were refused above.
  if (r->state == connection_state::established)
    send_data(*r, reinterpret_cast<const uint8_t*>(bytes), static_cast<size_t>(length));
  else
    r->send_queue.emplace_back(bytes, static_cast<size_t>(length));
  return true;
}

void connection_manager::close(uint32_t connection_id) {
  // An unknown id is a no-op; closing sends no RESET and tells no listener.
  if (const auto it = connections_.find(connection_id); it != connections_.end()) forget(it);
}

chat_endpoint connection_manager::endpoint_of(uint32_t connection_id) const {
  if (const record* r = find(connection_id)) return r->endpoint;
  return {};
}

std::optional<std::vector<std::string>> connection_manager::queued_data(uint32_t connection_id) const {
  // Returns a copy of the queued plaintext.
  if (const record* r = find(connection_id)) return r->send_queue;
  return std::nullopt;
}

// ---- incoming packets ----------------------------------------------------------------

bool connection_manager::incoming(const void* packet, size_t length, const chat_endpoint& source) {
  // The parsers do not throw; what still can (a socket error while answering) is
  // counted like a rejection so that nothing crosses the datagram boundary.
  try {
    // True when the packet was taken; every exception becomes a counted rejection with its text.
    return dispatch(static_cast<const uint8_t*>(packet), length, source);
  } catch (const std::exception& e) {
    ++counters_.rejected;
    counters_.last_rejection = e.what();
  } catch (...) {
    ++counters_.rejected;
    counters_.last_rejection = "unknown exception";
  }
  return false;
}

bool connection_manager::reject(rejection why) {
  ++counters_.rejected;
  counters_.last_rejection = text(why);
  return false;
}

bool connection_manager::dispatch(const uint8_t* packet, size_t length, const chat_endpoint& source) {
  const auto header = halite::parse_header(packet, length);
  // An unparseable header or an unknown type returns false without counting a rejection.
  if (!header) return false;
  switch (header->type) {
    case halite::type_data: return handle_data(packet, length, *header, source);
    case halite::type_reset: return handle_reset(packet, length, *header, source);
    case halite::type_challenge: return handle_challenge(packet, length, *header, source);
    case halite::type_request: return handle_request(packet, length, *header, source);
    case halite::type_response: return handle_response(packet, length, *header, source);
    default: return false;
  }
}

bool connection_manager::handle_request(const uint8_t* packet, size_t length, const halite::header& header,
                                        const chat_endpoint& source) {
  secret_key_t request_key;
  if (const rejection why = halite::parse_request(packet, length, own_secret_, request_key); why != rejection::none)
    return reject(why);
  // Nothing is admitted here: the fresh ephemeral key pair, the connection key and the sender's
  // address go to make_cookie under the current cookie key, and handle_response recovers what it
  // needs through parse_response, so a REQUEST alone costs no table entry.
  const key_pair ephemeral = make_key_pair(random_);
  uint8_t cookie[cookie_size];
  make_cookie(cookie, sizeof cookie, header.connection_key, ephemeral.public_key, ephemeral.secret_key,
              choose_destination(source).address, cookies_.current_cookie_key(), random_);
  uint8_t challenge[halite::challenge_size];
  halite::build_challenge(challenge, fresh_n(), header.connection_key, request_key, ephemeral.public_key, cookie);
  // Answered to the packet's source, since the responder has no stored endpoint.
  send_packet(source, challenge, sizeof challenge);
  return true;
}

bool connection_manager::handle_challenge(const uint8_t* packet, size_t length, const halite::header& header,
                                          const chat_endpoint& source) {
  record* found = find_by_key(header.connection_key);
  // Only a pending record takes a CHALLENGE, so a late copy after establishment is dropped without
  // counting a rejection.
  if (!found || found->state != connection_state::pending) {
    tsy::log("[%x] Connection not found for the receiving halite challenge", first_four_le(header.connection_key));
    return false;
  }
  record& r = *found;
  if (header.connection_key != r.own_ephemeral_public) return reject(rejection::challenge_invalid_key);
  halite::challenge_contents challenge;
  if (const rejection why = halite::parse_challenge(packet, length, r.request_key, challenge); why != rejection::none)
    return reject(why);

  secret_key_t shared_key;
  secret_key_t vouch_key;
  // shared_key protects the data in both directions; vouch_key ties our long-term key to this
  // handshake inside the RESPONSE.
  if (!box_shared_key(shared_key, challenge.responder_ephemeral, r.own_ephemeral_secret) ||
      !box_shared_key(vouch_key, challenge.responder_ephemeral, own_secret_))
    return reject(rejection::encryption_failed);
  // x is our first sending number and x+1 the first receiving one; the responder reads x from the
  // header and mirrors them. With x = 0xFFFF, receiving starts at 0 by wrap-around.
  const uint16_t x = fresh_n();
  uint8_t response[halite::response_size];
  halite::build_response(response, x, r.connection_key, challenge.cookie, shared_key, own_public_, vouch_key);

  // Every check passed: the connection is established from here on.
  r.peer_ephemeral_public = challenge.responder_ephemeral;
  set_state(r, connection_state::established);
  r.sending.start(shared_key, x);
  r.receiving.start(shared_key, static_cast<uint16_t>(x + 1));
  // The ephemeral secret and the request key are no longer needed once the session key exists.
  sodium_memzero(r.own_ephemeral_secret.data(), 32);
  sodium_memzero(r.request_key.data(), 32);
  r.retransmissions = 0;
  r.last_send = clock_();

  // A failed RESPONSE send is only logged; the connection stays established.
  send_absorbing([&] { send_packet(r.endpoint, response, sizeof response); });
  std::vector<std::string> queued;
  // The queue is swapped out before sending, and each plaintext is wiped once it has been sent.
  queued.swap(r.send_queue);
  for (std::string& bytes : queued) {
    send_absorbing([&] { send_data(r, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()); });
    sodium_memzero(bytes.data(), bytes.size());
  }
  // Copied first: a listener may close the connection, which erases r.
  const uint32_t id = r.id;
  const public_key_t peer = r.peer_long_term;
  // A success code with no data signals that the connection is established.
  notify({0, boost::system::system_category()}, nullptr, 0, id, peer, source);
  return true;
}

bool connection_manager::handle_response(const uint8_t* packet, size_t length, const halite::header& header,
                                         const chat_endpoint& source) {
  const secret_key_t& current = cookies_.current_cookie_key();
  const secret_key_t& previous = cookies_.previous_cookie_key();
  halite::response_contents response;
  if (const rejection why =
          halite::parse_response(packet, length, choose_destination(source).address, current, previous, response);
      why != rejection::none)
    return reject(why);
  // A second RESPONSE for a connection that exists is a copy or a replay.
  if (find_by_key(response.initiator_ephemeral)) return reject(rejection::response_already_established);
  const uint32_t id = new_connection_id();
  if (id == 0) {
    tsy::log("Failed to create new connection.");
    return false;
  }
  // The initiator's x arrives in the header, so our sending starts at x+1 and our receiving at x.
  const uint16_t x = header.n;
  // Admitted straight into the established state under the initiator's ephemeral key, which is its
  // connection key.
  record& r = *admit(id, response.initiator_ephemeral, connection_state::established);
  r.created = r.last_send = clock_();
  r.own_ephemeral_public = response.responder_ephemeral;
  r.peer_ephemeral_public = response.initiator_ephemeral;
  r.peer_long_term = response.initiator_long_term;
  // The record knows only the RESPONSE's source, filed by source_matches across slots for later
  // packets.
  r.endpoint = source;
  r.sending.start(response.shared_key, static_cast<uint16_t>(x + 1));
  r.receiving.start(response.shared_key, x);
  return true;
}

bool connection_manager::handle_data(const uint8_t* packet, size_t length, const halite::header& header,
                                     const chat_endpoint& source) {
  // Checked before any lookup, so a short packet never draws a RESET.
  if (length < halite::header_size + box_overhead) return reject(rejection::encrypted_packet_too_small);
  record* r = find_by_key(header.connection_key);
  if (!r || r->state != connection_state::established) {
    // An unknown or not yet established key is answered with a RESET and not counted as a
    // rejection.
    send_reset(header.connection_key, source);
    return false;
  }
  if (!source_matches(r->endpoint, source)) {
    tsy::log("incoming packet has incorrect source IP");
    return false;
  }
  wiped_bytes<box_max_input + 16> plain;
  // The plaintext can be no longer than the bytes after the header; parse_data reports the real
  // length in size.
  plain.used = length - halite::header_size;
  size_t size = 0;
  if (const rejection why = halite::parse_data(packet, length, r->receiving, plain.data(), plain.size(), size);
      why != rejection::none)
    return reject(why);
  if (size == 0) return reject(rejection::data_too_small);
  // The first plaintext byte repeats the type, so listeners get the bytes after it, size - 1 of
  // them.
  if (plain[0] != halite::type_data) return reject(rejection::data_type_mismatch);
  const uint32_t id = r->id;
  const public_key_t peer = r->peer_long_term;
  notify({0, boost::system::system_category()}, reinterpret_cast<const char*>(plain.data() + 1),
         static_cast<int>(size - 1), id, peer, source);
  return true;
}

bool connection_manager::handle_reset(const uint8_t* packet, size_t length, const halite::header& header,
                                      const chat_endpoint& source) {
  record* r = find_by_key(header.connection_key);
  if (!r) return false;
  if (!source_matches(r->endpoint, source)) {
    tsy::log("incoming packet has incorrect source IP");
    return false;
  }
  // Within reset_grace of the record's creation a RESET is ignored without being counted.
  if (clock_() - r->created < reset_grace) return false;
  if (header.connection_key != r->connection_key) return reject(rejection::reset_invalid_key);
  secret_key_t reset_key;
  // Our reset secret with the peer's long-term public key equals the peer's long-term secret with
  // our reset public key, so this is the peer's reset_send_key_.
  if (!box_shared_key(reset_key, r->peer_long_term, reset_secret_)) return reject(rejection::reset_invalid_size);
  if (const rejection why = halite::parse_reset(packet, length, r->connection_key, reset_key); why != rejection::none)
    return reject(why);
  const uint32_t id = r->id;
  const public_key_t peer = r->peer_long_term;
  notify(make_error_code(transport_error::connection_reset), nullptr, 0, id, peer, source);
  close(id);  // unless a listener already did
  return true;
}

// ---- timer ---------------------------------------------------------------------------

void connection_manager::advance_endpoint(record& r) {
  // Unusable slots lose their flag first, so the lowest remaining bit is the one
  // choose_destination just used: flags 0b1011 with slot 1 unusable become 0b1001, then 0b1000.
  for (int slot = 0; slot < chat_endpoint::slot_count; ++slot)
    if (!r.endpoint.usable(slot)) r.endpoint.flags &= static_cast<uint8_t>(~(1u << slot));
  r.endpoint.flags &= static_cast<uint8_t>(r.endpoint.flags - 1);  // the endpoint just tried
}

// Two passes: all listeners are told first, then records still ended are erased; one a listener
// already closed or reused is skipped.
void connection_manager::report_ended(const std::vector<uint32_t>& ended, const boost::system::error_code& error) {
  for (uint32_t id : ended) {
    const record* r = find(id);
    if (!r || r->state != connection_state::ended) continue;  // closed by an earlier listener call
    const public_key_t peer = r->peer_long_term;
    notify(error, nullptr, 0, id, peer, chat_endpoint{});
  }
  for (uint32_t id : ended)
    if (const auto it = connections_.find(id); it != connections_.end() && it->second.state == connection_state::ended)
      forget(it);
}

void connection_manager::tick() {
  try {
    // Nothing pending and nothing established: no timers can be due.
    if (!has_pending() && established_count() == 0) return;
    const uint64_t now = clock_();
    std::vector<uint32_t> ended;
    for (auto& [id, entry] : connections_) {
      record& r = entry;  // a plain reference: lambdas cannot capture a binding
      if (r.state != connection_state::pending) continue;
      // The now < last_send test keeps the unsigned subtraction from wrapping.
      if (now < r.last_send || now - r.last_send < retransmit_interval) continue;
      // Each endpoint gets retransmissions_per_endpoint resends before the next flagged slot is
      // tried.
      if (r.retransmissions < retransmissions_per_endpoint) {
        ++r.retransmissions;
        send_absorbing([&] { send_request(r); });
        continue;
      }
      r.retransmissions = 0;
      advance_endpoint(r);
      bool left = false;
      for (int slot = 0; slot < chat_endpoint::slot_count; ++slot)
        left |= (r.endpoint.flags & (1u << slot)) && r.endpoint.usable(slot);
      if (left) {
        // Set to 1 because the REQUEST sent below counts against the new endpoint.
        r.retransmissions = 1;
        send_absorbing([&] { send_request(r); });
      } else {
        // Marked ended but kept in the table until report_ended, so listeners can still look it
        // up.
        set_state(r, connection_state::ended);
        ended.push_back(id);
      }
    }
    report_ended(ended, make_error_code(transport_error::connection_refused));

    // Swept at most once per idle_sweep_interval; idleness counts from last_send, so only our own
    // sending keeps a connection alive.
    if (now >= last_sweep_ && now - last_sweep_ >= idle_sweep_interval) {
      last_sweep_ = now;
      ended.clear();
      for (auto& [id, r] : connections_) {
        if (r.state == connection_state::established && now >= r.last_send && now - r.last_send >= idle_timeout) {
          set_state(r, connection_state::ended);
          ended.push_back(id);
        }
      }
      report_ended(ended, boost::asio::error::eof);
    }
  } catch (const std::exception& e) {
    // Any failure is logged so the caller's timer keeps running.
    tsy::log("tick failed: %s", e.what());
  }
}

}  // namespace libcommunicator
