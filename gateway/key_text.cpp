/*
 * Turns the names on SIP lines into public keys and derives a per-contact device id.
 * contact_key_of chains extract_user, which strips brackets, parameters, host and the sip: scheme,
 * with decode_key_text. lenient_key_hex renders any text as hex for logs, and device_id_for hashes
 * the installation id with a contact key.
 */
#include "gateway/key_text.h"

#include <sodium.h>
#include <boost/algorithm/string/predicate.hpp>

#include <array>
#include <cstring>
#include <vector>

namespace libcommunicator {

std::string extract_user(std::string_view text) {
  if (auto open = text.find('<'); open != std::string_view::npos) {
    text.remove_prefix(open + 1);
    if (auto close = text.find('>'); close != std::string_view::npos) text = text.substr(0, close);
  }
  if (auto cut = text.find_first_of("@;"); cut != std::string_view::npos) text = text.substr(0, cut);
  if (text.size() >= 4 && boost::algorithm::iequals(text.substr(0, 4), "sip:")) text.remove_prefix(4);
  return std::string(text);
}

std::optional<public_key_t> decode_key_text(std::string_view text) { return key_from_text(text); }

std::optional<public_key_t> contact_key_of(std::string_view text) { return decode_key_text(extract_user(text)); }

std::string lenient_key_hex(std::string_view text) {
  static constexpr std::string_view digits = "0123456789abcdef";
  const auto value = [](char c) {
    const auto at = digits.find(c);
    return at == std::string_view::npos ? 0 : static_cast<int>(at);
  };
  std::string out;
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = value(text[i]);
    const int low = i + 1 < text.size() ? value(text[i + 1]) : 0;
    // A final odd character yields byte 0, and upper-case letters are not in the table, so "a7f"
    // gives "a700" and "AB" gives "00".
    const int byte = i + 1 < text.size() ? high * 16 + low : 0;
    out += digits[byte >> 4];
    out += digits[byte & 15];
  }
  return out;
}

uint32_t device_id_for(std::string_view installation_id, const public_key_t& contact) {
  std::array<uint8_t, 52> input{};
  // Ids longer than 20 characters are truncated, and shorter ones leave zero bytes before the key
  // at offset 20.
  std::memcpy(input.data(), installation_id.data(), std::min<size_t>(installation_id.size(), 20));
  std::memcpy(input.data() + 20, contact.data(), contact.size());
  std::array<uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), input.data(), input.size());
  return uint32_t(digest[0]) << 24 | uint32_t(digest[1]) << 16 | uint32_t(digest[2]) << 8 | digest[3];
}

}  // namespace libcommunicator
