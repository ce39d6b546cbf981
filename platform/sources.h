// The inputs protocol code takes from outside, defined once for every folder: "now" as
// monotonic 100 ns ticks (timers, expiries, retransmissions), "now" as wall-clock seconds
// since 1970 (stored data, DHT items and telemetry only), and a source of random bytes.
// Production uses the steady clock, the system clock and libsodium's CSPRNG; tests pass
// fake clocks and fixed bytes.
#pragma once

#include <sodium.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

namespace libcommunicator {

using monotonic_clock = std::function<uint64_t()>;
using wall_clock = std::function<int64_t()>;
using random_source = std::function<void(uint8_t* out, size_t size)>;

constexpr uint64_t ticks_per_second = 10'000'000;

inline uint64_t steady_ticks() {
  using ticks = std::chrono::duration<uint64_t, std::ratio<1, ticks_per_second>>;
  return std::chrono::duration_cast<ticks>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

inline int64_t system_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

inline void system_random(uint8_t* out, size_t size) { randombytes_buf(out, size); }

// Four bytes of the source as a number, the first byte lowest.
inline uint32_t random_u32(const random_source& random) {
  uint8_t b[4];
  random(b, sizeof b);
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// A number in [0, bound), without modulo bias; bound > 0.
inline uint32_t random_below(const random_source& random, uint32_t bound) {
  const uint32_t limit = UINT32_MAX - (UINT32_MAX % bound + 1) % bound;  // largest multiple of bound, less one
  for (;;) {
    const uint32_t value = random_u32(random);
    if (value <= limit) return value % bound;
  }
}

// A byte source that replays 32-bit numbers, four bytes each, the first byte lowest (so
// that random_u32 gives the numbers back); for repeatable runs in tests and simulations.
inline random_source random_from_numbers(std::function<uint32_t()> next) {
  return [next = std::move(next)](uint8_t* out, size_t size) {
    for (size_t at = 0; at < size; at += 4) {
      const uint32_t value = next();
      for (size_t b = 0; b < 4 && at + b < size; ++b) out[at + b] = uint8_t(value >> (8 * b));
    }
  };
}

}  // namespace libcommunicator
