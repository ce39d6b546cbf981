/*
 * Builds the byte-exact signing input of mutable items and supplies the default SHA-1 and Ed25519
 * callbacks. SigningInput's result is the message that Ed25519Sign signs and Ed25519Verify checks,
 * and Sha1 turns Boost's digest into the 20-byte hash type.
 */
#include "dht/signing_input.h"

#include <boost/uuid/detail/sha1.hpp>

#include <string>

namespace libcommunicator {

std::vector<uint8_t> SigningInput(int64_t seq, std::span<const uint8_t> raw_value) {
  // Example: seq 7 and value "3:abc" give "3:seqi7e1:v3:abc"; a negative seq keeps the minus sign
  // that std::to_string writes.
  const std::string head = kSigningInputSeqPrefix + std::to_string(seq) + kSigningInputValuePrefix;
  std::vector<uint8_t> out(head.begin(), head.end());
  out.insert(out.end(), raw_value.begin(), raw_value.end());
  return out;
}

item_hash_t Sha1(std::span<const uint8_t> data) {
  boost::uuids::detail::sha1 sha;
  sha.process_bytes(data.data(), data.size());
  boost::uuids::detail::sha1::digest_type digest;
  sha.get_digest(digest);
  item_hash_t out{};
  // The digest type is either five 32-bit words or twenty bytes, depending on the Boost version.
  if constexpr (sizeof(digest[0]) == 4) {
    // Each 32-bit word is written most significant byte first, so word i fills bytes 4i to 4i+3 in
    // big-endian order.
    for (size_t i = 0; i < 5; ++i) {
      const uint32_t w = digest[i];
      out[4 * i] = uint8_t(w >> 24);
      out[4 * i + 1] = uint8_t(w >> 16);
      out[4 * i + 2] = uint8_t(w >> 8);
      out[4 * i + 3] = uint8_t(w);
    }
  } else {
    for (size_t i = 0; i < 20; ++i) out[i] = uint8_t(digest[i]);
  }
  return out;
}

bool Ed25519Verify(const item_sig_t& sig, std::span<const uint8_t> message, const item_key_t& key) {
  // libsodium returns 0 only for a signature that matches the message and key; any other result
  // becomes false.
  return crypto_sign_verify_detached(sig.data(), message.data(), message.size(), key.data()) == 0;
}

item_sig_t Ed25519Sign(std::span<const uint8_t> message, const item_secret_t& secret) {
  item_sig_t sig{};
  // secret.bytes holds libsodium's 64-byte secret form, and the null pointer skips the
  // signature-length output.
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret.bytes.data());
  return sig;
}

void Ed25519KeyPairFromSeed(std::span<const uint8_t, 32> seed, item_key_t& key, item_secret_t& secret) {
  crypto_sign_seed_keypair(key.data(), secret.bytes.data(), seed.data());
}

}  // namespace libcommunicator
