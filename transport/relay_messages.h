// The relay server's wire messages, for both its clients and the server itself. Each is a
// bencoded dictionary with sorted keys:
//   ping          {"q": "ping", "t": 8-byte transaction id (little-endian)}        24 bytes
//   ping reply    {"ip": 6 or 18 bytes (address, port big-endian), "q": "ping",
//                  "t": the ping's id, "token": non-empty bytes}
//   forward       {"q": "forward", "token": bytes} immediately followed by the raw packet;
//                 toward the server the token names the destination, from the server it
//                 names the sender.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace libcommunicator {

constexpr size_t relay_ping_size = 24;
constexpr size_t relay_transaction_id_size = 8;
constexpr size_t relay_ipv4_address_size = 6;
constexpr size_t relay_ipv6_address_size = 18;

enum class relay_kind { ping, ping_reply, forward };

struct relay_message {
  relay_kind kind = relay_kind::ping;
  std::string transaction_id;  // ping and ping reply: the "t" bytes as sent (any length)
  std::string token;           // ping reply and forward
  std::string address;         // ping reply: the "ip" bytes as sent (any length)
  size_t payload_offset = 0;   // forward: where the packet starts in the datagram
};

// The 24-byte ping for a transaction id.
std::vector<uint8_t> build_relay_ping(uint64_t transaction_id);
uint64_t relay_transaction_id_value(const std::string& bytes);  // 8 bytes, little-endian
std::string relay_transaction_id_bytes(uint64_t id);

std::vector<uint8_t> build_relay_ping_reply(const std::string& transaction_id, const std::string& token,
                                            const boost::asio::ip::udp::endpoint& client);
// The forward prefix followed by the packet.
std::vector<uint8_t> build_relay_forward(const std::string& token, const uint8_t* packet, size_t length);

// Reads a datagram as a relay message: a dictionary with a string "q" of "ping" or
// "forward". A ping carrying a non-empty "token" is a reply; a forward needs a non-empty
// "token". Anything else is nullopt. Never throws.
std::optional<relay_message> parse_relay_message(const uint8_t* data, size_t length);

// The compact "ip" form of an endpoint, and back (nullopt unless 6 or 18 bytes).
std::string relay_compact_address(const boost::asio::ip::udp::endpoint& endpoint);
std::optional<boost::asio::ip::udp::endpoint> relay_address_from_compact(const std::string& bytes);

}  // namespace libcommunicator
