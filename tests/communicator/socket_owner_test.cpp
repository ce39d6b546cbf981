// Only the user who runs the communicator may use its loopback SIP socket: the owner of
// the sending socket comes from the kernel, per source port, cached while the port
// talks. The real check is tried with a socket opened under another user id.
#include "gateway/socket_owner.h"
#include "log_capture.h"
#include "platform/deployment.h"
#include "scripted_ua.h"

#include <boost/asio/ip/v6_only.hpp>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace {

using namespace scripted;
using libcommunicator::sender_owner_check;
using libcommunicator::udp_endpoint;
namespace fs = std::filesystem;

constexpr uint32_t stranger_uid = 65534;  // nobody

udp_endpoint loopback(uint16_t port) { return udp_endpoint(boost::asio::ip::address_v4::loopback(), port); }

TEST(SenderOwnerCheck, VerdictsAreCachedPerPortUntilItGoesQuiet) {
  log_capture log;
  uint64_t now = 1000 * libcommunicator::ticks_per_second;
  std::map<uint16_t, std::vector<uint32_t>> owners = {{5000, {1000}}, {5001, {1000, 2000}}, {5002, {}}};
  int lookups = 0;
  sender_owner_check check(1000, [&] { return now; }, [&](const udp_endpoint& sender) {
    ++lookups;
    return std::optional(owners[sender.port()]);
  });

  EXPECT_TRUE(check.allowed(loopback(5000)));
  EXPECT_TRUE(check.allowed(loopback(5000)));
  EXPECT_EQ(lookups, 1);
  // A port shared with a socket of another user is refused, and said once.
  EXPECT_FALSE(check.allowed(loopback(5001)));
  EXPECT_FALSE(check.allowed(loopback(5001)));
  EXPECT_EQ(log.count("dropping datagrams from 127.0.0.1:5001: the sending socket belongs to user 2000"), 1);
  // No socket sends from there: refused, and asked again next time.
  EXPECT_FALSE(check.allowed(loopback(5002)));
  EXPECT_FALSE(check.allowed(loopback(5002)));
  EXPECT_EQ(lookups, 4);

  // A port that keeps talking keeps its verdict; a quiet one is asked again.
  now += sender_owner_check::quiet_period - 1;
  EXPECT_TRUE(check.allowed(loopback(5000)));
  EXPECT_EQ(lookups, 4);
  now += sender_owner_check::quiet_period - 1;
  owners[5000] = {2000};  // the port changed hands while 5000 kept talking: still cached
  EXPECT_TRUE(check.allowed(loopback(5000)));
  EXPECT_EQ(check.cached_ports(), 1u);
  now += sender_owner_check::quiet_period;
  EXPECT_FALSE(check.allowed(loopback(5000)));
  EXPECT_EQ(lookups, 5);
}

TEST(SenderOwnerCheck, KernelNamesTheOwnerOfOurOwnSockets) {
  boost::asio::io_context io;
  udp::socket v4(io, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  const auto owners = libcommunicator::udp_socket_owners(loopback(v4.local_endpoint().port()));
  ASSERT_TRUE(owners) << "the kernel's socket diagnostics did not answer";
  EXPECT_EQ(*owners, std::vector<uint32_t>{::geteuid()});

  // A dual-stack socket sends to IPv4 loopback from a v4-mapped address.
  boost::system::error_code error;
  udp::socket v6(io);
  v6.open(udp::v6(), error);
  if (!error) {
    v6.set_option(boost::asio::ip::v6_only(false));
    v6.bind(udp::endpoint(boost::asio::ip::address_v6::any(), 0), error);
  }
  if (!error) {
    const auto dual = libcommunicator::udp_socket_owners(loopback(v6.local_endpoint().port()));
    ASSERT_TRUE(dual);
    EXPECT_EQ(*dual, std::vector<uint32_t>{::geteuid()});
  }
  v4.close();
  udp::socket gone(io, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  const uint16_t port = gone.local_endpoint().port();
  gone.close();
  EXPECT_EQ(libcommunicator::udp_socket_owners(loopback(port)), std::vector<uint32_t>{});
}

struct stranger_report {
  uint16_t port = 0;
  int answers = 0;
};

// In a child under another user id: a socket sends `request` twice to `target` and
// counts the answers that come within a second and a half. The child keeps its socket
// open until `while_open` has run in the parent, so the kernel still knows its owner
// however late the communicator looks.
stranger_report send_as_stranger(const std::string& request, uint16_t target,
                                 const std::function<void(const stranger_report&)>& while_open) {
  int report[2], hold[2];
  if (::pipe(report) != 0) return {};
  if (::pipe(hold) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    ::close(hold[1]);
    stranger_report r;
    if (::setgid(stranger_uid) != 0 || ::setuid(stranger_uid) != 0) ::_exit(3);
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof local;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0)
      ::_exit(4);
    r.port = ntohs(local.sin_port);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(target);
    for (int i = 0; i < 2; ++i)
      ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd p{fd, POLLIN, 0};
    char buffer[2000];
    while (::poll(&p, 1, 1500) == 1 && ::recv(fd, buffer, sizeof buffer, 0) > 0) ++r.answers;
    if (::write(report[1], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) ::_exit(5);
    char ignored;
    while (::read(hold[0], &ignored, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(report[1]);
  ::close(hold[0]);
  stranger_report r;
  if (child < 0 || ::read(report[0], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) r = {};
  ::close(report[0]);
  if (r.port != 0) while_open(r);
  ::close(hold[1]);
  int status = 0;
  if (child > 0) ::waitpid(child, &status, 0);
  return r;
}

TEST(SenderOwnerCheck, AnotherUsersSocketCannotRegister) {
  if (::geteuid() != 0) GTEST_SKIP() << "opening a socket under another user id needs root";
  auto d = tsy::default_deployment();
  d.routers = {{"127.0.0.1", 9}};
  tsy::set_deployment(d);
  log_capture log;
  const fs::path folder = fs::temp_directory_path() / ("tessary-owner-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  {
    node n(folder);
    n.start();
    const std::string request = register_request("alice", 40000);
    std::string dropped;
    const stranger_report stranger = send_as_stranger(request, n.comm.sip_port(), [&](const stranger_report& r) {
      dropped = "dropping datagrams from 127.0.0.1:" + std::to_string(r.port) +
                ": the sending socket belongs to user " + std::to_string(stranger_uid);
      log.wait_for(dropped, std::chrono::seconds(10));
    });
    ASSERT_NE(stranger.port, 0) << "the child could not send as user " << stranger_uid;
    EXPECT_EQ(stranger.answers, 0);
    EXPECT_EQ(log.count(dropped), 1);
    EXPECT_EQ(log.count("<=== [internal] 127.0.0.1:" + std::to_string(stranger.port)), 0);

    // Our own user agent is served as before.
    user_agent ua(n.comm.sip_port());
    ua.send(register_request("alice", ua.port()));
    EXPECT_FALSE(ua.wait_for("SIP/2.0 200 OK").empty());
  }
  fs::remove_all(folder);
  tsy::set_deployment(tsy::default_deployment());
}

}  // namespace
