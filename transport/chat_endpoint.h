// Where a device can be reached: four UDP slots (0 local network, 1 public, 2 TURN
// allocation, 3 relay server), the device's relay token and one candidate flag bit per
// slot. Also the destination choice and the source check that every connection uses.
#pragma once

#include "platform/socket_wrapper.h"

#include <array>
#include <cstdint>
#include <string>

namespace libcommunicator {

struct chat_endpoint {
  static constexpr int slot_count = 4;
  static constexpr int local_slot = 0;
  static constexpr int public_slot = 1;
  static constexpr int turn_slot = 2;
  static constexpr int relay_slot = 3;

  std::array<udp_endpoint, slot_count> slots{};  // default: IPv4 0.0.0.0 port 0
  std::string token;                             // relay token (bytes)
  uint8_t flags = 0;                             // bit i: slot i is still a candidate

  // IPv6, or IPv4 other than 0.0.0.0.
  bool is_set(int slot) const;
  // Set, and for the relay slot also a non-empty token.
  bool usable(int slot) const;
  bool operator==(const chat_endpoint&) const = default;
};

// 0.0.0.0 port 0.
bool is_empty_ipv4(const udp_endpoint& endpoint);

// Private, loopback and link-local IPv4 ranges; IPv6 ::1, fe80::/10 and link-local multicast.
bool is_local_address(const boost::asio::ip::address& address);
bool is_local_address(const udp_endpoint& endpoint);

// The endpoint of a datagram that arrived directly: the sender in slot 0 with flag 1 when
// it is a local address, else in slot 1 with flag 2.
chat_endpoint direct_source_endpoint(const udp_endpoint& sender);

struct destination {
  udp_endpoint address;
  bool via_relay = false;  // slot 3: wrap for the relay server with the endpoint's token
};

// First flagged usable slot in the order 0..3, else the first usable one, else 0.0.0.0:0.
destination choose_destination(const chat_endpoint& endpoint);

// True when some slot of `record` that is not 0.0.0.0:0 equals (address and port) some slot
// of `source`. Slots are compared across: a peer publishes its interface address as "local"
// whatever its range, while a receiver files a sender by range alone, so the same address
// can sit in different slots on the two sides.
bool source_matches(const chat_endpoint& record, const chat_endpoint& source);

}  // namespace libcommunicator
