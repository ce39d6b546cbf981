// Two installations, each in its own process and driven only through the service's
// interface, on a local DHT swarm: users sign in, follow each other, see each other come
// online through the shared presence record, exchange messages both ways with their
// delivery status, ping, and stop and start again. A message to a stopped contact is
// reported undelivered.
#include "api_peers.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

namespace service_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class TwoInstallations : public ApiPeers {
 protected:
  void SetUp() override {
    start_swarm("tessary-two-installations", swarm_size);
    if (HasFatalFailure()) return;
    deployment = root / "deployment.conf";
    std::ofstream(deployment) << "router = 127.0.0.1:" << base << "\n";
    alice = start_peer("a", deployment);
    bob = start_peer("b", deployment);
  }

  static constexpr int swarm_size = 8;
  fs::path deployment;
};

TEST_F(TwoInstallations, PresenceMessagesAndPingsThroughTheApi) {
  const std::string a = sign_in(*alice, "alice");
  const std::string b = sign_in(*bob, "bob");
  ASSERT_EQ(a.size(), 64u);
  ASSERT_EQ(b.size(), 64u);

  alice->send("subscribe alice " + b);
  bob->send("subscribe bob " + a);
  ASSERT_TRUE(alice->wait_for("presence " + b + " open", 90s)) << "alice never saw bob online";
  ASSERT_TRUE(bob->wait_for("presence " + a + " open", 90s)) << "bob never saw alice online";

  alice->send("send 1 " + b + " alice hello bob");
  EXPECT_EQ(alice->wait_for("status 1 ", 30s).value_or("none"), "status 1 0");
  auto received = bob->wait_for("received ", 30s);
  ASSERT_TRUE(received);
  EXPECT_EQ(field(*received, 1), a);
  // The communicator hands its user agent the To of its own user: the local name.
  EXPECT_EQ(field(*received, 2), "bob");
  EXPECT_EQ(field(*received, 3), "1");
  EXPECT_GT(std::stoul(field(*received, 4)), 1600000000ul);
  EXPECT_NE(received->find(" hello bob"), std::string::npos);

  bob->send("send 2 " + a + " bob gr\xC3\xBC\xC3\x9F dich, alice");
  EXPECT_EQ(bob->wait_for("status 2 ", 30s).value_or("none"), "status 2 0");
  auto back = alice->wait_for("received " + b, 30s);
  ASSERT_TRUE(back);
  EXPECT_NE(back->find("gr\xC3\xBC\xC3\x9F dich, alice"), std::string::npos);

  alice->send("ping 5 " + b + " alice");
  EXPECT_EQ(alice->wait_for("ping 5 ", 30s).value_or("none"), "ping 5 1");

  // Bob's service stops: a message to him is not delivered.
  bob->send("stop");
  ASSERT_TRUE(bob->wait_for("stopped", 60s));
  alice->send("send 3 " + b + " alice are you there");
  auto undelivered = alice->wait_for("status 3 ", 30s);
  ASSERT_TRUE(undelivered);
  EXPECT_NE(*undelivered, "status 3 0");
}

// A second Start with other ports: the user agent must follow them to the new communicator.
TEST_F(TwoInstallations, StartsAgainAfterStopAndSignsIn) {
  const std::string b = sign_in(*bob, "bob");
  ASSERT_EQ(b.size(), 64u);
  bob->send("stop");
  ASSERT_TRUE(bob->wait_for("stopped", 60s));
  bob->send("start");
  EXPECT_EQ(bob->wait_for("started ", 30s).value_or("none"), "started 0");
  bob->send("register bob");
  EXPECT_EQ(bob->wait_for("registered ", 30s).value_or("none"), "registered 200");
}

}  // namespace
}  // namespace service_test
