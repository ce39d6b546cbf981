#include "communicator/communicator.h"
#include "communicator/communicator_host.h"
#include "log_capture.h"
#include "platform/deployment.h"

#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include <random>

namespace {

using namespace std::chrono_literals;
using boost::asio::ip::udp;
using libcommunicator::communicator;

// A run of free consecutive UDP ports on 0.0.0.0, held by sockets until released.
struct port_block {
  boost::asio::io_context io;
  std::vector<udp::socket> held;
  uint16_t base = 0;

  explicit port_block(int count) {
    std::mt19937 random(std::random_device{}());
    // Up to 100 random bases between 30000 and 60000 are tried; if every try fails, held stays
    // empty, which is why the tests assert it is not.
    for (int tries = 0; tries < 100 && held.empty(); ++tries) {
      base = static_cast<uint16_t>(std::uniform_int_distribution<int>(30000, 60000)(random));
      for (int i = 0; i < count; ++i) {
        udp::socket s(io, udp::v4());
        boost::system::error_code error;
        s.bind(udp::endpoint(boost::asio::ip::address_v4::any(), static_cast<uint16_t>(base + i)), error);
        // Any busy port drops the whole run, so held only ever holds a complete block of count
        // consecutive ports.
        if (error) {
          held.clear();
          break;
        }
        held.push_back(std::move(s));
      }
    }
  }
  void release_all() { held.clear(); }
  void release_last() { held.pop_back(); }
};

// Runs a communicator on its own thread, as the service object does.
struct running_node {
  communicator node;
  libcommunicator::communicator_host host{node};

  void start() { ASSERT_TRUE(host.start(5s)); }
  int finish() {
    // If the node has not exited within 10 seconds, stop ends it; a missing exit code becomes -1.
    host.wait_for_exit(10s);
    return host.stop().value_or(-1);
  }
};

class CommunicatorLifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = tsy::default_deployment();
    d.routers = {{"127.0.0.1", 10000}};
    tsy::set_deployment(d);
  }
  log_capture log;
};

TEST_F(CommunicatorLifecycle, BindsTheTenthPortWhenNineAreTaken) {
  // The single SIP port is found and then released so the communicator can bind it.
  port_block sip(1), taken(10);
  ASSERT_FALSE(taken.held.empty());
  taken.release_last();  // nine taken, the tenth free
  sip.release_all();
  running_node n;
  n.node.set_dht_port(taken.base);
  n.node.set_sip_port(sip.base);
  n.start();
  ASSERT_TRUE(log.wait_for("listening on port " + std::to_string(sip.base) + " locally"));
  // Example: with base 40000, ports 40000 to 40008 stay held and the node binds 40009 after one
  // first attempt and nine retries.
  EXPECT_EQ(n.node.dht_port(), taken.base + 9);
  EXPECT_EQ(log.count("attempting to bind the dht external port to " + std::to_string(taken.base)), 1);
  for (int i = 1; i <= 9; ++i)
    EXPECT_EQ(log.count("port busy; retrying with dht port " + std::to_string(taken.base + i)), 1) << i;
  n.node.stop();
  EXPECT_EQ(n.finish(), 0);
}

TEST_F(CommunicatorLifecycle, AllTenPortsTakenFailsAfterFulfillingThePromise) {
  port_block taken(10);
  ASSERT_FALSE(taken.held.empty());
  running_node n;
  n.node.set_dht_port(taken.base);
  // host.start must report success even though the bind fails afterwards; the failure shows only
  // as exit code 1.
  n.start();
  EXPECT_EQ(n.finish(), 1);
  const auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  // The failed bind on the tenth port, base+9, must be the very last log line.
  EXPECT_EQ(lines.back().rfind("Failed to bind DHT socket to port " + std::to_string(taken.base + 9) + ": (", 0), 0u)
      << lines.back();
}

