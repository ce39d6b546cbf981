// The TURN client against a real TURN server: Debian's coturn on loopback, without
// authentication and with long-term credentials. coturn drops requests whose
// FINGERPRINT is wrong, so every granted request also shows that ours verify.
#include "transport/stun_message.h"
#include "transport/turn_client.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

// posix_spawn is handed this environment so the server inherits the test's variables; the
// declaration is needed because the headers included here need not declare it.
extern char** environ;

namespace {

using namespace libcommunicator;
using namespace std::chrono_literals;
using boost::asio::ip::make_address;
using udp = boost::asio::ip::udp;
namespace fs = std::filesystem;

// Each test first checks that this path is executable and skips itself if not, so a machine
// without the server reports skipped tests rather than failures.
constexpr const char* turnserver = "/usr/bin/turnserver";

// Runs one TURN server process for the lifetime of the object: the constructor spawns it with its
// log, pid file and user database in a temporary folder, and the destructor stops it and deletes
// that folder, so each test starts from a fresh server with no state left by another.
class coturn {
 public:
  coturn(uint16_t port, const std::vector<std::string>& auth) {
    // The folder name carries both the process id and the port, so parallel test runs and the
    // several servers of one run never share a folder.
    folder_ = fs::temp_directory_path() / ("tessary-coturn-" + std::to_string(::getpid()) + "-" + std::to_string(port));
    fs::create_directories(folder_);
    std::vector<std::string> args = {turnserver,
                                     "-n",
                                     "--listening-ip=127.0.0.1",
                                     "--listening-port=" + std::to_string(port),
                                     "--relay-ip=127.0.0.1",
                                     "--min-port=" + std::to_string(port + 10),
                                     "--max-port=" + std::to_string(port + 60),
                                     "--allow-loopback-peers",
                                     "--no-tls",
                                     "--no-dtls",
                                     "--no-cli",
                                     "--fingerprint",
                                     "--simple-log",
                                     "--log-file=" + (folder_ / "turn.log").string(),
                                     "--pidfile=" + (folder_ / "turn.pid").string(),
                                     "--userdb=" + (folder_ / "turn.db").string()};
    // The authentication options come last, after the fixed ones, so each case only has to supply
    // what differs.
    args.insert(args.end(), auth.begin(), auth.end());
    std::vector<char*> argv;
    // argv points into the strings held by args, so args must stay alive until posix_spawn has
    // returned.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output and error go to /dev/null so the server's chatter stays out of the test
    // output; log() reads the log file instead.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // On a failed spawn the pid is reset to -1, so running() reports false and the destructor
    // signals nothing.
    if (posix_spawn(&pid_, turnserver, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // There is no readiness check, only this pause before the client sends. A server that starts
    // more slowly shows up as a failed allocation, with the log attached to the failure.
    std::this_thread::sleep_for(700ms);
  }
  // SIGTERM followed by waitpid reaps the child before the folder it writes into is removed.
  ~coturn() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    fs::remove_all(folder_);
  }
  bool running() const { return pid_ > 0; }
  // Gathers every file in the folder whose name starts with "turn" and ends in ".log", not just
  // the configured turn.log. rfind with position 0 is a prefix test.
  std::string log() const {
    std::stringstream text;
    for (const auto& entry : fs::directory_iterator(folder_))
      if (entry.path().filename().string().rfind("turn", 0) == 0 && entry.path().extension() == ".log")
        text << std::ifstream(entry.path()).rdbuf();
    return text.str();
  }

 private:
  fs::path folder_;
  pid_t pid_ = -1;
};

// A UDP socket on a loopback ephemeral port. It serves both as the socket_wrapper turn_client
// sends through and as a bare peer, and the test reads every reply itself through receive.
struct loop_socket final : socket_wrapper {
  explicit loop_socket(boost::asio::io_context& io) : socket(io, udp::endpoint(make_address("127.0.0.1"), 0)) {
    // Non-blocking, so an empty queue returns an error at once and receive can poll against its
    // own deadline.
    socket.non_blocking(true);
  }
  size_t send_to(const udp_endpoint& to, const void* data, size_t length, boost::system::error_code& error) override {
    return socket.send_to(boost::asio::buffer(data, length), to, 0, error);
  }
  uint16_t local_port() const override { return socket.local_endpoint().port(); }
  // Waits up to `timeout` for a datagram; its sender, or nullopt.
  std::optional<udp::endpoint> receive(std::vector<uint8_t>& buffer, size_t& length,
                                       std::chrono::milliseconds timeout = 2000ms) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      udp::endpoint from;
      boost::system::error_code error;
      buffer.resize(2048);
      // Any error, including the would-block of an empty queue, is treated as no datagram yet, and
      // the loop sleeps 5 ms and tries again until the deadline.
      length = socket.receive_from(boost::asio::buffer(buffer), from, 0, error);
      if (!error) return from;
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }
  udp::socket socket;
};

// Feeds the client what the server sends until `done` holds or time runs out.
template <typename Done>
bool pump(loop_socket& socket, turn_client& client, Done done, std::chrono::milliseconds timeout = 3000ms) {
  // Each receive waits at most 100 ms, so done is rechecked often and pump returns soon after it
  // holds. The final done() also counts a condition met by the last datagram just before time ran
  // out.
  const auto until = std::chrono::steady_clock::now() + timeout;
  std::vector<uint8_t> buffer;
  size_t length = 0;
  while (!done() && std::chrono::steady_clock::now() < until) {
    if (auto from = socket.receive(buffer, length, 100ms)) {
      chat_endpoint endpoint;
      // The chat_endpoint filled by incoming is thrown away; here only the client's own state
      // matters.
      client.incoming(*from, buffer.data(), length, endpoint);
    }
  }
  return done();
}

// One server configuration: name gives the test its name, auth holds the extra server options,
// credentials go to the client, and port keeps each case's server apart.
struct server_case {
  const char* name;
  std::vector<std::string> auth;
  turn_credentials credentials;
  uint16_t port;
};

// gtest calls this to print a parameter, so failures show the case name instead of a byte dump.
void PrintTo(const server_case& c, std::ostream* out) { *out << c.name; }

class CoturnJudges : public ::testing::TestWithParam<server_case> {
 protected:
  void SetUp() override {
    // GTEST_SKIP in SetUp skips the test body as well.
    if (::access(turnserver, X_OK) != 0) GTEST_SKIP() << "coturn is not installed";
  }
};

TEST_P(CoturnJudges, AllocationRefreshPermissionAndBothDirections) {
  const server_case& c = GetParam();
  coturn server(c.port, c.auth);
  ASSERT_TRUE(server.running());
  boost::asio::io_context io;
  loop_socket ours(io), peer(io);
  turn_client client(ours, udp::endpoint(make_address("127.0.0.1"), c.port), c.credentials);

  client.allocate();
  // With long-term credentials the server challenges the first request, so this pump has to carry
  // the client through its authenticated retry. On failure the server log is printed.
  ASSERT_TRUE(pump(ours, client, [&] { return client.relayed_endpoint().has_value(); })) << server.log();
  const udp::endpoint relayed = *client.relayed_endpoint();
  EXPECT_EQ(relayed.address(), make_address("127.0.0.1"));
  // The granted lifetime must be at least 300 seconds.
  EXPECT_GE(client.lifetime(), 300u);

  client.refresh();
  // refreshes_granted counts granted refreshes, so waiting for exactly 1 means this refresh was
  // answered. After it, the lifetime must read 600.
  ASSERT_TRUE(pump(ours, client, [&] { return client.refreshes_granted() == 1; })) << server.log();
  EXPECT_EQ(client.lifetime(), 600u);

  // Our first packet toward the peer gives it a permission; its packets then reach us
  // through the allocation, and our answer goes back the same way.
  turn_routing_socket routed(ours, [&] { return &client; });
  boost::system::error_code error;
  const udp::endpoint peer_at(make_address("127.0.0.1"), peer.local_port());
  // The last bytes of the three payloads differ (1, then 2 3, then 4), so each can be told apart
  // on arrival.
  const uint8_t hello[] = {'T', 'S', 'Y', 'H', 1};
  routed.send_to(peer_at, hello, sizeof hello, error);
  std::vector<uint8_t> buffer;
  size_t length = 0;
  ASSERT_TRUE(peer.receive(buffer, length));  // the direct copy
  // The condition never holds, so pump runs the full 300 ms and the client consumes whatever the
  // server sends in that time.
  pump(ours, client, [] { return false; }, 300ms);  // the permission's answer

  const uint8_t request[] = {'T', 'S', 'Y', 'H', 2, 3};
  // The peer sends to the relayed address, so the datagram can reach us only through the
  // allocation.
  peer.socket.send_to(boost::asio::buffer(request), relayed);
  std::vector<uint8_t> inbound;
  size_t inbound_length = 0;
  chat_endpoint endpoint;
  bool got = false;
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (!got && std::chrono::steady_clock::now() < until) {
    auto from = ours.receive(inbound, inbound_length, 100ms);
    // got is set only when incoming accepts the datagram and leaves a nonzero length, so other
    // server messages are passed over. The checks below rely on incoming having rewritten inbound
    // and inbound_length to the unwrapped payload.
    if (from && client.incoming(*from, inbound.data(), inbound_length, endpoint) && inbound_length > 0) got = true;
  }
  ASSERT_TRUE(got) << server.log();
  ASSERT_EQ(inbound_length, sizeof request);
  EXPECT_TRUE(std::equal(request, request + sizeof request, inbound.begin()));
  // The TURN slot records the peer's own address, not the relayed one the packet arrived through.
  EXPECT_EQ(endpoint.slots[chat_endpoint::turn_slot], peer_at);

  const uint8_t answer[] = {'T', 'S', 'Y', 'H', 4};
  routed.send_to(peer_at, answer, sizeof answer, error);
  const auto from = peer.receive(buffer, length);
  ASSERT_TRUE(from);
  // The peer sees the answer coming from the relayed address, which shows it travelled through the
  // allocation.
  EXPECT_EQ(*from, relayed);
  ASSERT_EQ(length, sizeof answer);
  EXPECT_TRUE(std::equal(answer, answer + sizeof answer, buffer.begin()));
}

// The two cases run separate servers on ports 100 apart, and the lambda turns each case's name
// into its test name.
INSTANTIATE_TEST_SUITE_P(
    Servers, CoturnJudges,
    ::testing::Values(server_case{"WithoutAuthentication", {"--no-auth"}, {}, 34780},
                      server_case{"LongTermCredentials",
                                  {"--lt-cred-mech", "--user=alice:secret-word", "--realm=tessary.test"},
                                  {"alice", "secret-word"},
                                  34880}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CoturnRefuses, WrongPasswordLeavesNoAllocationAndNoRetryLoop) {
  if (::access(turnserver, X_OK) != 0) GTEST_SKIP() << "coturn is not installed";
  coturn server(34980, {"--lt-cred-mech", "--user=alice:secret-word", "--realm=tessary.test"});
  boost::asio::io_context io;
  loop_socket ours(io);
  // Same user and realm as the server, but a password the server does not hold.
  turn_client client(ours, udp::endpoint(make_address("127.0.0.1"), 34980), {"alice", "wrong"});
  client.allocate();
  int answers = 0;
  std::vector<uint8_t> buffer;
  size_t length = 0;
  // Listens for a fixed 1.5 s and counts every datagram, so any request sent again after the
  // refusal would push the count above two.
  const auto until = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < until) {
    if (auto from = ours.receive(buffer, length, 100ms)) {
      ++answers;
      chat_endpoint endpoint;
      client.incoming(*from, buffer.data(), length, endpoint);
    }
  }
  // A refused allocation must leave no relayed endpoint.
  EXPECT_FALSE(client.relayed_endpoint());
  EXPECT_EQ(answers, 2);  // the challenge, then the refusal of our one authenticated try
}

}  // namespace
