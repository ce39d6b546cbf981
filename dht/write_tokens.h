// Write tokens: SHA-1 over 16 bytes (the secret's two words, the requester's IPv4
// address and its port as 32-bit numbers, each little-endian). Two 8-byte secrets,
// current and previous; Rotate makes the current one previous and draws a new one.
// A token is valid when it matches either secret. Secrets are wiped on release.
#pragma once

#include <array>
#include <cstdint>

#include "dht/dht.h"

namespace libcommunicator {

class WriteTokens {
 public:
  static constexpr size_t kTokenSize = 20;

  WriteTokens() = default;
  ~WriteTokens();
  WriteTokens(const WriteTokens&) = delete;
  WriteTokens& operator=(const WriteTokens&) = delete;

  void Rotate(const random_source& random);
  sha1_hash Make(const SockAddr& requester, const DhtSha1Callback& sha1) const;
  bool Valid(const uint8_t* token, size_t length, const SockAddr& requester, const DhtSha1Callback& sha1) const;

 private:
  static sha1_hash Compute(const std::array<uint32_t, 2>& secret, const SockAddr& requester,
                           const DhtSha1Callback& sha1);
  std::array<uint32_t, 2> current_{}, previous_{};
};

}  // namespace libcommunicator
