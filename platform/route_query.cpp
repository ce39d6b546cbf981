/*
 * Answers two questions from the kernel's routing table, opening a fresh netlink route socket for
 * each call and closing it at the end. local_address sends one RTM_GETROUTE for the probe host and
 * takes its answer from the first route in the reply. usable_route_exists dumps every route and
 * checks the output interface of each candidate. Both build their request in route_request, append
 * attributes with add_attribute and walk the replies with the netlink macros. Interface flags and
 * addresses come from getifaddrs through state_of. Nothing is kept between calls, and every
 * receive gives up after one second.
 */
#include "platform/route_query.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace tsy {
namespace {

// Bytes read by one receive. A dump can take several receives, and each one overwrites the same
// buffer.
constexpr size_t receive_buffer_size = 32768;
constexpr int reply_timeout_ms = 1000;

// A netlink route socket that closes itself.
class route_socket {
 public:
  // fd_ stays negative when socket() fails. open() reports that, and both callers return before
  // sending anything.
  route_socket() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {
    if (fd_ < 0) return;
    // 1000 ms splits into {1 s, 0 µs}; 1500 would give {1, 500000}. With this timeout set, a
    // kernel that never answers makes recv fail after a second instead of blocking, and both
    // callers read that as no answer.
    timeval timeout{reply_timeout_ms / 1000, (reply_timeout_ms % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~route_socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  route_socket(const route_socket&) = delete;
  route_socket& operator=(const route_socket&) = delete;

  bool open() const { return fd_ >= 0; }
  // The zeroed address has nl_pid 0, which is the kernel. The send counts as successful only when
  // the whole request went out in one call.
  bool send(const void* request, size_t length) const {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    return ::sendto(fd_, request, length, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
           static_cast<ssize_t>(length);
  }
  // Returns recv's result: the byte count, 0, or -1 on error or timeout. Callers treat anything
  // not positive as the end of the reply.
  ssize_t receive(std::vector<char>& buffer) const { return ::recv(fd_, buffer.data(), buffer.size(), 0); }

 private:
  int fd_;
};

// The request as the kernel reads it: the header, the route message, then room for the attributes
// that add_attribute appends. nlmsg_len counts only the bytes in use.
struct route_request {
  nlmsghdr header;
  rtmsg route;
  char attributes[64];
};

// Writes one attribute at the aligned end of the request and grows nlmsg_len to cover it. For the
// 4-byte RTA_DST, RTA_LENGTH(4) is 8, so nlmsg_len grows by 8 past its aligned end. All attributes
// must fit in the 64 bytes of route_request.
void add_attribute(route_request& request, unsigned short type, const void* data, size_t length) {
  auto* attribute =
      reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) + NLMSG_ALIGN(request.header.nlmsg_len));
  attribute->rta_type = type;
  attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(length));
  std::memcpy(RTA_DATA(attribute), data, length);
  request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_ALIGN(attribute->rta_len);
}

struct interface_state {
  bool usable = false;  // up, running, not loopback
  std::optional<uint32_t> ipv4;
};

// Finds the interface name from its index, then walks every getifaddrs entry with that name.
// usable follows the flags of the last matching entry, while ipv4 keeps the first IPv4 address
// found. An unknown index or a failed getifaddrs gives the defaults: not usable and no address.
interface_state state_of(int index) {
  interface_state out;
  char name[IF_NAMESIZE] = {};
  if (!if_indextoname(static_cast<unsigned>(index), name)) return out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (std::strcmp(entry->ifa_name, name) != 0) continue;
    const unsigned flags = entry->ifa_flags;
    out.usable = (flags & IFF_UP) && (flags & IFF_RUNNING) && !(flags & IFF_LOOPBACK);
    if (!out.ipv4 && entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET)
      out.ipv4 = ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr);
  }
  freeifaddrs(list);
  return out;
}

// Matches an IPv6 destination in fe80::/10, whose first byte is fe and whose second byte has its
// top two bits set to 10. A route with no destination attribute, such as a default route, never
// counts as link-local.
bool is_ipv6_link_local(const rtmsg& route, const rtattr* destination) {
  if (route.rtm_family != AF_INET6 || !destination || RTA_PAYLOAD(destination) < 2) return false;
  const auto* bytes = static_cast<const uint8_t*>(RTA_DATA(destination));
  return bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
}

}  // namespace

