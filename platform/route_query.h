// Questions to the kernel's routing table over netlink (NETLINK_ROUTE); nothing is sent
// on any network.
//
// - local_address: the IPv4 address of the interface the machine would use to reach
//   4.4.4.4 (the route's preferred source, else the first IPv4 address of its output
//   interface). It is our "local" address in presence records and the internal client
//   of port mappings.
// - usable_route_exists: some unicast route of the main table leaves through an
//   interface that is up, running and not loopback (IPv6 link-local routes do not
//   count). This is what "connected" means to the network monitor.
#pragma once

#include <cstdint>
#include <optional>

namespace tsy {

constexpr uint32_t route_probe_address = 0x04040404;  // 4.4.4.4
constexpr int no_route_error = 2;

struct local_address_result {
  std::optional<uint32_t> address;  // IPv4, host byte order
  int error = 0;                    // no_route_error when there is no such interface
};

local_address_result local_address();

bool usable_route_exists();

}  // namespace tsy
