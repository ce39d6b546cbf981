/*
 * Encodes and decodes the relay server's bencoded messages. The builders produce byte vectors for
 * ping, ping reply and forward, and parse_relay_message classifies a datagram by its "q" and
 * "token" keys. Transaction ids travel as 8 little-endian bytes and addresses in a compact binary
 * form, with helpers converting both ways. A forward is a bencoded prefix with the raw packet
 * appended, so the parser reports where the prefix ends.
 */
#include "transport/relay_messages.h"

#include "bencode/bencode.h"

namespace libcommunicator {

// d 1:q 4:ping 1:t 8:<id> e
static_assert(relay_ping_size == sizeof("d1:q4:ping1:t8:e") - 1 + relay_transaction_id_size);

// Least significant byte first: id 0x0102 gives the bytes 02 01 followed by six zeros.
std::string relay_transaction_id_bytes(uint64_t id) {
  std::string bytes(relay_transaction_id_size, '\0');
  for (size_t i = 0; i < relay_transaction_id_size; ++i) bytes[i] = static_cast<char>(id >> (8 * i));
  return bytes;
}

uint64_t relay_transaction_id_value(const std::string& bytes) {
  uint64_t id = 0;
  // Bytes beyond 8 are ignored, and a shorter string is read as if padded with zeros; callers that
  // need an exact match check the size first.
  for (size_t i = 0; i < relay_transaction_id_size && i < bytes.size(); ++i)
    id |= uint64_t{static_cast<uint8_t>(bytes[i])} << (8 * i);
  return id;
}

std::vector<uint8_t> build_relay_ping(uint64_t transaction_id) {
  BencEntity ping;
  ping.MakeEmptyDict();
  ping.InsertBytes("q", "ping");
  ping.InsertBytes("t", relay_transaction_id_bytes(transaction_id));
  return EncodeToBytes(ping);
}

// IPv4 gives 4 address bytes plus 2 port bytes, 6 in all, and IPv6 gives 16 plus 2, 18 in all;
// port 6881 (0x1AE1) is written as 0x1A, 0xE1.
std::string relay_compact_address(const boost::asio::ip::udp::endpoint& endpoint) {
  std::string out;
  if (endpoint.address().is_v4()) {
    const auto bytes = endpoint.address().to_v4().to_bytes();
    out.assign(bytes.begin(), bytes.end());
  } else {
    const auto bytes = endpoint.address().to_v6().to_bytes();
    out.assign(bytes.begin(), bytes.end());
  }
  out += static_cast<char>(endpoint.port() >> 8);
  out += static_cast<char>(endpoint.port() & 0xFF);
  return out;
}

std::optional<boost::asio::ip::udp::endpoint> relay_address_from_compact(const std::string& bytes) {
  // Reads the big-endian port that follows the address bytes; it is called only after the size
  // check, so at + 1 is in range.
  const auto port_at = [&](size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(bytes[at]) << 8 | static_cast<uint8_t>(bytes[at + 1]));
  };
  if (bytes.size() == relay_ipv4_address_size) {
    boost::asio::ip::address_v4::bytes_type a;
    std::copy_n(bytes.begin(), a.size(), a.begin());
    return boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4(a), port_at(4));
  }
  if (bytes.size() == relay_ipv6_address_size) {
    boost::asio::ip::address_v6::bytes_type a;
    std::copy_n(bytes.begin(), a.size(), a.begin());
    return boost::asio::ip::udp::endpoint(boost::asio::ip::address_v6(a), port_at(16));
  }
  return std::nullopt;
}

std::vector<uint8_t> build_relay_ping_reply(const std::string& transaction_id, const std::string& token,
                                            const boost::asio::ip::udp::endpoint& client) {
  BencEntity reply;
  reply.MakeEmptyDict();
  reply.InsertBytes("ip", relay_compact_address(client));
  reply.InsertBytes("q", "ping");
  reply.InsertBytes("t", transaction_id);
  reply.InsertBytes("token", token);
  return EncodeToBytes(reply);
}

std::vector<uint8_t> build_relay_forward(const std::string& token, const uint8_t* packet, size_t length) {
  BencEntity prefix;
  prefix.MakeEmptyDict();
  prefix.InsertBytes("q", "forward");
  prefix.InsertBytes("token", token);
  std::vector<uint8_t> out = EncodeToBytes(prefix);
  out.insert(out.end(), packet, packet + length);
  return out;
}

std::optional<relay_message> parse_relay_message(const uint8_t* data, size_t length) {
  // The leading 'd' check rejects anything that cannot be a bencoded dictionary, such as STUN
  // traffic, before decoding starts.
  if (!data || length == 0 || data[0] != 'd') return std::nullopt;
  BencEntity entity;
  const uint8_t* end = Decode(data, entity, data + length);
  if (!end || !entity.IsDict()) return std::nullopt;
  const BencEntity* q = entity.Find("q");
  if (!q || !q->IsBytes()) return std::nullopt;
  const auto text = [&](const char* key) {
    const BencEntity* value = entity.Find(key);
    return value && value->IsBytes() ? std::string(value->GetView()) : std::string();
  };
  relay_message message;
  message.token = text("token");
  if (q->GetView() == "ping") {
    // One "q" value serves both directions: a client's ping has no token, and the server's reply
    // adds one.
    message.kind = message.token.empty() ? relay_kind::ping : relay_kind::ping_reply;
    message.transaction_id = text("t");
    message.address = text("ip");
    return message;
  }
  if (q->GetView() == "forward" && !message.token.empty()) {
    message.kind = relay_kind::forward;
    // end points just past the dictionary's closing 'e', so the offset is the first byte of the
    // forwarded packet.
    message.payload_offset = static_cast<size_t>(end - data);
    return message;
  }
  return std::nullopt;
}

}  // namespace libcommunicator