TEST_F(CommunicatorLifecycle, SipPortInUseFulfilsThePromiseThenFails) {
  port_block sip(1);  // stays held on 0.0.0.0, so 127.0.0.1 cannot bind either
  ASSERT_FALSE(sip.held.empty());
  running_node n;
  n.node.set_sip_port(sip.base);
  n.start();
  EXPECT_EQ(n.finish(), 1);
  bool logged = false;
  for (const auto& line : log.lines())
    logged |= line.rfind("Failed to bind socket to port " + std::to_string(sip.base) + ": (", 0) == 0;
  EXPECT_TRUE(logged);
}

TEST_F(CommunicatorLifecycle, StopWithNothingSubscribedCompletesAtOnce) {
  port_block sip(1);
  sip.release_all();
  running_node n;
  n.node.set_sip_port(sip.base);
  n.start();
  ASSERT_TRUE(log.wait_for("listening on port " + std::to_string(sip.base) + " locally"));
  const auto asked = std::chrono::steady_clock::now();
  n.node.stop();
  EXPECT_EQ(n.finish(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);

  // The grace timer's cancellation runs its handler, which only notes the completed shutdown.
  const auto lines = log.lines();
  // A line that is missing gets index lines.size(), so the last check also proves that "waiting
  // for worker thread" was logged.
  const auto at = [&](const std::string& text) { return std::find(lines.begin(), lines.end(), text) - lines.begin(); };
  EXPECT_LT(at("initiating graceful shutdown"), at("shutdown complete. exiting"));
  EXPECT_LT(at("shutdown complete. exiting"), at("shutdown complete (already completed, ignoring)"));
  EXPECT_LT(at("shutdown complete (already completed, ignoring)"), at("waiting for worker thread"));
  EXPECT_LT(at("waiting for worker thread"), static_cast<long>(lines.size()));
  EXPECT_TRUE(n.node.shutdown_done());
}

TEST_F(CommunicatorLifecycle, FirstExternalDatagramReportsOnline) {
  // A datagram on the external socket turns the unknown connectivity to online.
  port_block sip(1);
  sip.release_all();
  running_node n;
  n.node.set_sip_port(sip.base);
  n.start();
  ASSERT_TRUE(log.wait_for("listening on port " + std::to_string(sip.base) + " locally"));
  boost::asio::io_context io;
  udp::socket s(io, udp::v4());
  const std::string hello = "hello";
  s.send_to(boost::asio::buffer(hello), udp::endpoint(boost::asio::ip::address_v4::loopback(), n.node.dht_port()));
  EXPECT_TRUE(log.wait_for("we are now online"));
  n.node.stop();
  EXPECT_EQ(n.finish(), 0);
}

TEST(Logger, StripsColourSequencesOnlyWhereTheyAreComplete) {
  struct { const char* in; const char* out; } cases[] = {
      {"\33[41mred\33[0m", "red"},
      {"a\33[1;32mb", "ab"},
      {"\33[", "\33["},
      {"\33[12x", "\33[12x"},
      {"plain", "plain"},
  };
  // A sequence that is complete up to its final m is removed; a bare ESC[, or one ending in any
  // other letter, is kept as written.
  for (const auto& c : cases) EXPECT_EQ(tsy::strip_colours(c.in), c.out) << c.in;
}

TEST(Logger, WritesTheSecondsPrefixAndCutsLongMessages) {
  std::vector<std::string> lines;
  tsy::set_log_sink([&](std::string_view line) { lines.emplace_back(line); });
  tsy::log("value %d", 42);
  tsy::log("%s", std::string(6000, 'x').c_str());
  tsy::set_log_sink(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  // The prefix takes 10 characters and is followed by a space and the message, so " value 42"
  // gives 19 characters in all.
  EXPECT_TRUE(lines[0].size() == 19 && lines[0].substr(0, 2) == "[ " && lines[0].substr(10) == " value 42") << lines[0];
  // The 6000-character message is cut to 4999 characters and follows the same 11-character prefix
  // and space.
  EXPECT_EQ(lines[1].size(), 11u + 4999u);
}

}  // namespace
