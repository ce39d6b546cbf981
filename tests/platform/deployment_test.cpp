// Deployment files and the local address an installation publishes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/deployment.h"
#include "platform/route_query.h"

namespace {

// Each test writes its deployment text to a temporary file, loads it, and inspects
// `current_deployment()` afterwards.
class DeploymentFile : public testing::Test {
 protected:
  // `TearDown` puts the default deployment back so that a file loaded by one test cannot change
  // what the next test sees. It then deletes the file.
  void TearDown() override {
    tsy::set_deployment(tsy::default_deployment());
    std::filesystem::remove(path_);
  }
  void load(const std::string& text) {
    // The temporary `ofstream` is destroyed at the end of this statement, which flushes and closes
    // the file before `load_deployment` reads it.
    std::ofstream(path_) << text;
    tsy::load_deployment(path_.string());
  }
  // Putting the process id in the name keeps test processes running at the same time from sharing
  // one file.
  std::filesystem::path path_ =
      std::filesystem::temp_directory_path() / ("tsy-deployment-" + std::to_string(::getpid()) + ".conf");
};

TEST_F(DeploymentFile, LoopbackSwarmPublishesLoopback) {
  // The built-in routers are on loopback: nobody off this machine could use another address.
  EXPECT_EQ(tsy::published_local_address(tsy::current_deployment().routers), 0x7f000001u);
  load("router = 127.0.0.2:7000\nrouter = localhost:7001\n");
  EXPECT_EQ(tsy::published_local_address(tsy::current_deployment().routers), 0x7f000001u);
}

TEST_F(DeploymentFile, NamedLocalAddressWins) {
  load("router = 198.51.100.7:6881\nlocal_address = 192.0.2.9\n");
  EXPECT_EQ(tsy::published_local_address(tsy::current_deployment().routers), 0xc0000209u);
}

TEST_F(DeploymentFile, OtherRoutersAskTheRoutingTable) {
  load("router = 198.51.100.7:6881\n");
  // The expected value is compared with `local_address()` rather than a literal, because it
  // depends on this machine's routing table.
  EXPECT_EQ(tsy::published_local_address(tsy::current_deployment().routers), tsy::local_address().address);
}

TEST_F(DeploymentFile, RoutersInUseDecideNotTheDefaults) {
  // A host program that names its own routers (tessary-node --router) overrides the file's.
  EXPECT_EQ(tsy::published_local_address({{"203.0.113.10", 6881}}), tsy::local_address().address);
  load("router = 198.51.100.7:6881\n");
  // After a file with a non-loopback router, a loopback list passed in still gives loopback. The
  // argument decides, not `current_deployment()`.
  EXPECT_EQ(tsy::published_local_address({{"127.0.0.1", 6881}}), 0x7f000001u);
}

TEST_F(DeploymentFile, BadLocalAddressIsRefused) {
  EXPECT_THROW(load("local_address = 10.0.0\n"), std::runtime_error);
  // The refused file leaves `local_address` empty.
  EXPECT_TRUE(tsy::current_deployment().local_address.empty());
}

TEST_F(DeploymentFile, HttpLimitsHaveDefaultsAndTakeMillisecondsFromOneToADay) {
  // These are the values before any file is loaded: 10 s to connect and 30 s overall.
  EXPECT_EQ(tsy::current_deployment().http_connect_timeout_ms, 10000u);
  EXPECT_EQ(tsy::current_deployment().http_timeout_ms, 30000u);
  load("http_connect_timeout_ms = 1\nhttp_timeout_ms = 86400000\n");
  EXPECT_EQ(tsy::current_deployment().http_connect_timeout_ms, 1u);
  EXPECT_EQ(tsy::current_deployment().http_timeout_ms, 86400000u);
  // Zero and 86400001 lie just outside the accepted 1 to 86400000. A sign, a unit suffix, an empty
  // value and a number too large for 64 bits are also refused. Each key is checked on its own.
  for (const char* bad : {"0", "86400001", "-5", "10s", "", "99999999999999999999"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(load(std::string("http_timeout_ms = ") + bad + "\n"), std::runtime_error);
    EXPECT_THROW(load(std::string("http_connect_timeout_ms = ") + bad + "\n"), std::runtime_error);
  }
}

TEST_F(DeploymentFile, ChatHistoryBoundTakesBytesOrKOrM) {
  // The default is 1 MiB.
  EXPECT_EQ(tsy::current_deployment().chat_history_bytes, 1024u * 1024u);
  const struct {
    const char* text;
    uint64_t bytes;
  } good[] = {{"1024", 1024}, {"64k", 64 * 1024}, {"1024m", 1024ull * 1024 * 1024}};
  for (const auto& g : good) {
    load(std::string("chat_history_bytes = ") + g.text + "\n");
    EXPECT_EQ(tsy::current_deployment().chat_history_bytes, g.bytes) << g.text;
  }
  // 1023 and 1025m fall just outside the accepted 1024 and 1024m. `g` is not a known suffix, and
  // `k` alone has no digits.
  for (const char* bad : {"0", "1023", "1025m", "5g", "-1", "", "k", "99999999999999999999"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(load(std::string("chat_history_bytes = ") + bad + "\n"), std::runtime_error);
  }
}

}  // namespace
