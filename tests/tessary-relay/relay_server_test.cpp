// The relay server's tables, and the tessary-relay program with two relay clients on
// loopback sockets.
#include "tools/tessary-relay/relay_server.h"
#include "transport/relay_client.h"
#include "transport/relay_messages.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <set>
#include <thread>

// Passed to posix_spawn so the relay program inherits this process's environment.
extern char** environ;

namespace {

using namespace libcommunicator;
using namespace std::chrono_literals;
using tessary_relay::relay_server;
using boost::asio::ip::make_address;
using udp = boost::asio::ip::udp;

// Documentation-range addresses serve as fake peers; handle never sends, it only returns the
// datagram and its destination.
const udp::endpoint alice(make_address("198.51.100.1"), 40000);
const udp::endpoint bob(make_address("198.51.100.2"), 40000);

// Pings with transaction id 7 from who at time now and checks that the reply goes back to who,
// echoes the id and carries who's address; returns the token, or an empty string when the server
// gave no answer.
std::string token_of(relay_server& server, const udp::endpoint& who, uint64_t now) {
  const auto ping = build_relay_ping(7);
  const auto answer = server.handle(ping.data(), ping.size(), who, now);
  if (!answer) return {};
  EXPECT_EQ(answer->to, who);
  const auto reply = parse_relay_message(answer->datagram.data(), answer->datagram.size());
  EXPECT_TRUE(reply && reply->kind == relay_kind::ping_reply);
  EXPECT_EQ(relay_transaction_id_value(reply->transaction_id), 7u);
  EXPECT_EQ(relay_address_from_compact(reply->address), who);
  return reply->token;
}

TEST(RelayServer, PingsGetAStableUnguessableTokenPerEndpoint) {
  relay_server server({});
  const std::string a = token_of(server, alice, 0), b = token_of(server, bob, 0);
  EXPECT_EQ(a.size(), tessary_relay::token_size);
  EXPECT_NE(a, b);
  // The same endpoint pinging again at time 10 gets the same token, and no third client appears.
  EXPECT_EQ(token_of(server, alice, 10), a);
  EXPECT_EQ(server.clients(), 2u);
}

TEST(RelayServer, ForwardReachesTheNamedClientWithTheSendersToken) {
  relay_server server({});
  const std::string a = token_of(server, alice, 0), b = token_of(server, bob, 0);
  const uint8_t packet[] = {'T', 'S', 'Y', 'H', 9};
  const auto forward = build_relay_forward(b, packet, sizeof packet);
  const auto out = server.handle(forward.data(), forward.size(), alice, 1);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->to, bob);
  // The receiver gets the packet with the sender's token in place of its own, so it knows whom to
  // answer.
  EXPECT_EQ(out->datagram, build_relay_forward(a, packet, sizeof packet));
  EXPECT_EQ(server.counters().forwarded, 1u);
}

struct refused_forward {
  const char* name;
  bool sender_known;
  bool token_known;
};

class RelayServerDrops : public ::testing::TestWithParam<refused_forward> {};