// Asks for the route to one host (rtm_dst_len 32) without NLM_F_DUMP, so the reply carries the
// single route the kernel would use. The first RTM_NEWROUTE decides the answer. A failed send or
// receive, or a reply with no RTM_NEWROUTE, keeps no_route_error.
local_address_result local_address() {
  local_address_result result;
  result.error = no_route_error;
  route_socket socket;
  if (!socket.open()) return result;
  route_request request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  request.header.nlmsg_type = RTM_GETROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = 1;
  request.route.rtm_family = AF_INET;
  request.route.rtm_dst_len = 32;
  // The kernel reads the destination in network byte order.
  const uint32_t probe = htonl(route_probe_address);
  add_attribute(request, RTA_DST, &probe, sizeof probe);
  if (!socket.send(&request, request.header.nlmsg_len)) return result;

  std::vector<char> buffer(receive_buffer_size);
  const ssize_t length = socket.receive(buffer);
  if (length <= 0) return result;
  // NLMSG_OK and NLMSG_NEXT count down an int of the bytes left in the buffer.
  int remaining = static_cast<int>(length);
  for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, remaining);
       header = NLMSG_NEXT(header, remaining)) {
    if (header->nlmsg_type != RTM_NEWROUTE) continue;
    auto* route = static_cast<rtmsg*>(NLMSG_DATA(header));
    int attributes_length = static_cast<int>(RTM_PAYLOAD(header));
    std::optional<uint32_t> source;
    int interface = 0;
    for (auto* attribute = RTM_RTA(route); RTA_OK(attribute, attributes_length);
         attribute = RTA_NEXT(attribute, attributes_length)) {
      if (attribute->rta_type == RTA_PREFSRC && RTA_PAYLOAD(attribute) == 4) {
        uint32_t address;
        std::memcpy(&address, RTA_DATA(attribute), 4);
        source = ntohl(address);
      } else if (attribute->rta_type == RTA_OIF && RTA_PAYLOAD(attribute) == 4) {
        std::memcpy(&interface, RTA_DATA(attribute), 4);
      }
    }
    // A route of another type, such as blackhole or unreachable, leaves the error in place even
    // when it names a source.
    if (route->rtm_type != RTN_UNICAST && route->rtm_type != RTN_LOCAL) return result;
    // Without a preferred source, the answer is the first IPv4 address of the output interface. If
    // that interface has none, the error stays.
    if (!source && interface != 0) source = state_of(interface).ipv4;
    if (source) {
      result.address = source;
      result.error = 0;
    }
    return result;
  }
  return result;
}

// Dumps the routes of every family (AF_UNSPEC with NLM_F_DUMP) and keeps receiving until
// NLMSG_DONE, NLMSG_ERROR, or a failed or timed-out receive. A route counts when all of these
// hold: it is in the main table, it is unicast, it has an RTA_OIF, it is not IPv6 link-local, and
// its interface is up, running and not loopback.
bool usable_route_exists() {
  route_socket socket;
  if (!socket.open()) return false;
  route_request request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  request.header.nlmsg_type = RTM_GETROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.route.rtm_family = AF_UNSPEC;
  if (!socket.send(&request, request.header.nlmsg_len)) return false;

  std::vector<char> buffer(receive_buffer_size);
  bool found = false;
  for (;;) {
    const ssize_t length = socket.receive(buffer);
    // A timeout or error in the middle of the dump returns what was found so far.
    if (length <= 0) return found;
    int remaining = static_cast<int>(length);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, remaining);
         header = NLMSG_NEXT(header, remaining)) {
      if (header->nlmsg_type == NLMSG_DONE || header->nlmsg_type == NLMSG_ERROR) return found;
      // Once a route has counted, the remaining routes are skipped, but the dump is still read
      // through to its end. This means found never turns back to false.
      if (header->nlmsg_type != RTM_NEWROUTE || found) continue;
      auto* route = static_cast<rtmsg*>(NLMSG_DATA(header));
      if (route->rtm_table != RT_TABLE_MAIN || route->rtm_type != RTN_UNICAST) continue;
      int attributes_length = static_cast<int>(RTM_PAYLOAD(header));
      int interface = 0;
      const rtattr* destination = nullptr;
      for (auto* attribute = RTM_RTA(route); RTA_OK(attribute, attributes_length);
           attribute = RTA_NEXT(attribute, attributes_length)) {
        if (attribute->rta_type == RTA_OIF && RTA_PAYLOAD(attribute) == 4)
          std::memcpy(&interface, RTA_DATA(attribute), 4);
        else if (attribute->rta_type == RTA_DST)
          destination = attribute;
      }
      // Routes without an RTA_OIF attribute are skipped here.
      if (interface == 0 || is_ipv6_link_local(*route, destination)) continue;
      found = state_of(interface).usable;
    }
  }
}

}  // namespace tsy
