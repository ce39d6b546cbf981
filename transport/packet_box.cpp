#include "transport/packet_box.h"

#include <sodium.h>

#include <stdexcept>

namespace libcommunicator {
namespace {

void check_seal(size_t capacity, size_t length) {
  if (length > box_max_plaintext) throw std::length_error("packet too big");
  if (capacity < length + 32) throw std::length_error("destination buffer too short");
}

void check_open(size_t capacity, size_t length) {
  if (length > box_max_input) throw std::length_error("packet too big");
  if (length < box_overhead) throw std::length_error("encrypted packet too small");
  if (capacity < length + 16) throw std::length_error("destination buffer too short");
}

}  // namespace

size_t box_seal(uint8_t* out, size_t capacity, const uint8_t* plaintext, size_t length,
                const box_nonce& nonce, const public_key_t& to, const secret_key_t& from) {
  check_seal(capacity, length);
  if (crypto_box_easy(out, plaintext, length, nonce.data(), to.data(), from.data()) != 0)
    throw std::invalid_argument("encryption failed");
  return length + box_overhead;
}

size_t box_seal(uint8_t* out, size_t capacity, const uint8_t* plaintext, size_t length,
                const box_nonce& nonce, const secret_key_t& shared) {
  check_seal(capacity, length);
  if (crypto_box_easy_afternm(out, plaintext, length, nonce.data(), shared.data()) != 0)
    throw std::invalid_argument("encryption failed");
  return length + box_overhead;
}

size_t box_open(uint8_t* out, size_t capacity, const uint8_t* box, size_t length,
                const box_nonce& nonce, const public_key_t& from, const secret_key_t& own) {
  check_open(capacity, length);
  if (crypto_box_open_easy(out, box, length, nonce.data(), from.data(), own.data()) != 0)
    throw std::invalid_argument("failed to decrypt packet");
  return length - box_overhead;
}

size_t box_open(uint8_t* out, size_t capacity, const uint8_t* box, size_t length,
                const box_nonce& nonce, const secret_key_t& shared) {
  check_open(capacity, length);
  if (crypto_box_open_easy_afternm(out, box, length, nonce.data(), shared.data()) != 0)
    throw std::invalid_argument("failed to decrypt packet");
  return length - box_overhead;
}

bool box_shared_key(secret_key_t& shared, const public_key_t& peer, const secret_key_t& own) {
  return crypto_box_beforenm(shared.data(), peer.data(), own.data()) == 0;
}

}  // namespace libcommunicator
