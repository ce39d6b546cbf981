/*
 * Seals bytes for a peer with crypto_box, under a random nonce stored in front of the output.
 * Opening reads the nonce back, checks the authenticator and returns the plaintext. Both functions
 * return an empty vector on failure, so an empty result also stands for a failed seal.
 */
#include "storage/sealing.h"

#include <sodium.h>

namespace libcommunicator {

std::vector<uint8_t> seal_for(const public_key_t& peer_public, const secret_key_t& own_secret,
                              const std::vector<uint8_t>& plaintext) {
  std::vector<uint8_t> sealed(seal_overhead + plaintext.size());
  // Each seal draws a fresh 24-byte nonce. open_from reads it from the same first bytes.
  randombytes_buf(sealed.data(), seal_nonce_size);
  if (crypto_box_easy(sealed.data() + seal_nonce_size, plaintext.data(), plaintext.size(), sealed.data(),
                      peer_public.data(), own_secret.data()) != 0)
    return {};
  return sealed;
}

std::vector<uint8_t> open_from(const public_key_t& peer_public, const secret_key_t& own_secret,
                               const std::vector<uint8_t>& sealed) {
  // Exactly 40 bytes, which would be an empty plaintext, is refused as well.
  if (sealed.size() <= seal_overhead) return {};
  std::vector<uint8_t> plain(sealed.size() - seal_overhead);
  if (crypto_box_open_easy(plain.data(), sealed.data() + seal_nonce_size, sealed.size() - seal_nonce_size,
                           sealed.data(), peer_public.data(), own_secret.data()) != 0)
    return {};
  return plain;
}

}  // namespace libcommunicator
