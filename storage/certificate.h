// User certificates: the registration server's Ed25519 signature binding an identity's
// public key to one verified id ("email:..." or "phone:...").
//
// Serialized layout (also the signed object):
//   offset   0  size 64  Ed25519 signature over bytes 64..end
//   offset  64  size 32  certified X25519 public key
//   offset  96  size  8  issuer value, big-endian
//   offset 104  size  1  n, the id length
//   offset 105  size  n  the id
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "storage/keys.h"

namespace libcommunicator {

constexpr size_t certificate_signature_offset = 0;
constexpr size_t certificate_signature_size = 64;
constexpr size_t certificate_key_offset = 64;
constexpr size_t certificate_issuer_offset = 96;
constexpr size_t certificate_issuer_size = 8;
constexpr size_t certificate_id_length_offset = 104;
constexpr size_t certificate_id_offset = 105;
constexpr size_t certificate_min_size = certificate_id_offset;
constexpr size_t certificate_max_size = certificate_id_offset + 255;

using signature_t = std::array<uint8_t, certificate_signature_size>;
using authority_key_t = std::array<uint8_t, 32>;  // Ed25519 public key

struct certificate {
  signature_t signature{};
  public_key_t public_key{};
  uint64_t issuer = 0;
  std::string id;

  bool operator==(const certificate&) const = default;
};

// Needs at least 105 and at least 105 + n bytes; bytes beyond are ignored. The
// signature is not checked.
std::optional<certificate> parse_certificate(const uint8_t* bytes, size_t length);

// Writes the serialized form; returns its length, or -1 when it does not fit in
// `capacity` (or the id is longer than 255 bytes).
int serialize_certificate(const certificate& cert, uint8_t* buffer, size_t capacity);
// The serialized form; empty when the id is longer than 255 bytes.
std::vector<uint8_t> serialize_certificate(const certificate& cert);

// Checks only the signature, with the authority's Ed25519 public key.
bool verify_certificate(const certificate& cert, const authority_key_t& authority_key);
bool verify_certificate(const certificate& cert, const std::vector<uint8_t>& authority_key);

}  // namespace libcommunicator
