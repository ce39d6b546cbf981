/*
 * Runs the client side of the relay protocol. ping draws a nonzero transaction id and sends it to
 * the server. incoming accepts only datagrams from the server's endpoint: a reply matching that id
 * stores the reported public address and token, and a forward is unwrapped in place and tagged
 * with the relay route. Counters record the packets that crossed the relay in each direction.
 */
#include "transport/relay_client.h"

#include "platform/log.h"
#include "transport/relay_messages.h"

#include <cstring>

namespace libcommunicator {

// Two lowercase hex digits per byte, high nibble first: the byte 0xAB becomes "ab", and an empty
// input gives an empty string.
std::string hex_text(const std::string& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

relay_client::relay_client(socket_wrapper& socket, udp_endpoint server, random_source random)
    : socket_(socket), server_(std::move(server)), random_(std::move(random)) {}

void relay_client::ping() {
  do {
    transaction_id_ = uint64_t(random_u32(random_)) << 32 | random_u32(random_);
  } while (transaction_id_ == 0);
  const std::vector<uint8_t> ping = build_relay_ping(transaction_id_);
  boost::system::error_code error;
  socket_.send_to(server_, ping.data(), ping.size(), error);
  tsy::log("ping relay %s %d", std::string(ping.begin(), ping.end()).c_str(), server_.port());
}

bool relay_client::incoming(const udp_endpoint& source, uint8_t* buffer, size_t& length, chat_endpoint& endpoint) {
  const auto message = parse_relay_message(buffer, length);
  // A plain ping carries no token and is not meant for a client, so it is left to the other
  // handlers like any non-relay datagram.
  if (!message || message->token.empty()) return false;
  if (source != server_) return false;
  if (message->kind == relay_kind::ping_reply) {
    if (message->transaction_id.size() != relay_transaction_id_size ||
        relay_transaction_id_value(message->transaction_id) != transaction_id_) {
      tsy::log("Transaction ID from relay server did not match");
      return false;
    }
    // A missing or malformed "ip" keeps the previously stored public endpoint, but the token is
    // still taken.
    if (auto address = relay_address_from_compact(message->address)) {
      public_endpoint_ = *address;
      tsy::log("Ip received from relay %s:%d", address->address().to_string().c_str(), address->port());
    }
    token_ = message->token;
    tsy::log("Token received from the relay server %s, size: %d", hex_text(token_).c_str(),
             static_cast<int>(token_.size()));
    length = 0;
    return true;
  }
  if (message->kind != relay_kind::forward) return false;
  endpoint.slots[chat_endpoint::relay_slot] = source;
  endpoint.flags |= 1u << chat_endpoint::relay_slot;
  endpoint.token = message->token;
  tsy::log("Token received from the relay server and inserted in the fat_ep %s, size: %d",
           hex_text(message->token).c_str(), static_cast<int>(message->token.size()));
  // payload_offset lies just past the bencoded prefix; memmove is needed because source and
  // destination overlap inside buffer.
  const size_t payload = length - message->payload_offset;
  std::memmove(buffer, buffer + message->payload_offset, payload);
  length = payload;
  tsy::log("receiving packet from relay server at %s:%d", source.address().to_string().c_str(), source.port());
  ++counters_.received_via_relay;
  return true;
}

void relay_client::send_via_relay(socket_wrapper& socket, const uint8_t* packet, size_t length,
                                  const std::string& token, const udp_endpoint& relay) {
  // Counts only when a datagram was handed to the socket, which happens only when the token is
  // non-empty.
  if (send_relay_forward(socket, packet, length, token, relay)) ++counters_.sent_via_relay;
}

bool send_relay_forward(socket_wrapper& socket, const uint8_t* packet, size_t length, const std::string& token,
                        const udp_endpoint& relay) {
  if (token.empty()) return false;
  const std::vector<uint8_t> datagram = build_relay_forward(token, packet, length);
  tsy::log("Data is being sent through the relay server %s:%d, token: %s", relay.address().to_string().c_str(),
           relay.port(), hex_text(token).c_str());
  boost::system::error_code ignored;
  socket.send_to(relay, datagram.data(), datagram.size(), ignored);
  return true;
}

}  // namespace libcommunicator
