// The four box operations every halite box goes through: XSalsa20-Poly1305 with a key
// pair or a precomputed key, written as authenticator then ciphertext (the NaCl padded
// form without its 16 leading zero bytes). Size rules are checked before any work:
//   seal: plaintext <= 1968 ("packet too big"), capacity >= plaintext + 32
//   open: input <= 1984 ("packet too big"), input >= 16 ("encrypted packet too small"),
//         capacity >= input + 16
//   both: capacity short -> "destination buffer too short".
// Size errors are std::length_error, the others std::invalid_argument. Opening a box
// from outside goes through the forms that return the rejection instead of throwing.
#pragma once

#include "storage/keys.h"
#include "transport/rejection.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace libcommunicator {

constexpr size_t box_overhead = 16;
constexpr size_t box_max_plaintext = 1968;
constexpr size_t box_max_input = box_max_plaintext + box_overhead;

using box_nonce = std::array<uint8_t, 24>;

// A buffer for plaintext or key bytes, zeroed when it goes out of scope on any path. A
// caller that knows that only the first bytes can be written lowers `used` to save work.
template <size_t N>
struct wiped_bytes {
  uint8_t bytes[N];
  size_t used = N;
  wiped_bytes() = default;
  wiped_bytes(const wiped_bytes&) = delete;
  wiped_bytes& operator=(const wiped_bytes&) = delete;
  ~wiped_bytes() { sodium_memzero(bytes, used < N ? used : N); }
  uint8_t* data() { return bytes; }
  const uint8_t* data() const { return bytes; }
  static constexpr size_t size() { return N; }
  uint8_t& operator[](size_t i) { return bytes[i]; }
  const uint8_t& operator[](size_t i) const { return bytes[i]; }
};

size_t box_seal(uint8_t* out, size_t capacity, const uint8_t* plaintext, size_t length, const box_nonce& nonce,
                const public_key_t& to, const secret_key_t& from);
size_t box_seal(uint8_t* out, size_t capacity, const uint8_t* plaintext, size_t length, const box_nonce& nonce,
                const secret_key_t& shared);
size_t box_open(uint8_t* out, size_t capacity, const uint8_t* box, size_t length, const box_nonce& nonce,
                const public_key_t& from, const secret_key_t& own);
size_t box_open(uint8_t* out, size_t capacity, const uint8_t* box, size_t length, const box_nonce& nonce,
                const secret_key_t& shared);
// The same without throwing: the plaintext size goes to `opened`.
rejection box_open(uint8_t* out, size_t capacity, const uint8_t* box, size_t length, const box_nonce& nonce,
                   const public_key_t& from, const secret_key_t& own, size_t& opened);
rejection box_open(uint8_t* out, size_t capacity, const uint8_t* box, size_t length, const box_nonce& nonce,
                   const secret_key_t& shared, size_t& opened);

// crypto_box_beforenm; false for a public key that yields no usable shared key.
bool box_shared_key(secret_key_t& shared, const public_key_t& peer, const secret_key_t& own);

// A Curve25519 key pair whose secret comes from `random` (32 bytes).
template <typename Random>
key_pair make_key_pair(Random& random) {
  key_pair pair;
  random(pair.secret_key.data(), pair.secret_key.size());
  crypto_scalarmult_curve25519_base(pair.public_key.data(), pair.secret_key.data());
  return pair;
}

}  // namespace libcommunicator
