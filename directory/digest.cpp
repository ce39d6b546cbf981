/*
 * Hash and text helpers for digests: sha1_of hashes with OpenSSL, digest_bits and lower_hex render
 * bytes as bit or hex text, and from_hex parses hex back, rejecting odd lengths and non-hex
 * characters.
 */
#include "directory/digest.h"

#include <openssl/sha.h>

namespace libcommunicator {

sha1_digest sha1_of(const void* bytes, size_t length) {
  sha1_digest digest;
  SHA1(static_cast<const unsigned char*>(bytes), length, digest.data());
  return digest;
}

std::string digest_bits(const sha1_digest& digest) {
  std::string bits;
  bits.reserve(digest.size() * 8);
  for (uint8_t byte : digest)
    for (int bit = 7; bit >= 0; --bit) bits.push_back(((byte >> bit) & 1) ? '1' : '0');
  return bits;
}

std::string lower_hex(const uint8_t* bytes, size_t length) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (size_t i = 0; i < length; ++i) {
    // The high nibble comes first: byte 0x3F becomes "3f".
    text.push_back(digits[bytes[i] >> 4]);
    text.push_back(digits[bytes[i] & 15]);
  }
  return text;
}

namespace {
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<std::vector<uint8_t>> from_hex(std::string_view text) {
  // An empty string passes and gives an empty vector.
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_digit(text[i]);
    const int low = hex_digit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // Example: "4a" gives 4 * 16 + 10 = 74.
    bytes.push_back(static_cast<uint8_t>(high * 16 + low));
  }
  return bytes;
}

}  // namespace libcommunicator
