/*
 * Issues and checks write tokens keyed by two rotating secrets. Make uses only the current secret,
 * while Valid also accepts the previous one, so a token made before one Rotate still passes and
 * fails after two.
 */
#include "dht/write_tokens.h"

#include <sodium.h>

namespace libcommunicator {

WriteTokens::~WriteTokens() {
  sodium_memzero(current_.data(), sizeof current_);
  sodium_memzero(previous_.data(), sizeof previous_);
}

void WriteTokens::Rotate(const random_source& random) {
  previous_ = current_;
  current_ = {random_u32(random), random_u32(random)};
}

sha1_hash WriteTokens::Compute(const std::array<uint32_t, 2>& secret, const SockAddr& requester,
                               const DhtSha1Callback& sha1) {
  // The port is widened to a 32-bit word so that all four inputs take the same byte layout.
  const uint32_t words[4] = {secret[0], secret[1], requester.V4(), requester.port};
  uint8_t input[16];
  for (size_t w = 0; w < 4; ++w)
    for (size_t b = 0; b < 4; ++b) input[w * 4 + b] = uint8_t(words[w] >> (8 * b));
  sha1_hash h = sha1(input, sizeof input);
  // The stack copy holding the secret is wiped once it has been hashed.
  sodium_memzero(input, sizeof input);
  return h;
}

sha1_hash WriteTokens::Make(const SockAddr& requester, const DhtSha1Callback& sha1) const {
  return Compute(current_, requester, sha1);
}

bool WriteTokens::Valid(const uint8_t* token, size_t length, const SockAddr& requester,
                        const DhtSha1Callback& sha1) const {
  if (token == nullptr || length != kTokenSize) return false;
  for (const auto* secret : {&current_, &previous_}) {
    const sha1_hash expected = Compute(*secret, requester, sha1);
    // sodium_memcmp takes the same time whatever the bytes, so timing shows nothing about how much
    // of a token matched.
    if (sodium_memcmp(expected.data(), token, kTokenSize) == 0) return true;
  }
  return false;
}

}  // namespace libcommunicator
