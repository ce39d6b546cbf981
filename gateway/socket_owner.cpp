/*
 * Decides whether a loopback datagram came from a socket owned by the running user.
 * udp_socket_owners asks the kernel's socket-diagnostics netlink interface to dump UDP sockets of
 * one or both families. It keeps the user ids of sockets bound to the sender's port whose bound
 * address could have produced the sender's address. sender_owner_check::allowed calls that lookup
 * through an injectable function and clock, and caches each verdict per source port. An entry is
 * dropped once its port has been silent for quiet_period ticks, and a lookup that fails or finds
 * no socket is refused without being cached.
 */
#include "gateway/socket_owner.h"

#include "platform/log.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>

namespace libcommunicator {
namespace {

// Owns one NETLINK_SOCK_DIAG socket for a single query; a failed socket() leaves fd_ negative,
// which callers must test before use.
class netlink_socket {
 public:
  netlink_socket() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {
    if (fd_ < 0) return;
    // The 200 ms receive timeout bounds each recv in collect_owners; when it expires recv returns
    // -1 and the lookup reports that the kernel cannot tell.
    const timeval timeout{0, 200'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~netlink_socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  netlink_socket(const netlink_socket&) = delete;
  netlink_socket& operator=(const netlink_socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// An IPv4 socket keeps its address in the first word only, so just that word is tested; for IPv6
// all four words must be zero.
bool is_any(const uint32_t (&address)[4], int family) {
  if (family == AF_INET) return address[0] == 0;
  return address[0] == 0 && address[1] == 0 && address[2] == 0 && address[3] == 0;
}

// Whether the socket, by the address it is bound to, may have sent from the IPv4 or
// IPv6 `sender` address.
bool covers(const inet_diag_msg& socket, const udp_endpoint& sender) {
  // A socket bound to the wildcard address can send from any local address, so it covers every
  // sender.
  if (is_any(socket.id.idiag_src, socket.idiag_family)) return true;
  const auto address = sender.address();
  if (socket.idiag_family == AF_INET) {
    if (!address.is_v4()) return false;
    const auto bytes = address.to_v4().to_bytes();
    return std::memcmp(socket.id.idiag_src, bytes.data(), 4) == 0;
  }
  std::array<uint8_t, 16> bytes{};
  if (address.is_v6()) {
    bytes = address.to_v6().to_bytes();
  } else {
    const auto v4 = address.to_v4().to_bytes();
    bytes[10] = bytes[11] = 0xff;  // v4-mapped, as a dual-stack socket sends
    std::memcpy(bytes.data() + 12, v4.data(), 4);
  }
  return std::memcmp(socket.id.idiag_src, bytes.data(), 16) == 0;
}

// Dumps the UDP sockets of one family and collects the owners of those that match.
bool collect_owners(int family, const udp_endpoint& sender, std::vector<uint32_t>& owners) {
  netlink_socket nl;
  if (nl.fd() < 0) return false;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // In a dump request the kernel answers with a series of messages, possibly spread over several
  // recv calls and ended by NLMSG_DONE.
  query.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  query.request.sdiag_family = static_cast<uint8_t>(family);
  query.request.sdiag_protocol = IPPROTO_UDP;
  query.request.idiag_states = ~0u;
  // The port is checked again on every reply below, so a reply for another port is never counted.
  query.request.id.idiag_sport = htons(sender.port());
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.fd(), &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) return false;
  alignas(nlmsghdr) char buffer[16384];
  // Keeps reading until NLMSG_DONE, which returns true; an NLMSG_ERROR, a timeout or a closed
  // socket returns false, and owners may then already hold entries from earlier batches.
  for (;;) {
    const ssize_t n = ::recv(nl.fd(), buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    int length = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, length); h = NLMSG_NEXT(h, length)) {
      if (h->nlmsg_type == NLMSG_DONE) return true;
      if (h->nlmsg_type == NLMSG_ERROR) return false;
      // A message too short to hold an inet_diag_msg is skipped rather than read past its end.
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (ntohs(socket->id.idiag_sport) == sender.port() && covers(*socket, sender))
        owners.push_back(socket->idiag_uid);
    }
  }
}

}  // namespace

std::optional<std::vector<uint32_t>> udp_socket_owners(const udp_endpoint& sender) {
  std::vector<uint32_t> owners;
  // An IPv6 sender can only come from an IPv6 socket, but an IPv4 sender may come from an IPv4
  // socket or a dual-stack IPv6 one, hence both dumps below.
  if (sender.address().is_v6()) {
    if (!collect_owners(AF_INET6, sender, owners)) return std::nullopt;
    return owners;
  }
  if (!collect_owners(AF_INET, sender, owners)) return std::nullopt;
  collect_owners(AF_INET6, sender, owners);  // dual-stack senders; a kernel without IPv6 has none
  return owners;
}

sender_owner_check::sender_owner_check(uint32_t own_uid, monotonic_clock clock, owner_lookup lookup)
    : own_uid_(own_uid), clock_(std::move(clock)), lookup_(std::move(lookup)) {}

void sender_owner_check::forget_quiet(uint64_t now) {
  for (auto at = verdicts_.begin(); at != verdicts_.end();)
    at = now - at->second.last_seen >= quiet_period ? verdicts_.erase(at) : std::next(at);
}

// Quiet entries are pruned first, so a port that has been silent for quiet_period is looked up
// afresh; a cached port refreshes last_seen and returns its stored verdict without asking the
// kernel.
bool sender_owner_check::allowed(const udp_endpoint& sender) {
  const uint64_t now = clock_();
  forget_quiet(now);
  if (auto at = verdicts_.find(sender.port()); at != verdicts_.end()) {
    at->second.last_seen = now;
    return at->second.allowed;
  }
  const std::string address = sender.address().to_string();
  const auto owners = lookup_(sender);
  if (!owners || owners->empty()) {
    // Not cached: the next datagram asks again.
    tsy::log("dropping datagram from %s:%d: %s", address.c_str(), sender.port(),
             owners ? "no socket sends from there" : "its owner cannot be told");
    return false;
  }
  // The sender is refused if any owner differs from own_uid_; stranger ends up as the last foreign
  // uid in the list and is used only for the log line.
  bool ours = true;
  uint32_t stranger = own_uid_;
  for (const uint32_t uid : *owners) {
    if (uid == own_uid_) continue;
    ours = false;
    stranger = uid;
  }
  if (!ours)
    tsy::log("dropping datagrams from %s:%d: the sending socket belongs to user %u", address.c_str(), sender.port(),
             stranger);
  // Verdicts are keyed by port alone, so a later datagram from the same port on another address
  // reuses this verdict while the entry lives.
  verdicts_[sender.port()] = {ours, now};
  return ours;
}

}  // namespace libcommunicator
