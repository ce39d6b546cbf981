/*
 * Listens for netlink link, address and route notifications on a background thread and calls a
 * handler with the machine's connected state after each batch. start() opens and binds the socket
 * and a wake pipe before the thread exists. stop() writes to the pipe to end listen(), joins the
 * thread, then closes every descriptor.
 */
#include "platform/network_monitor.h"

#include "platform/route_query.h"

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace tsy {

network_monitor::network_monitor() = default;

network_monitor::~network_monitor() { stop(); }

bool network_monitor::machine_connected() { return usable_route_exists(); }

bool network_monitor::start(change_handler handler) {
  // A second start() while the thread runs keeps the first handler and returns true.
  if (thread_.joinable()) return true;
  socket_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (socket_ < 0) return false;
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  // Group membership is set at bind time, so the kernel multicasts these events without any
  // request.
  if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::pipe(wake_pipe_) != 0) {
    ::close(socket_);
    socket_ = -1;
    return false;
  }
  handler_ = std::move(handler);
  thread_ = std::thread([this] { listen(); });
  return true;
}

void network_monitor::stop() {
  if (thread_.joinable()) {
    const char byte = 0;
    [[maybe_unused]] auto written = ::write(wake_pipe_[1], &byte, 1);
    thread_.join();
  }
  // Closing only after the join keeps listen() from polling a closed descriptor. Each fd is reset
  // to -1, so repeated stop() calls, the destructor's included, do nothing.
  for (int* fd : {&socket_, &wake_pipe_[0], &wake_pipe_[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void network_monitor::listen() {
  char buffer[8192];
  for (;;) {
    pollfd fds[2] = {{socket_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // The wake pipe is checked before the socket, so stop() wins over pending netlink data.
    if (fds[1].revents) return;
    const ssize_t length = ::recv(socket_, buffer, sizeof buffer, 0);
    if (length <= 0) continue;
    bool relevant = false;
    int remaining = static_cast<int>(length);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, remaining);
         header = NLMSG_NEXT(header, remaining)) {
      const auto type = header->nlmsg_type;
      // One datagram may carry many messages; any relevant one among them gives a single handler
      // call.
      relevant |= type == RTM_NEWLINK || type == RTM_DELLINK || type == RTM_NEWADDR || type == RTM_DELADDR ||
                  type == RTM_NEWROUTE || type == RTM_DELROUTE;
    }
    // The connected flag comes from a fresh route query, not from the message contents.
    if (relevant && handler_) handler_(machine_connected());
  }
}

}  // namespace tsy