TEST_P(RelayServerDrops, ForwardsItCannotAttribute) {
  relay_server server({});
  const std::string b = token_of(server, bob, 0);
  if (GetParam().sender_known) token_of(server, alice, 0);
  const uint8_t packet[] = {1};
  // Sixteen 'g' characters stand in for a token the server never issued.
  const auto forward = build_relay_forward(GetParam().token_known ? b : std::string(16, 'g'), packet, 1);
  EXPECT_FALSE(server.handle(forward.data(), forward.size(), alice, 1));
  // Each refused case drops the datagram without an answer and counts one drop.
  EXPECT_EQ(server.counters().dropped, 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, RelayServerDrops,
                         ::testing::Values(refused_forward{"SenderNeverPinged", false, true},
                                           refused_forward{"UnknownToken", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RelayServer, TablesStayBounded) {
  // Designated initialisers set the table limit to 3 clients and the idle limit to 100 s.
  relay_server server({.max_clients = 3, .idle_seconds = 100});
  std::set<std::string> tokens;
  for (int i = 0; i < 5; ++i)
    tokens.insert(token_of(server, udp::endpoint(make_address("198.51.100.9"), static_cast<uint16_t>(1000 + i)), i));
  EXPECT_EQ(tokens.size(), 5u);
  EXPECT_EQ(server.clients(), 3u);
  EXPECT_EQ(server.counters().evicted, 2u);
  server.expire(104);  // the client of time 4 is the only one not idle past 100 s
  EXPECT_EQ(server.clients(), 1u);
}

TEST(RelayServer, GarbageAndBareQueriesAreDropped) {
  relay_server server({});
  // None of these inputs gets an answer or creates a client.
  for (const std::string text : {"", "xyz", "d1:q4:pinge", "d1:q5:helloe", "d1:q4:ping1:t7:1234567e", "le"}) {
    const auto bytes = std::vector<uint8_t>(text.begin(), text.end());
    EXPECT_FALSE(server.handle(bytes.data(), bytes.size(), alice, 0)) << text;
  }
  EXPECT_EQ(server.clients(), 0u);
}

// ---- the program ----

struct loop_socket final : socket_wrapper {
  explicit loop_socket(boost::asio::io_context& io) : socket(io, udp::endpoint(make_address("127.0.0.1"), 0)) {}
  size_t send_to(const udp_endpoint& to, const void* data, size_t length, boost::system::error_code& error) override {
    return socket.send_to(boost::asio::buffer(data, length), to, 0, error);
  }
  uint16_t local_port() const override { return socket.local_endpoint().port(); }
  // The next datagram within a second, as relay_client sees it.
  bool receive(relay_client& client, std::vector<uint8_t>& buffer, size_t& length, chat_endpoint& endpoint) {
    // Non-blocking, so receive_from returns an error instead of waiting; 100 tries 10 ms apart
    // give about a second.
    socket.non_blocking(true);
    for (int i = 0; i < 100; ++i) {
      udp::endpoint from;
      boost::system::error_code error;
      buffer.resize(2048);
      length = socket.receive_from(boost::asio::buffer(buffer), from, 0, error);
      // The datagram is handed to the client, whose result is returned and which fills endpoint.
      if (!error) return client.incoming(from, buffer.data(), length, endpoint);
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  udp::socket socket;
};

TEST(TessaryRelay, CarriesPacketsBetweenTwoClients) {
  const std::string path = TSY_BINARY_DIR "/tools/tessary-relay/tessary-relay";
  // A fixed port; the server endpoint below uses the same number.
  const std::string port = "31477";
  std::vector<std::string> args = {path, "--bind", "127.0.0.1", "--port", port};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The program's stdout goes to /dev/null.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // There is no readiness signal, so the test sleeps to give the program time to bind.
  std::this_thread::sleep_for(300ms);

  boost::asio::io_context io;
  const udp::endpoint server(make_address("127.0.0.1"), 31477);
  loop_socket a_socket(io), b_socket(io);
  relay_client a(a_socket, server), b(b_socket, server);
  std::vector<uint8_t> buffer;
  size_t length = 0;
  chat_endpoint endpoint;
  // Each client pings first to learn its token and public endpoint.
  a.ping();
  b.ping();
  EXPECT_TRUE(a_socket.receive(a, buffer, length, endpoint));
  EXPECT_TRUE(b_socket.receive(b, buffer, length, endpoint));
  ASSERT_FALSE(a.token().empty());
  ASSERT_FALSE(b.token().empty());
  // On loopback the address the relay saw carries the socket's own local port.
  EXPECT_EQ(a.public_endpoint()->port(), a_socket.local_port());

  const uint8_t packet[] = {'T', 'S', 'Y', 'H', 1, 2, 3};
  a.send_via_relay(a_socket, packet, sizeof packet, b.token(), server);
  ASSERT_TRUE(b_socket.receive(b, buffer, length, endpoint));
  ASSERT_EQ(length, sizeof packet);
  EXPECT_TRUE(std::equal(packet, packet + sizeof packet, buffer.begin()));
  // The receiver learns the sender's token and answers with it below.
  EXPECT_EQ(endpoint.token, a.token());

  // The answer takes the same way back.
  b.send_via_relay(b_socket, packet, 4, endpoint.token, server);
  chat_endpoint back;
  ASSERT_TRUE(a_socket.receive(a, buffer, length, back));
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(back.token, b.token());

  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(TessaryRelay, HelpAndOneLineErrors) {
  const std::string path = TSY_BINARY_DIR "/tools/tessary-relay/tessary-relay";
  EXPECT_EQ(std::system((path + " --help >/dev/null").c_str()), 0);
  // 2>&1 captures the error text; port 0 must be refused with exit code 2 and exactly one line.
  FILE* out = ::popen((path + " --port 0 2>&1").c_str(), "r");
  ASSERT_TRUE(out);
  char line[512] = {};
  std::string text;
  while (std::fgets(line, sizeof line, out)) text += line;
  const int status = ::pclose(out);
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_EQ(text, "tessary-relay: bad value for --port: 0\n");
}

}  // namespace
