/*
 * Creates Curve25519 key pairs through libsodium and converts public keys to and from text of 64
 * hexadecimal digits. Writing always uses lower case; reading accepts either case and refuses any
 * other length or character.
 */
#include "storage/keys.h"
#include "platform/crypto_init.h"

namespace libcommunicator {

key_pair generate_key_pair() {
  // The crypto library is initialised before the libsodium call that follows.
  tsy::init_crypto();
  key_pair pair;
  crypto_box_keypair(pair.public_key.data(), pair.secret_key.data());
  return pair;
}

std::string key_to_text(const public_key_t& key) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text(64, '0');
  for (size_t i = 0; i < key.size(); ++i) {
    // The high nibble comes first: byte 0xab becomes "ab".
    text[2 * i] = digits[key[i] >> 4];
    text[2 * i + 1] = digits[key[i] & 0x0f];
  }
  return text;
}

std::optional<public_key_t> key_from_text(std::string_view text) {
  // The length is checked before parsing, so each of the 32 bytes reads exactly two digits.
  if (text.size() != 64) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  public_key_t key{};
  for (size_t i = 0; i < key.size(); ++i) {
    const int high = nibble(text[2 * i]), low = nibble(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    key[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return key;
}

}  // namespace libcommunicator
