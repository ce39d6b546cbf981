// Mutable DHT items: the byte-exact signing input, Ed25519 signing and verification,
// and the SHA-1 used for targets and value hashes.
//
// Signing input = "3:seqi" + decimal seq + "e1:v" + the raw bencoded value. Every node
// that follows the same rule verifies our items and we verify theirs, so this layout
// must not change. target = SHA-1 of the 32-byte public key (no salt).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "dht/dht.h"
#include "dht/node_id.h"

namespace libcommunicator {

using item_hash_t = sha1_hash;               // target, value hash, cas
using item_key_t = std::array<uint8_t, 32>;  // Ed25519 public key ("k")
using item_sig_t = std::array<uint8_t, 64>;  // Ed25519 signature ("sig")

// Ed25519 secret key in libsodium's 64-byte form; zeroed before release.
using item_secret_t = DhtSecretKey;

// Node callbacks: SHA-1 over bytes; Ed25519 verify and sign over the signing input.
using Sha1Callback = std::function<item_hash_t(std::span<const uint8_t> data)>;
using VerifyCallback =
    std::function<bool(const item_sig_t& sig, std::span<const uint8_t> message, const item_key_t& key)>;
using SignCallback = std::function<item_sig_t(std::span<const uint8_t> message, const item_secret_t& secret)>;

inline constexpr char kSigningInputSeqPrefix[] = "3:seqi";  // then decimal seq
inline constexpr char kSigningInputValuePrefix[] = "e1:v";  // then the raw value

std::vector<uint8_t> SigningInput(int64_t seq, std::span<const uint8_t> raw_value);

// Default callbacks: boost's SHA-1 and libsodium's Ed25519.
item_hash_t Sha1(std::span<const uint8_t> data);
bool Ed25519Verify(const item_sig_t& sig, std::span<const uint8_t> message, const item_key_t& key);
item_sig_t Ed25519Sign(std::span<const uint8_t> message, const item_secret_t& secret);

// Key pair from a 32-byte seed (crypto_sign_seed_keypair).
void Ed25519KeyPairFromSeed(std::span<const uint8_t, 32> seed, item_key_t& key, item_secret_t& secret);

}  // namespace libcommunicator
