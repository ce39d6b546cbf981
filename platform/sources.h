// The two inputs protocol code takes from outside: "now" as monotonic 100 ns ticks and
// a source of random bytes. Production uses the steady clock and libsodium's CSPRNG;
// tests pass a fake clock and fixed bytes.
#pragma once

#include <sodium.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace libcommunicator {

using monotonic_clock = std::function<uint64_t()>;
using random_source = std::function<void(uint8_t* out, size_t size)>;

constexpr uint64_t ticks_per_second = 10'000'000;

inline uint64_t steady_ticks() {
  using ticks = std::chrono::duration<uint64_t, std::ratio<1, ticks_per_second>>;
  return std::chrono::duration_cast<ticks>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

inline void system_random(uint8_t* out, size_t size) { randombytes_buf(out, size); }

}  // namespace libcommunicator
