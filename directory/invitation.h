// The invitation blob: three layers, from the outside in.
//
//   outer   ephemeral public key (32) | nonce (24) | box of the middle layer from the
//           ephemeral secret to the invitee
//   middle  inviter's public key (32) | nonce (24) | box of the inner layer from the
//           inviter's secret to the invitee
//   inner   inviter's public key (32) | invitee's public key (32) |
//           certificate length (2, big-endian, 0 for none) | the inviter's serialized
//           certificate | invitation text (the rest)
//
// The ephemeral pair is fresh per invitation; secrets and plaintext layers are wiped
// after use. Opening checks both boxes, the keys repeated inside, and an attached
// certificate's signature and key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "storage/certificate.h"
#include "storage/keys.h"

namespace libcommunicator {

constexpr size_t invitation_key_size = 32;
constexpr size_t invitation_inner_inviter_offset = 0;
constexpr size_t invitation_inner_invitee_offset = 32;
constexpr size_t invitation_inner_cert_length_offset = 64;
constexpr size_t invitation_inner_cert_offset = 66;
constexpr size_t invitation_inner_min_size = invitation_inner_cert_offset;

struct received_invitation {
  std::string identity;  // the inviter's certified id; empty when none was attached
  public_key_t inviter_key{};
  std::string text;
  bool authenticated = false;  // identity is not empty: the certificate verified
};

// `certificate`: the inviter's serialized certificate, or empty for none.
std::vector<uint8_t> build_invitation(const key_pair& inviter, const public_key_t& invitee,
                                      const std::vector<uint8_t>& certificate, const std::string& text);

// Opens a blob addressed to `local`; nothing when any check fails.
std::optional<received_invitation> open_invitation(const std::vector<uint8_t>& blob, const key_pair& local,
                                                   const std::string& authority_key);

}  // namespace libcommunicator
