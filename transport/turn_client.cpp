/*
 * Keeps a TURN allocation on the server and relays packets through it. The timer sends allocate
 * until an allocation is granted and refresh after that; permit installs peer permissions, and
 * send_to_peer wraps packets in Send indications. Each request's random transaction id is recorded
 * in outstanding_, so incoming can match answers to it before handle_answer updates the state.
 * Credentials are added only after a 401 or 438 has supplied realm and nonce.
 */
#include "transport/turn_client.h"

#include "platform/log.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace libcommunicator {
namespace {

constexpr uint8_t udp_protocol = 17;
constexpr uint8_t even_port_reserve_next = 0x80;
constexpr size_t max_outstanding = 64;
constexpr int unauthorized = 401;
constexpr int stale_nonce = 438;
// REALM and NONCE hold fewer than 128 characters; longer ones would not fit our request.
constexpr size_t max_realm_or_nonce = 763;

template <typename Map>
void drop_oldest(Map& map, size_t limit) {
  // Removes the entry with the smallest stored timestamp until the map fits, so the least recently
  // seen entries go first; each removal scans the whole map.
  while (map.size() > limit)
    map.erase(
        std::min_element(map.begin(), map.end(), [](const auto& a, const auto& b) { return a.second < b.second; }));
}

}  // namespace

turn_client::turn_client(socket_wrapper& socket, udp_endpoint server, turn_credentials credentials,
                         monotonic_clock clock)
    : socket_(socket), server_(std::move(server)), credentials_(std::move(credentials)), clock_(std::move(clock)) {}

stun::transaction_id turn_client::new_transaction(request_kind kind, boost::asio::ip::address peer) {
  stun::transaction_id id;
  randombytes_buf(id.data(), id.size());
  // Keeps at most 64 requests awaiting an answer; an answer to a dropped id no longer matches, and
  // incoming returns false for it.
  if (outstanding_.size() >= max_outstanding) outstanding_.erase(outstanding_.begin());
  outstanding_[id] = {kind, peer};
  return id;
}

void turn_client::send(const std::vector<uint8_t>& datagram) {
  boost::system::error_code error;
  socket_.send_to(server_, datagram.data(), datagram.size(), error);
  if (error) tsy::log("failed to send to the TURN server: (%d) %s", error.value(), error.message().c_str());
}

// Long-term credentials once the server has named its realm and nonce, then FINGERPRINT.
void turn_client::send_request(stun::builder& message) {
  // While nonce_ is empty the request goes unauthenticated. The server's 401 supplies realm and
  // nonce, and take_challenge then lets the request be sent again with them.
  if (credentials_.given() && !nonce_.empty()) {
    message.add(stun::attribute::username, credentials_.user)
        .add(stun::attribute::realm, realm_)
        .add(stun::attribute::nonce, nonce_);
    const auto key = stun::long_term_key(credentials_.user, realm_, credentials_.password);
    // MESSAGE-INTEGRITY must follow USERNAME, REALM and NONCE, which it covers, and must come
    // before the FINGERPRINT added next.
    message.add_integrity(key.data(), key.size());
  }
  send(message.finish_with_fingerprint());
}

void turn_client::allocate() {
  const uint8_t transport[4] = {udp_protocol, 0, 0, 0};
  const uint8_t even_port = even_port_reserve_next;
  stun::builder message(stun::method::allocate, stun::message_class::request, new_transaction(request_kind::allocate));
  message.add(stun::attribute::requested_transport, transport, sizeof transport)
      .add_u32(stun::attribute::lifetime, allocate_lifetime)
      .add(stun::attribute::dont_fragment, nullptr, 0)
      .add(stun::attribute::even_port, &even_port, 1);
  send_request(message);
  // Only a successful allocate answer resets this, so it counts the attempts that next_timer backs
  // off on.
  ++unanswered_allocations_;
  tsy::log("Turn server allocation request sent");
}

void turn_client::refresh() {
  stun::builder message(stun::method::refresh, stun::message_class::request, new_transaction(request_kind::refresh));
  message.add_u32(stun::attribute::lifetime, refresh_lifetime);
  send_request(message);
  tsy::log("Turn server refresh request sent");
}

void turn_client::on_timer() {
  if (relayed_)
    refresh();
  else
    allocate();
}

std::chrono::seconds turn_client::next_timer() const {
  // With a 600-second lifetime the next refresh comes after 300 seconds; the 10-second floor
  // covers short or zero lifetimes.
  if (relayed_) return std::chrono::seconds(std::max<uint32_t>(lifetime_ / 2, 10));
  // Unanswered requests are asked again, less often each time.
  const int doubling = std::min(unanswered_allocations_, 6);
  // The waits run 5, 10, 20, 40, 80 and 160 seconds, then 300 once 5 << 6 = 320 passes the cap.
  return std::chrono::seconds(std::min(5 << doubling, 300));
}

void turn_client::permit(const boost::asio::ip::address& peer) {
  if (!relayed_ || peer.is_unspecified()) return;
  const uint64_t now = clock_();
  auto it = permissions_.find(peer);
  // A permission younger than permission_renewal, in the clock's units, is not requested again.
  if (it != permissions_.end() && now - it->second < permission_renewal) return;
  // The time is stored before sending, so repeated calls send no duplicates; a refused request
  // erases the entry so that a later call retries.
  permissions_[peer] = now;
  drop_oldest(permissions_, max_peers);
  stun::builder message(stun::method::create_permission, stun::message_class::request,
                        new_transaction(request_kind::permission, peer));
  message.add_xor_address(stun::attribute::xor_peer_address, udp_endpoint(peer, 0));
  send_request(message);
}

