// A DHT address: 16 address bytes (IPv4 held as IPv4-mapped IPv6) and a port.
// Compact wire forms: 4 (IPv4), 6 (IPv4 + port), 16 (IPv6), 18 (IPv6 + port) bytes,
// big-endian; any other length is not an address.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace libcommunicator {

struct SockAddr {
  std::array<uint8_t, 16> bytes{};
  uint16_t port = 0;

  static constexpr size_t kCompactV4 = 6;
  static constexpr size_t kCompactV6 = 18;

  static SockAddr FromV4(uint32_t host_order_ip, uint16_t port);
  // Parses a 4, 6, 16 or 18 byte compact form.
  static std::optional<SockAddr> FromCompact(const uint8_t* data, size_t length);

  bool IsV4() const;           // IPv4-mapped
  uint32_t V4() const;         // host order; meaningful only when IsV4()
  bool IsUnspecified() const;  // 0.0.0.0 or :: (port ignored)
  bool IsLocal() const;        // private, link-local and loopback ranges

  // Compact form with port: 6 bytes for IPv4, 18 for IPv6. Returns the length written.
  size_t WriteCompact(uint8_t* out) const;
  std::string ToString() const;  // "a.b.c.d:port" or "[v6]:port"

  bool operator==(const SockAddr&) const = default;
  auto operator<=>(const SockAddr&) const = default;
  bool SameAddress(const SockAddr& o) const { return bytes == o.bytes; }
};

}  // namespace libcommunicator
