// The communicator with a relay server and a TURN server on loopback, played by the test's
// own sockets: the relay set-up and its ping period, the ping reply, forwards from the
// relay and from elsewhere, and the TURN allocation request.
#include "communicator/communicator.h"
#include "communicator/communicator_host.h"
#include "log_capture.h"
#include "platform/deployment.h"
#include "storage/settings_file.h"
#include "transport/relay_messages.h"
#include "transport/stun_message.h"

#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

namespace {

using namespace std::chrono_literals;
using boost::asio::ip::udp;
using libcommunicator::communicator;
using libcommunicator::settings_file;
namespace fs = std::filesystem;

// A server played by the test: a loopback socket that waits for datagrams.
struct fake_server {
  // The io_context is never run; the socket only makes blocking-style calls. It is declared before
  // the socket because members are built in declaration order and the socket needs it.
  boost::asio::io_context io;
  // Port 0 lets the kernel pick a free loopback port; port() reports it so configure can write it
  // into the node's settings.
  udp::socket socket{io, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)};
  uint16_t port() const { return socket.local_endpoint().port(); }
  // Polls until the deadline and returns the first datagram's bytes with its sender, or nullopt if
  // none arrives in time (15 s by default).
  std::optional<std::pair<std::vector<uint8_t>, udp::endpoint>> receive(std::chrono::milliseconds timeout = 15s) {
    // Non-blocking, so receive_from returns at once with an error when nothing is queued instead
    // of holding the loop past its deadline.
    socket.non_blocking(true);
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      std::vector<uint8_t> buffer(2048);
      udp::endpoint from;
      boost::system::error_code error;
      const size_t n = socket.receive_from(boost::asio::buffer(buffer), from, 0, error);
      // Any error, would-block included, counts as "nothing yet" and is retried after 5 ms.
      if (!error) {
        buffer.resize(n);
        return std::make_pair(buffer, from);
      }
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }
};

// A random port from 30000 to 60000 inclusive, from a generator seeded afresh on each call.
uint16_t free_port() {
  std::mt19937 random(std::random_device{}());
  return static_cast<uint16_t>(std::uniform_int_distribution<int>(30000, 60000)(random));
}

// Each test calls configure, then start; the settings must be in the folder before the node is
// given it.
class Reachability : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = tsy::default_deployment();
    d.routers = {{"127.0.0.1", 10000}};
    tsy::set_deployment(d);
    // The folder name joins the process id and the test name, so tests and concurrent runs get
    // separate data folders.
    folder = fs::temp_directory_path() / ("tessary-reachability-" + std::to_string(::getpid()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears whatever an earlier run with the same pid and test name left behind.
    fs::remove_all(folder);
    fs::create_directories(folder);
  }
  void TearDown() override {
    // started is set only after host.start succeeded, so a test whose start failed skips the
    // shutdown sequence of node stop, a wait of up to 40 s for the host, then host stop.
    if (started) {
      node.stop();
      host.wait_for_exit(40s);
      host.stop();
    }
    fs::remove_all(folder);
  }
  // Writes the relay address and port, the ping period and, with with_turn, the TURN address and
  // port into the settings file in the test folder.
  void configure(int ping_period, bool with_turn) {
    settings_file settings(folder, 0);
    settings.set_str(settings_file::str_relay_host, "127.0.0.1");
    settings.set_int(settings_file::int_relay_port, relay.port());
    settings.set_int(settings_file::int_relay_ping_period, ping_period);
    if (with_turn) {
      settings.set_str(settings_file::str_turn_host, "127.0.0.1");
      settings.set_int(settings_file::int_turn_port, turn.port());
    }
  }
  // A failed ASSERT here returns only from start; the test body goes on, and its first receive
  // then waits out its timeout.
  void start() {
    node.set_data_dir(folder);
    node.set_sip_port(free_port());
    node.set_dht_port(free_port());
    ASSERT_TRUE(host.start(5s));
    started = true;
  }

  // Declared first, so it is destroyed last and its sink outlives the node and host.
  log_capture log;
  fs::path folder;
  fake_server relay, turn;
  communicator node;
  // Holds node by reference, so it is declared after node and destroyed before it.
  libcommunicator::communicator_host host{node};
  bool started = false;
};

