// Bloom filter over 20-byte SHA-1 digests, used to count distinct reporters and storing
// nodes. Bytes is the size of the bit array, Hashes the number of bit positions per
// digest. Position i is digest bytes 2i and 2i+1 read as a big-endian 16-bit number,
// modulo the number of bits, so Hashes may be at most 10.
// size() estimates how many distinct digests were entered from the count of set bits.
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace libcommunicator {

template <size_t Bytes, size_t Hashes>
class bloom_filter {
  static_assert(Bytes > 0 && Hashes > 0 && Hashes <= 10);

 public:
  using digest = std::array<uint8_t, 20>;
  static constexpr size_t bits = Bytes * 8;

  void set(const digest& d) {
    for (size_t i = 0; i < Hashes; ++i) {
      size_t p = position(d, i);
      bits_[p / 8] |= uint8_t(1u << (p % 8));
    }
  }

  bool find(const digest& d) const {
    for (size_t i = 0; i < Hashes; ++i) {
      size_t p = position(d, i);
      if ((bits_[p / 8] & (1u << (p % 8))) == 0) return false;
    }
    return true;
  }

  void clear() { bits_.fill(0); }

  // Estimated number of distinct digests entered since the last clear.
  double size() const {
    size_t set_bits = 0;
    for (uint8_t b : bits_) set_bits += size_t(std::popcount(b));
    if (set_bits == 0) return 0.0;
    const double m = double(bits);
    if (set_bits >= bits) return m;  // saturated: report the most we can tell apart
    return std::log(1.0 - double(set_bits) / m) / (double(Hashes) * std::log(1.0 - 1.0 / m));
  }

  const uint8_t* data() const { return bits_.data(); }
  static constexpr size_t byte_size() { return Bytes; }

 private:
  static size_t position(const digest& d, size_t i) { return ((size_t(d[2 * i]) << 8) | d[2 * i + 1]) % bits; }

  std::array<uint8_t, Bytes> bits_{};
};

// The filter of reporters and storing nodes: 512 bytes, 4 positions.
using dht_bloom_filter = bloom_filter<512, 4>;

}  // namespace libcommunicator
