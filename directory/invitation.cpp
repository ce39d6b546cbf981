/*
 * Builds and opens the three-layer invitation blob. The inner plaintext is boxed from the inviter,
 * and that box is boxed again under a fresh ephemeral key. Each layer is prefixed by the public
 * key it was sealed with. Opening peels the layers in reverse with the local secret key, rechecks
 * the keys repeated inside, and verifies any attached certificate against the authority key.
 * Plaintext layers live in wiped_bytes, so they are zeroed on every return path.
 */
#include "directory/invitation.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "platform/log.h"
#include "storage/sealing.h"

namespace libcommunicator {
namespace {

// Wipes a plaintext layer when it goes out of scope.
struct wiped_bytes {
  std::vector<uint8_t> bytes;
  ~wiped_bytes() { sodium_memzero(bytes.data(), bytes.size()); }
};

std::vector<uint8_t> key_then(const public_key_t& key, const std::vector<uint8_t>& rest) {
  std::vector<uint8_t> out(key.begin(), key.end());
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

public_key_t key_at(const std::vector<uint8_t>& bytes, size_t offset) {
  public_key_t key;
  std::memcpy(key.data(), bytes.data() + offset, key.size());
  return key;
}

}  // namespace

std::vector<uint8_t> build_invitation(const key_pair& inviter, const public_key_t& invitee,
                                      const std::vector<uint8_t>& certificate, const std::string& text) {
  wiped_bytes inner;
  inner.bytes.reserve(invitation_inner_min_size + certificate.size() + text.size());
  inner.bytes.insert(inner.bytes.end(), inviter.public_key.begin(), inviter.public_key.end());
  inner.bytes.insert(inner.bytes.end(), invitee.begin(), invitee.end());
  // The certificate length is stored big-endian in two bytes: 300 becomes 0x01 then 0x2C.
  inner.bytes.push_back(static_cast<uint8_t>(certificate.size() >> 8));
  inner.bytes.push_back(static_cast<uint8_t>(certificate.size()));
  inner.bytes.insert(inner.bytes.end(), certificate.begin(), certificate.end());
  inner.bytes.insert(inner.bytes.end(), text.begin(), text.end());

  wiped_bytes middle;
  // The inviter's key travels in clear ahead of the inner box because the recipient needs it to
  // open that box.
  middle.bytes = key_then(inviter.public_key, seal_for(invitee, inviter.secret_key, inner.bytes));
  const key_pair ephemeral = generate_key_pair();
  return key_then(ephemeral.public_key, seal_for(invitee, ephemeral.secret_key, middle.bytes));
}

std::optional<received_invitation> open_invitation(const std::vector<uint8_t>& blob, const key_pair& local,
                                                   const std::string& authority_key) {
  // A blob no longer than the ephemeral key has no box after it to open.
  if (blob.size() <= invitation_key_size) return std::nullopt;
  wiped_bytes middle;
  middle.bytes = open_from(key_at(blob, 0), local.secret_key,
                           std::vector<uint8_t>(blob.begin() + invitation_key_size, blob.end()));
  // The middle layer must hold at least the inviter key read next.
  if (middle.bytes.size() < invitation_key_size) return std::nullopt;
  const public_key_t inviter = key_at(middle.bytes, 0);
  wiped_bytes inner;
  inner.bytes = open_from(inviter, local.secret_key,
                          std::vector<uint8_t>(middle.bytes.begin() + invitation_key_size, middle.bytes.end()));
  if (inner.bytes.size() < invitation_inner_min_size) return std::nullopt;
  // The keys repeated inside must equal the key that sealed the inner box and our own key. This
  // refuses an inner box re-wrapped under a different middle sender or meant for another
  // recipient.
  if (key_at(inner.bytes, invitation_inner_inviter_offset) != inviter ||
      key_at(inner.bytes, invitation_inner_invitee_offset) != local.public_key)
    return std::nullopt;
  const size_t cert_length = (size_t{inner.bytes[invitation_inner_cert_length_offset]} << 8) |
                             inner.bytes[invitation_inner_cert_length_offset + 1];
  // A certificate length running past the layer would put the text outside it.
  if (invitation_inner_cert_offset + cert_length > inner.bytes.size()) return std::nullopt;
  received_invitation out;
  out.inviter_key = inviter;
  out.text.assign(inner.bytes.begin() + static_cast<ptrdiff_t>(invitation_inner_cert_offset + cert_length),
                  inner.bytes.end());
  // With no certificate the invitation is still returned, with an empty identity and authenticated
  // left false.
  if (cert_length == 0) return out;
  const auto cert = parse_certificate(inner.bytes.data() + invitation_inner_cert_offset, cert_length);
  // A certificate that is present but fails to parse, fails verification, or names a key other
  // than the sealing key rejects the whole invitation, not only its identity.
  if (!cert || !verify_certificate(*cert, std::vector<uint8_t>(authority_key.begin(), authority_key.end())) ||
      cert->public_key != inviter) {
    tsy::log("The invitor email/phone number could not be verified with the certificate");
    return std::nullopt;
  }
  out.identity = cert->id;
  out.authenticated = !out.identity.empty();
  return out;
}

}  // namespace libcommunicator
