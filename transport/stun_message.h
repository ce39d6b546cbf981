// STUN and TURN messages (RFC 5389, RFC 5766) as the TURN client builds and reads them.
//
//   offset  size  field
//   0       2     message type: method and class bits interleaved
//   2       2     attribute bytes after the header
//   4       4     magic cookie 0x2112A442
//   8       12    transaction id
//   20      ...   attributes: type (2), length (2), value padded with zeros to 4 bytes
//
// FINGERPRINT is the CRC-32 of everything before it, with the header length already
// counting it, XORed with 0x5354554E. MESSAGE-INTEGRITY is HMAC-SHA1 over everything
// before it with the header length counting it (not a later FINGERPRINT), keyed with
// MD5(user ":" realm ":" password) for long-term credentials.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace libcommunicator::stun {

constexpr size_t header_size = 20;
constexpr size_t max_message_size = 2048;
constexpr uint32_t magic_cookie = 0x2112A442;
constexpr uint32_t fingerprint_xor = 0x5354554E;
constexpr size_t transaction_id_size = 12;
constexpr size_t integrity_size = 20;

using transaction_id = std::array<uint8_t, transaction_id_size>;

enum class method : uint16_t {
  allocate = 0x003,
  refresh = 0x004,
  send = 0x006,
  data = 0x007,
  create_permission = 0x008,
};
enum class message_class : uint8_t { request = 0, indication = 1, success = 2, error = 3 };

namespace attribute {
constexpr uint16_t username = 0x0006;
constexpr uint16_t message_integrity = 0x0008;
constexpr uint16_t error_code = 0x0009;
constexpr uint16_t lifetime = 0x000D;
constexpr uint16_t xor_peer_address = 0x0012;
constexpr uint16_t data = 0x0013;
constexpr uint16_t realm = 0x0014;
constexpr uint16_t nonce = 0x0015;
constexpr uint16_t xor_relayed_address = 0x0016;
constexpr uint16_t even_port = 0x0018;
constexpr uint16_t requested_transport = 0x0019;
constexpr uint16_t dont_fragment = 0x001A;
constexpr uint16_t xor_mapped_address = 0x0020;
constexpr uint16_t fingerprint = 0x8028;
}  // namespace attribute

uint16_t message_type(method m, message_class c);
uint32_t crc32(const uint8_t* data, size_t length);
// MD5(user ":" realm ":" password).
std::array<uint8_t, 16> long_term_key(std::string_view user, std::string_view realm, std::string_view password);

class builder {
 public:
  builder(method m, message_class c, const transaction_id& id);
  builder& add(uint16_t type, const void* value, size_t length);
  builder& add(uint16_t type, std::string_view value) { return add(type, value.data(), value.size()); }
  builder& add_u32(uint16_t type, uint32_t value);
  builder& add_xor_address(uint16_t type, const boost::asio::ip::udp::endpoint& endpoint);
  // Appends MESSAGE-INTEGRITY keyed with `key`.
  builder& add_integrity(const uint8_t* key, size_t key_length);
  // Appends FINGERPRINT; the message is complete.
  std::vector<uint8_t> finish_with_fingerprint();

 private:
  void set_length();
  std::array<uint8_t, max_message_size> buffer_{};
  size_t size_ = header_size;
};

struct attribute_view {
  uint16_t type = 0;
  const uint8_t* value = nullptr;
  size_t length = 0;
};

struct message {
  uint16_t type = 0;
  transaction_id id{};
  std::vector<attribute_view> attributes;  // views into the parsed datagram

  method method_bits() const;
  message_class class_bits() const;
  const attribute_view* find(uint16_t type) const;
  std::optional<uint32_t> u32(uint16_t type) const;
  std::optional<boost::asio::ip::udp::endpoint> xor_address(uint16_t type) const;
  // ERROR-CODE as class * 100 + number, and its reason text.
  std::optional<std::pair<int, std::string>> error() const;
  std::string text(uint16_t type) const;
};

// A STUN message: the two top bits zero, the magic cookie, a length that is a multiple
// of 4 and fits the datagram, and attributes that tile it. Never throws.
std::optional<message> parse(const uint8_t* data, size_t length);
// When FINGERPRINT is the last attribute, whether it matches; true when there is none.
bool fingerprint_matches(const uint8_t* data, size_t length);

}  // namespace libcommunicator::stun
