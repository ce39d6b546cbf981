// Key types shared by every subsystem: a public key is 32 bytes, a secret key wipes
// itself when destroyed, and key text (64 lower-case hex digits) converts in one place.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace libcommunicator {

using public_key_t = std::array<uint8_t, 32>;

// A 32-byte secret (Curve25519 secret key, shared key) that is zeroed before release.
struct secret_key_t {
  std::array<uint8_t, 32> bytes{};

  secret_key_t() = default;
  secret_key_t(const secret_key_t&) = default;
  secret_key_t& operator=(const secret_key_t&) = default;
  ~secret_key_t() { sodium_memzero(bytes.data(), bytes.size()); }

  uint8_t* data() { return bytes.data(); }
  const uint8_t* data() const { return bytes.data(); }
  static constexpr size_t size() { return 32; }
  bool operator==(const secret_key_t& other) const { return sodium_memcmp(data(), other.data(), 32) == 0; }
};

struct key_pair {
  public_key_t public_key{};
  secret_key_t secret_key;
};

// A fresh Curve25519 key pair from the system's CSPRNG.
key_pair generate_key_pair();

// 64 lower-case hex digits.
std::string key_to_text(const public_key_t& key);
// Key text is exactly 64 hexadecimal digits, read in either case; key_to_text writes
// lower case.
std::optional<public_key_t> key_from_text(std::string_view text);

}  // namespace libcommunicator
