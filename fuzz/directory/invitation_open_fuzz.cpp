// Invitation blobs: the first byte picks whether the rest is a whole blob from the
// server, or an inner layer sealed properly so that the certificate length, the
// certificate and the text behind both boxes are what gets exercised.
#include <sodium.h>

#include <cstdint>
#include <vector>

#include "platform/crypto_init.h"
#include "directory/invitation.h"
#include "platform/log.h"
#include "storage/sealing.h"

using namespace libcommunicator;

namespace {

key_pair fixed_pair(uint8_t fill) {
  key_pair pair;
  pair.secret_key.bytes.fill(fill);
  crypto_scalarmult_base(pair.public_key.data(), pair.secret_key.data());
  return pair;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    tsy::set_log_sink([](std::string_view) {});
    tsy::init_crypto();
    return true;
  }();
  if (!ready || size == 0) return 0;
  static const key_pair invitee = fixed_pair(7);
  static const key_pair inviter = fixed_pair(9);
  static const std::string authority(32, '\x01');
  std::vector<uint8_t> rest(data + 1, data + size);
  if (data[0] & 1) {
    // The inner layer behind valid boxes; its keys put right so the parser goes on.
    std::vector<uint8_t> inner(inviter.public_key.begin(), inviter.public_key.end());
    inner.insert(inner.end(), invitee.public_key.begin(), invitee.public_key.end());
    inner.insert(inner.end(), rest.begin(), rest.end());
    std::vector<uint8_t> middle(inviter.public_key.begin(), inviter.public_key.end());
    const auto sealed = seal_for(invitee.public_key, inviter.secret_key, inner);
    middle.insert(middle.end(), sealed.begin(), sealed.end());
    const key_pair ephemeral = fixed_pair(3);
    std::vector<uint8_t> blob(ephemeral.public_key.begin(), ephemeral.public_key.end());
    const auto outer = seal_for(invitee.public_key, ephemeral.secret_key, middle);
    blob.insert(blob.end(), outer.begin(), outer.end());
    (void)open_invitation(blob, invitee, authority);
  } else {
    (void)open_invitation(rest, invitee, authority);
  }
  return 0;
}
