/*
 * Converts DHT addresses between the 16-byte-plus-port form, the compact wire forms and text, and
 * classifies them. IPv4 is held under a fixed prefix, and IsV4, V4, IsUnspecified, IsLocal,
 * WriteCompact and ToString all branch on that one prefix test.
 */
#include "dht/sock_addr.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace libcommunicator {

namespace {
// The ten zero bytes and two 0xFF bytes of an IPv4-mapped IPv6 address; the IPv4 address fills the
// last four bytes.
constexpr std::array<uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
}

SockAddr SockAddr::FromV4(uint32_t ip, uint16_t port) {
  SockAddr a;
  std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), a.bytes.begin());
  a.bytes[12] = uint8_t(ip >> 24);
  a.bytes[13] = uint8_t(ip >> 16);
  a.bytes[14] = uint8_t(ip >> 8);
  a.bytes[15] = uint8_t(ip);
  a.port = port;
  return a;
}

std::optional<SockAddr> SockAddr::FromCompact(const uint8_t* d, size_t length) {
  SockAddr a;
  switch (length) {
    case 4:
    case 6:
      // The 4- and 6-byte forms share this parse; the port stays 0 unless the 6-byte form carries
      // it.
      a = FromV4(uint32_t(d[0]) << 24 | uint32_t(d[1]) << 16 | uint32_t(d[2]) << 8 | d[3], 0);
      if (length == 6) a.port = uint16_t(d[4] << 8 | d[5]);
      return a;
    case 16:
    case 18:
      std::memcpy(a.bytes.data(), d, 16);
      // A 16-byte form is copied as it is, so a mapped IPv4 address sent in 16 bytes is stored the
      // same as its 4-byte form.
      if (length == 18) a.port = uint16_t(d[16] << 8 | d[17]);
      return a;
    default: return std::nullopt;
  }
}

bool SockAddr::IsV4() const { return std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes.begin()); }

uint32_t SockAddr::V4() const {
  return uint32_t(bytes[12]) << 24 | uint32_t(bytes[13]) << 16 | uint32_t(bytes[14]) << 8 | bytes[15];
}

bool SockAddr::IsUnspecified() const {
  if (IsV4()) return V4() == 0;
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

bool SockAddr::IsLocal() const {
  if (IsV4()) {
    const uint32_t ip = V4();
    return (ip >> 24) == 10 || (ip >> 20) == (172u << 4 | 1) || (ip >> 16) == (192u << 8 | 168) ||
           (ip >> 16) == (169u << 8 | 254) || (ip >> 24) == 127;
  }
  std::array<uint8_t, 16> loopback{};
  loopback[15] = 1;
  if (bytes == loopback) return true;
  // The top two bits of the second byte pick fe80::/10 (binary 10) and fec0::/10 (binary 11).
  const bool fe80 = bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80;
  const bool fec0 = bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0xC0;
  return fe80 || fec0;
}

// out must have room for 18 bytes unless the address is IPv4; the port is written big-endian.
size_t SockAddr::WriteCompact(uint8_t* out) const {
  if (IsV4()) {
    std::memcpy(out, bytes.data() + 12, 4);
    out[4] = uint8_t(port >> 8);
    out[5] = uint8_t(port);
    return kCompactV4;
  }
  std::memcpy(out, bytes.data(), 16);
  out[16] = uint8_t(port >> 8);
  out[17] = uint8_t(port);
  return kCompactV6;
}

std::string SockAddr::ToString() const {
  // The 16 extra characters hold the brackets, the colon and up to five port digits.
  char text[INET6_ADDRSTRLEN + 16];
  char host[INET6_ADDRSTRLEN] = {};
  if (IsV4()) {
    inet_ntop(AF_INET, bytes.data() + 12, host, sizeof host);
    std::snprintf(text, sizeof text, "%s:%u", host, unsigned(port));
  } else {
    inet_ntop(AF_INET6, bytes.data(), host, sizeof host);
    std::snprintf(text, sizeof text, "[%s]:%u", host, unsigned(port));
  }
  return text;
}

}  // namespace libcommunicator