bool turn_client::routes(const udp_endpoint& peer) const { return peers_.count(peer) != 0; }

void turn_client::send_to_peer(const udp_endpoint& peer, const uint8_t* packet, size_t length) {
  stun::transaction_id id;
  // Indications get no answer, so the id is not recorded, but a fresh id still feeds the IPv6
  // address mask.
  randombytes_buf(id.data(), id.size());
  stun::builder message(stun::method::send, stun::message_class::indication, id);
  message.add_xor_address(stun::attribute::xor_peer_address, peer).add(stun::attribute::data, packet, length);
  send(message.finish_with_fingerprint());
}

bool turn_client::incoming(const udp_endpoint& source, uint8_t* buffer, size_t& length, chat_endpoint& endpoint) {
  if (source != server_) return false;
  const auto message = stun::parse(buffer, length);
  // DATA is checked before the message class, so any parsed message from the server that carries
  // it is unwrapped as a relayed packet.
  const stun::attribute_view* data = message ? message->find(stun::attribute::data) : nullptr;
  if (data) {
    const auto peer = message->xor_address(stun::attribute::xor_peer_address);
    const size_t size = data->length;
    std::memmove(buffer, data->value, size);
    length = size;
    tsy::log("extracted data from relay packet.");
    // Without XOR-PEER-ADDRESS, the route falls back to the server's endpoint and the peer is not
    // added to peers_.
    endpoint.slots[chat_endpoint::turn_slot] = peer ? *peer : source;
    endpoint.flags |= 1u << chat_endpoint::turn_slot;
    if (peer) {
      // Recording the peer makes routes true for it, so later packets to it go back through the
      // relay.
      peers_[*peer] = clock_();
      drop_oldest(peers_, max_peers);
    }
    return true;
  }
  if (message &&
      (message->class_bits() == stun::message_class::success || message->class_bits() == stun::message_class::error)) {
    // Only answers whose id is still outstanding are taken, and each is erased, so a repeated
    // answer is refused.
    const auto asked = outstanding_.find(message->id);
    if (asked != outstanding_.end()) {
      const request r = asked->second;
      outstanding_.erase(asked);
      handle_answer(*message, r);
      length = 0;
      return true;
    }
  }
  tsy::log("turn relay server message invalid");
  return false;
}

// A 401 or 438 with realm and nonce: true when the request is worth sending again.
bool turn_client::take_challenge(const stun::message& answer) {
  const auto error = answer.error();
  if (!error || !credentials_.given()) return false;
  if (error->first != unauthorized && error->first != stale_nonce) return false;
  const std::string nonce = answer.text(stun::attribute::nonce);
  const std::string realm = answer.text(stun::attribute::realm);
  if (nonce.empty() || nonce.size() > max_realm_or_nonce || realm.size() > max_realm_or_nonce) return false;
  // A 401 for a nonce we already answered means the credentials were refused.
  if (error->first == unauthorized && nonce == nonce_ && realm == realm_) return false;
  nonce_ = nonce;
  // A 438 may omit REALM, in which case the earlier realm stays in use.
  if (!realm.empty()) realm_ = realm;
  return true;
}

void turn_client::handle_answer(const stun::message& answer, const request& asked) {
  const bool success = answer.class_bits() == stun::message_class::success;
  switch (asked.kind) {
    case request_kind::allocate:
      if (success) {
        // A success without XOR-RELAYED-ADDRESS leaves relayed_ empty, so on_timer keeps sending
        // allocate requests.
        relayed_ = answer.xor_address(stun::attribute::xor_relayed_address);
        lifetime_ = answer.u32(stun::attribute::lifetime).value_or(allocate_lifetime);
        unanswered_allocations_ = 0;
        if (relayed_)
          tsy::log("TURN allocation %s:%d, lifetime %u s", relayed_->address().to_string().c_str(), relayed_->port(),
                   lifetime_);
        return;
      }
      if (take_challenge(answer)) {
        allocate();
        return;
      }
      break;
    case request_kind::refresh:
      if (success) {
        lifetime_ = answer.u32(stun::attribute::lifetime).value_or(lifetime_);
        ++refreshes_granted_;
        tsy::log("TURN allocation refreshed, lifetime %u s", lifetime_);
        return;
      }
      if (take_challenge(answer)) {
        refresh();
        return;
      }
      // The allocation is gone: start again.
      relayed_.reset();
      permissions_.clear();
      break;
    case request_kind::permission:
      if (success) return;
      permissions_.erase(asked.peer);
      if (take_challenge(answer)) permit(asked.peer);
      break;
  }
  // Reached by every failed answer that was not resent after a challenge.
  const auto error = answer.error();
  tsy::log("TURN server refused the request: %d %s", error ? error->first : 0, error ? error->second.c_str() : "");
}

size_t turn_routing_socket::send_to(const udp_endpoint& destination, const void* data, size_t length,
                                    boost::system::error_code& error) {
  // turn_ yields the current client or nullptr, so all sends go direct while there is no TURN
  // client.
  turn_client* turn = turn_ ? turn_() : nullptr;
  if (turn && turn->routes(destination)) {
    turn->send_to_peer(destination, static_cast<const uint8_t*>(data), length);
    // Reports the full length and no error, even though the Send indication's own send error is
    // only logged.
    error = {};
    return length;
  }
  // Requests a permission on each direct send so that this peer's packets can reach the relayed
  // address; permit skips peers it permitted recently.
  if (turn) turn->permit(destination.address());
  return direct_.send_to(destination, data, length, error);
}

}  // namespace libcommunicator
