/*
 * Builds STUN/TURN messages into a fixed buffer and parses received ones into attribute views,
 * with the byte-order, CRC-32 and key helpers both sides use. The builder writes the header first,
 * appends padded attributes while keeping the header length current, and ends with optional
 * MESSAGE-INTEGRITY and then FINGERPRINT. parse checks the header and walks the attributes, and
 * message's accessors decode single attributes from views that point into the caller's datagram
 * and are valid only while it is.
 */
#include "transport/stun_message.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

namespace libcommunicator::stun {
namespace {

constexpr size_t type_offset = 0;
constexpr size_t length_offset = 2;
constexpr size_t cookie_offset = 4;
constexpr size_t id_offset = 8;
constexpr size_t attribute_header_size = 4;
constexpr uint8_t family_ipv4 = 0x01;
constexpr uint8_t family_ipv6 = 0x02;

void put16(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value >> 8);
  at[1] = static_cast<uint8_t>(value);
}
void put32(uint8_t* at, uint32_t value) {
  put16(at, static_cast<uint16_t>(value >> 16));
  put16(at + 2, static_cast<uint16_t>(value));
}
uint16_t get16(const uint8_t* at) { return static_cast<uint16_t>(at[0] << 8 | at[1]); }
uint32_t get32(const uint8_t* at) { return uint32_t{get16(at)} << 16 | get16(at + 2); }
// Rounds up to a multiple of 4: 5 becomes 8, while 8 and 0 stay as they are.
size_t padded(size_t length) { return (length + 3) & ~size_t{3}; }

// The layout in the header, byte for byte.
static_assert(length_offset == type_offset + 2 && cookie_offset == length_offset + 2);
static_assert(id_offset == cookie_offset + 4 && id_offset + transaction_id_size == header_size);

}  // namespace

// The 12 method bits are split around the two class bits at positions 4 and 8. Allocate (0x003) is
// 0x0003 as a request, 0x0103 as a success and 0x0113 as an error, and Send (0x006) as an
// indication is 0x0016.
uint16_t message_type(method m, message_class c) {
  const uint16_t bits = static_cast<uint16_t>(m);
  const uint16_t cls = static_cast<uint16_t>(c);
  return static_cast<uint16_t>((bits & 0x000F) | ((bits & 0x0070) << 1) | ((bits & 0x0F80) << 2) | ((cls & 1) << 4) |
                               ((cls & 2) << 7));
}

