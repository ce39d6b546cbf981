/*
 * Implements the box operations on libsodium's easy forms. The seal functions check sizes and then
 * throw on any failure; the rejection forms of open check sizes and authentication and report the
 * result instead. The throwing open forms call those rejection forms and pass the result to
 * throw_if_rejected, so both kinds reject the same inputs.
 */
#include "transport/packet_box.h"

#include <sodium.h>

#include <stdexcept>

namespace libcommunicator {
namespace {

void check_seal(size_t capacity, size_t length) {
  if (length > box_max_plaintext) throw std::length_error("packet too big");
  // Sealing writes length + 16 bytes, yet 32 spare bytes are required: a 100-byte plaintext needs
  // capacity 132.
  if (capacity < length + 32) throw std::length_error("destination buffer too short");
}

rejection check_open(size_t capacity, size_t length) {
  // The checks run in this order, so a 10-byte input with no room reports
  // encrypted_packet_too_small rather than the buffer size.
  if (length > box_max_input) return rejection::packet_too_big;
  if (length < box_overhead) return rejection::encrypted_packet_too_small;
  // This is the input size plus 16, which is the plaintext size plus 32 and matches the seal rule.
  if (capacity < length + 16) return rejection::destination_buffer_too_short;
  return rejection::none;
}

}  // namespace

size_t box_seal(uint8_t* out, size_t capacity, const uint8_t* plaintext, size_t length, const box_nonce& nonce,
                const public_key_t& to, const secret_key_t& from) {
  check_seal(capacity, length);
  if (crypto_box_easy(out, plaintext, length, nonce.data(), to.data(), from.data()) != 0)
    throw std::invalid_argument("encryption failed");
  return length + box_overhead;
}

size_t box_seal(uint8_t* out, size_t capacity, const uint8_t* plaintext, size_t length, const box_nonce& nonce,
                const secret_key_t& shared) {
  check_seal(capacity, length);
  if (crypto_box_easy_afternm(out, plaintext, length, nonce.data(), shared.data()) != 0)
    throw std::invalid_argument("encryption failed");
  return length + box_overhead;
}

rejection box_open(uint8_t* out, size_t capacity, const uint8_t* box, size_t length, const box_nonce& nonce,
                   const public_key_t& from, const secret_key_t& own, size_t& opened) {
  if (const rejection why = check_open(capacity, length); why != rejection::none) return why;
  // A nonzero result covers a wrong key, a wrong nonce and altered bytes alike; each of them gives
  // decrypt_failed.
  if (crypto_box_open_easy(out, box, length, nonce.data(), from.data(), own.data()) != 0)
    return rejection::decrypt_failed;
  // `opened` is set only after authentication; a rejected open leaves it as the caller had it.
  opened = length - box_overhead;
  return rejection::none;
}

rejection box_open(uint8_t* out, size_t capacity, const uint8_t* box, size_t length, const box_nonce& nonce,
                   const secret_key_t& shared, size_t& opened) {
  if (const rejection why = check_open(capacity, length); why != rejection::none) return why;
  if (crypto_box_open_easy_afternm(out, box, length, nonce.data(), shared.data()) != 0)
    return rejection::decrypt_failed;
  opened = length - box_overhead;
  return rejection::none;
}

size_t box_open(uint8_t* out, size_t capacity, const uint8_t* box, size_t length, const box_nonce& nonce,
                const public_key_t& from, const secret_key_t& own) {
  size_t opened = 0;
  throw_if_rejected(box_open(out, capacity, box, length, nonce, from, own, opened));
  return opened;
}

size_t box_open(uint8_t* out, size_t capacity, const uint8_t* box, size_t length, const box_nonce& nonce,
                const secret_key_t& shared) {
  size_t opened = 0;
  throw_if_rejected(box_open(out, capacity, box, length, nonce, shared, opened));
  return opened;
}

bool box_shared_key(secret_key_t& shared, const public_key_t& peer, const secret_key_t& own) {
  // libsodium's nonzero result becomes false; the key is meant for the afternm forms above.
  return crypto_box_beforenm(shared.data(), peer.data(), own.data()) == 0;
}

}  // namespace libcommunicator
