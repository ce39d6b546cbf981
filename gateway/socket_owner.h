// Loopback is shared by every account on the machine: a datagram on the loopback SIP
// socket is handled only when the socket that sent it belongs to the user who runs the
// communicator. The owner comes from the kernel's socket diagnostics (NETLINK_SOCK_DIAG,
// inet_diag for UDP); the verdict is kept per source port until the port has been quiet
// for a while, and a refused port is logged once.
//
// Contract: runs on the communicator's run thread; a lookup is one short netlink
// exchange with the kernel (bounded by a receive timeout). A sender whose socket cannot
// be found, or a kernel that cannot tell, is refused.
#pragma once

#include "platform/socket_wrapper.h"
#include "platform/sources.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace libcommunicator {

// The owners (user ids) of the UDP sockets bound to the sender's port that could have
// sent from its address; empty when there is none; nullopt when the kernel cannot tell.
std::optional<std::vector<uint32_t>> udp_socket_owners(const udp_endpoint& sender);

class sender_owner_check {
 public:
  using owner_lookup = std::function<std::optional<std::vector<uint32_t>>(const udp_endpoint&)>;
  static constexpr uint64_t quiet_period = 30 * ticks_per_second;

  sender_owner_check(uint32_t own_uid, monotonic_clock clock = steady_ticks, owner_lookup lookup = udp_socket_owners);

  // True when the datagram from `sender` may be handled.
  bool allowed(const udp_endpoint& sender);
  size_t cached_ports() const { return verdicts_.size(); }

 private:
  struct verdict {
    bool allowed = false;
    uint64_t last_seen = 0;
  };
  void forget_quiet(uint64_t now);

  uint32_t own_uid_;
  monotonic_clock clock_;
  owner_lookup lookup_;
  std::map<uint16_t, verdict> verdicts_;
};

}  // namespace libcommunicator
