/*
 * Implements id arithmetic: XOR closeness, bit access with bit 0 in the last byte, CRC-32C through
 * Boost, and id generation from a random source and an optional external address.
 */
#include "dht/node_id.h"

#include <sodium.h>

#include <boost/crc.hpp>

namespace libcommunicator {

// Compares XOR distances starting from the most significant byte, and the first differing byte
// decides: distances 0x03.. and 0x05.. make a closer. Equal ids give false, a strict order usable
// for sorting.
bool CloserTo(const node_id_t& target, const node_id_t& a, const node_id_t& b) {
  for (size_t i = 0; i < target.size(); ++i) {
    const uint8_t da = a[i] ^ target[i];
    const uint8_t db = b[i] ^ target[i];
    if (da != db) return da < db;
  }
  return false;
}

node_id_t XorDistance(const node_id_t& a, const node_id_t& b) {
  node_id_t d;
  for (size_t i = 0; i < d.size(); ++i) d[i] = a[i] ^ b[i];
  return d;
}

// Bit 0 is the low bit of byte 19, and bit 159 is the high bit of byte 0.
bool IdBit(const node_id_t& id, int n) { return (id[19 - n / 8] >> (n % 8)) & 1; }

void SetIdBit(node_id_t& id, int n, bool value) {
  const uint8_t mask = uint8_t(1u << (n % 8));
  if (value)
    id[19 - n / 8] |= mask;
  else
    id[19 - n / 8] &= uint8_t(~mask);
}

uint32_t Crc32c(const uint8_t* data, size_t length) {
  boost::crc_optimal<32, 0x1EDC6F41, 0xFFFFFFFF, 0xFFFFFFFF, true, true> crc;
  crc.process_bytes(data, length);
  return crc.checksum();
}

node_id_t MakeNodeId(const random_source& random, const std::optional<SockAddr>& external) {
  node_id_t id{};
  if (!external) {
    for (auto& b : id) b = uint8_t(random_u32(random));
    return id;
  }
  static constexpr uint8_t kMaskV4[4] = {0x03, 0x0F, 0x3F, 0xFF};
  static constexpr uint8_t kMaskV6[8] = {0x01, 0x03, 0x07, 0x0F, 0x1F, 0x3F, 0x7F, 0xFF};
  uint8_t masked[8];
  size_t n;
  if (external->IsV4()) {
    n = 4;
    for (size_t i = 0; i < n; ++i) masked[i] = external->bytes[12 + i] & kMaskV4[i];
  } else {
    n = 8;
    for (size_t i = 0; i < n; ++i) masked[i] = external->bytes[i] & kMaskV6[i];
  }
  const uint32_t r = random_u32(random);
  // The same r supplies id[19], so the low three bits of id[19] equal the three bits mixed into
  // the CRC input.
  masked[0] |= uint8_t((r & 7) << 5);
  const uint32_t crc = Crc32c(masked, n);
  id[0] = uint8_t(crc >> 24);
  id[1] = uint8_t(crc >> 16);
  // Only the top 21 CRC bits survive intact: id[0], id[1] and the upper five bits of id[2].
  id[2] = uint8_t((crc >> 8) ^ (random_u32(random) & 7));
  for (size_t i = 3; i < 19; ++i) id[i] = uint8_t(random_u32(random));
  id[19] = uint8_t(r);
  return id;
}

std::string IdToHex(const node_id_t& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : id) {
    s += kHex[b >> 4];
    s += kHex[b & 15];
  }
  return s;
}

}  // namespace libcommunicator