uint32_t crc32(const uint8_t* data, size_t length) {
  uint32_t crc = 0xFFFFFFFF;
  for (size_t i = 0; i < length; ++i) {
    crc ^= data[i];
    // 0u - (crc & 1) is all ones when the low bit is set and zero otherwise, so the reflected
    // polynomial 0xEDB88320 is XORed in without a branch.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

std::array<uint8_t, 16> long_term_key(std::string_view user, std::string_view realm, std::string_view password) {
  const std::string input = std::string(user) + ":" + std::string(realm) + ":" + std::string(password);
  std::array<uint8_t, 16> key{};
  unsigned int size = 0;
  EVP_Digest(input.data(), input.size(), key.data(), &size, EVP_md5(), nullptr);
  return key;
}

builder::builder(method m, message_class c, const transaction_id& id) {
  put16(&buffer_[type_offset], message_type(m, c));
  put32(&buffer_[cookie_offset], magic_cookie);
  std::memcpy(&buffer_[id_offset], id.data(), id.size());
  set_length();
}

void builder::set_length() { put16(&buffer_[length_offset], static_cast<uint16_t>(size_ - header_size)); }

builder& builder::add(uint16_t type, const void* value, size_t length) {
  // Throws before writing anything unless the attribute fits with 8 bytes still free after it.
  if (size_ + attribute_header_size + padded(length) + 8 > buffer_.size())
    throw std::length_error("STUN message too long");
  put16(&buffer_[size_], type);
  put16(&buffer_[size_ + 2], static_cast<uint16_t>(length));
  // An empty value such as DONT-FRAGMENT passes nullptr with length 0, so the copy is skipped and
  // padded(0) adds no padding.
  if (length) std::memcpy(&buffer_[size_ + attribute_header_size], value, length);
  // The length field records the unpadded size: a 5-byte value is stored with length 5 and 3 zero
  // bytes, and size_ grows by 12.
  std::memset(&buffer_[size_ + attribute_header_size + length], 0, padded(length) - length);
  size_ += attribute_header_size + padded(length);
  set_length();
  return *this;
}

builder& builder::add_u32(uint16_t type, uint32_t value) {
  uint8_t bytes[4];
  put32(bytes, value);
  return add(type, bytes, sizeof bytes);
}

builder& builder::add_xor_address(uint16_t type, const boost::asio::ip::udp::endpoint& endpoint) {
  uint8_t value[20] = {};
  // The port is XORed with the top 16 bits of the cookie, 0x2112, and value[0] stays zero as the
  // reserved byte.
  put16(value + 2, static_cast<uint16_t>(endpoint.port() ^ (magic_cookie >> 16)));
  if (endpoint.address().is_v4()) {
    value[1] = family_ipv4;
    put32(value + 4, endpoint.address().to_v4().to_uint() ^ magic_cookie);
    return add(type, value, 8);
  }
  value[1] = family_ipv6;
  const auto bytes = endpoint.address().to_v6().to_bytes();
  // Bytes 4 to 19 of buffer_ hold the cookie and transaction id written by the constructor, which
  // together form the 16-byte IPv6 mask that message::xor_address rebuilds.
  for (size_t i = 0; i < 16; ++i) value[4 + i] = bytes[i] ^ buffer_[cookie_offset + i];
  return add(type, value, 20);
}

builder& builder::add_integrity(const uint8_t* key, size_t key_length) {
  // The HMAC must be computed over a header whose length already counts the 24-byte integrity
  // attribute. So size_ is bumped and the length written, then size_ is restored so that add
  // appends the attribute and writes the same length again.
  const size_t covered = size_;
  size_ += attribute_header_size + integrity_size;
  set_length();
  uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned int mac_size = 0;
  HMAC(EVP_sha1(), key, static_cast<int>(key_length), buffer_.data(), covered, mac, &mac_size);
  size_ = covered;
  return add(attribute::message_integrity, mac, integrity_size);
}

std::vector<uint8_t> builder::finish_with_fingerprint() {
  const size_t covered = size_;
  // Uses the same length step as add_integrity, here with 8 bytes, so the CRC covers a header that
  // already counts FINGERPRINT.
  size_ += attribute_header_size + 4;
  set_length();
  const uint32_t value = crc32(buffer_.data(), covered) ^ fingerprint_xor;
  size_ = covered;
  add_u32(attribute::fingerprint, value);
  return {buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(size_)};
}

method message::method_bits() const {
  // Inverts message_type by squeezing out the class bits at positions 4 and 8; 0x0113 gives back
  // method 0x003.
  return static_cast<method>((type & 0x000F) | ((type & 0x00E0) >> 1) | ((type & 0x3E00) >> 2));
}

message_class message::class_bits() const { return static_cast<message_class>(((type >> 4) & 1) | ((type >> 7) & 2)); }

const attribute_view* message::find(uint16_t wanted) const {
  for (const auto& a : attributes)
    if (a.type == wanted) return &a;
  return nullptr;
}

std::optional<uint32_t> message::u32(uint16_t wanted) const {
  const attribute_view* a = find(wanted);
  if (!a || a->length != 4) return std::nullopt;
  return get32(a->value);
}

std::optional<boost::asio::ip::udp::endpoint> message::xor_address(uint16_t wanted) const {
  const attribute_view* a = find(wanted);
  if (!a || a->length < 8) return std::nullopt;
  const uint16_t port = static_cast<uint16_t>(get16(a->value + 2) ^ (magic_cookie >> 16));
  // The family byte and the exact length must agree, 8 for IPv4 and 20 for IPv6; any other pairing
  // gives nullopt.
  if (a->value[1] == family_ipv4 && a->length == 8)
    return boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4(get32(a->value + 4) ^ magic_cookie), port);
  if (a->value[1] == family_ipv6 && a->length == 20) {
    uint8_t mask[16];
    put32(mask, magic_cookie);
    std::memcpy(mask + 4, id.data(), id.size());
    boost::asio::ip::address_v6::bytes_type bytes;
    for (size_t i = 0; i < 16; ++i) bytes[i] = a->value[4 + i] ^ mask[i];
    return boost::asio::ip::udp::endpoint(boost::asio::ip::address_v6(bytes), port);
  }
  return std::nullopt;
}

std::optional<std::pair<int, std::string>> message::error() const {
  const attribute_view* a = find(attribute::error_code);
  if (!a || a->length < 4) return std::nullopt;
  // The class is in the low 3 bits of the third byte and the number in the fourth, so bytes 0x04
  // and 0x01 give 401.
  const int code = (a->value[2] & 0x07) * 100 + a->value[3];
  return std::make_pair(code, std::string(reinterpret_cast<const char*>(a->value + 4), a->length - 4));
}

std::string message::text(uint16_t wanted) const {
  const attribute_view* a = find(wanted);
  return a ? std::string(reinterpret_cast<const char*>(a->value), a->length) : std::string();
}

std::optional<message> parse(const uint8_t* data, size_t length) {
  // Requiring the two top bits to be zero separates STUN from other traffic on the socket: a
  // bencoded relay message starts with 'd' (0x64), whose top bits are 01.
  if (!data || length < header_size || (data[0] & 0xC0) != 0) return std::nullopt;
  if (get32(data + cookie_offset) != magic_cookie) return std::nullopt;
  const size_t body = get16(data + length_offset);
  if (body % 4 != 0 || header_size + body > length) return std::nullopt;
  message out;
  out.type = get16(data + type_offset);
  std::memcpy(out.id.data(), data + id_offset, out.id.size());
  size_t at = header_size;
  const size_t end = header_size + body;
  while (at < end) {
    if (end - at < attribute_header_size) return std::nullopt;
    const uint16_t type = get16(data + at);
    const size_t value_length = get16(data + at + 2);
    // Each attribute's padded value must fit in the remaining body, so one length that runs past
    // the end rejects the whole message.
    if (padded(value_length) > end - at - attribute_header_size) return std::nullopt;
    out.attributes.push_back({type, data + at + attribute_header_size, value_length});
    at += attribute_header_size + padded(value_length);
  }
  return out;
}

bool fingerprint_matches(const uint8_t* data, size_t length) {
  const auto m = parse(data, length);
  // Returns true both for data that parse rejects and for a message whose last attribute is not
  // FINGERPRINT.
  if (!m || m->attributes.empty() || m->attributes.back().type != attribute::fingerprint) return true;
  const attribute_view& f = m->attributes.back();
  if (f.length != 4) return false;
  // The CRC covers everything up to the FINGERPRINT attribute's header, as in
  // finish_with_fingerprint.
  const size_t covered = static_cast<size_t>(f.value - data) - attribute_header_size;
  return (crc32(data, covered) ^ fingerprint_xor) == get32(f.value);
}

}  // namespace libcommunicator::stun