// setting is the ping period written to the settings; expected is the period in seconds the log
// must report.
struct period_case {
  int setting;
  int expected;
};

class RelayPingPeriod : public Reachability, public ::testing::WithParamInterface<period_case> {};

TEST_P(RelayPingPeriod, ComesFromTheSettingsWhenPositive) {
  configure(GetParam().setting, false);
  start();
  const auto ping = relay.receive();
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->first.size(), libcommunicator::relay_ping_size);
  EXPECT_TRUE(log.wait_for("relay server ping period is " + std::to_string(GetParam().expected) + " seconds"));
}

// Setting 0 must give 300 seconds and setting 100 gives 100; the cases are named setting0 and
// setting100.
INSTANTIATE_TEST_SUITE_P(Cases, RelayPingPeriod, ::testing::Values(period_case{0, 300}, period_case{100, 100}),
                         [](const auto& info) { return "setting" + std::to_string(info.param.setting); });

TEST_F(Reachability, RelayRepliesAndForwardsAreTakenOnlyFromTheRelayServer) {
  configure(100, false);
  start();
  const auto ping = relay.receive();
  ASSERT_TRUE(ping);
  // The ping's source is the node's socket; every later datagram is sent there.
  const udp::endpoint node_at = ping->second;

  // The first datagram from outside puts the node online, which pings the relay again.
  fake_server stranger;
  stranger.socket.send_to(boost::asio::buffer("hello", 5), node_at);
  const auto second = relay.receive();
  ASSERT_TRUE(second);
  // The second ping is parsed for its transaction id, which the reply below echoes.
  const auto parsed = libcommunicator::parse_relay_message(second->first.data(), second->first.size());
  ASSERT_TRUE(parsed);

  // A reply from elsewhere is not taken; the server's own is.
  const auto reply = libcommunicator::build_relay_ping_reply(parsed->transaction_id, "abc", node_at);
  // The stranger's copy goes first and the relay's 100 ms later; the count of 1 below shows only
  // the relay's copy was taken.
  stranger.socket.send_to(boost::asio::buffer(reply), node_at);
  std::this_thread::sleep_for(100ms);
  relay.socket.send_to(boost::asio::buffer(reply), node_at);
  ASSERT_TRUE(log.wait_for("Token received from the relay server 616263, size: 3"));
  EXPECT_EQ(log.count("Token received from the relay server 616263, size: 3"), 1);

  // A forward from anywhere but the relay server is not unwrapped.
  const uint8_t packet[] = {'T', 'S', 'Y', 'H', 0, 0, 0, 0};
  const auto forward = libcommunicator::build_relay_forward("sender", packet, sizeof packet);
  stranger.socket.send_to(boost::asio::buffer(forward), node_at);
  relay.socket.send_to(boost::asio::buffer(forward), node_at);
  ASSERT_TRUE(log.wait_for("receiving packet from relay server at 127.0.0.1:" + std::to_string(relay.port())));
  // Gives the stranger's forward time to be logged if it had been unwrapped.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(log.count("receiving packet from relay server at 127.0.0.1:" + std::to_string(stranger.port())), 0);
  EXPECT_EQ(log.count("Token received from the relay server and inserted in the fat_ep 73656e646572, size: 6"), 1);
  // The usage statistics count the one packet that came through the relay, once.
  EXPECT_EQ(host.take_usage().relay_packets_received, 1u);
  // The first call returned the count and the second sees 0, so take_usage resets it.
  EXPECT_EQ(host.take_usage().relay_packets_received, 0u);
}

TEST_F(Reachability, TurnServerGetsTheAllocateRequest) {
  configure(100, true);
  start();
  const auto allocate = turn.receive();
  ASSERT_TRUE(allocate);
  // The request must be 56 bytes, parse as STUN with type 0x0003, and carry a valid fingerprint.
  ASSERT_EQ(allocate->first.size(), 56u);
  const auto message = libcommunicator::stun::parse(allocate->first.data(), allocate->first.size());
  ASSERT_TRUE(message);
  EXPECT_EQ(message->type, 0x0003);
  EXPECT_TRUE(libcommunicator::stun::fingerprint_matches(allocate->first.data(), allocate->first.size()));
  EXPECT_TRUE(log.wait_for("Turn server allocation request sent"));
}

}  // namespace
