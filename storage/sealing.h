// Public-key sealing between two identities (invitations, presence records):
// a 24-byte random nonce followed by crypto_box (XSalsa20-Poly1305 under the X25519
// shared key): the 16-byte authenticator, then the ciphertext.
#pragma once

#include <cstdint>
#include <vector>

#include "storage/keys.h"

namespace libcommunicator {

constexpr size_t seal_nonce_size = 24;
constexpr size_t seal_overhead = seal_nonce_size + 16;

// Output length = plaintext length + 40.
std::vector<uint8_t> seal_for(const public_key_t& peer_public, const secret_key_t& own_secret,
                              const std::vector<uint8_t>& plaintext);

// Empty unless `sealed` is longer than 40 bytes and authenticates.
std::vector<uint8_t> open_from(const public_key_t& peer_public, const secret_key_t& own_secret,
                               const std::vector<uint8_t>& sealed);

}  // namespace libcommunicator
