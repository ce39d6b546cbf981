// Two installations, alice and bob, each a facade_api_peer process driven through the
// service's interface, on a local tessary-dht swarm in a folder of the test's own.
#pragma once

#include "child_process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

namespace service_test {

class ApiPeers : public ::testing::Test {
 protected:
  // The folder root/<prefix>-<pid> with a running swarm of `size` nodes; its first port
  // in `base`.
  void start_swarm(const std::string& prefix, int size) {
    namespace fs = std::filesystem;
    using namespace std::chrono_literals;
    root = fs::temp_directory_path() / (prefix + "-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "swarm");
    // Another test may take a port between the check and the swarm's bind: then the swarm
    // ends at once and the next free run is tried.
    bool started = false;
    for (int run = 0; run < 5 && !started; ++run) {
      base = free_port_run(size, run);
      ASSERT_NE(base, 0);
      swarm = std::make_unique<child_process>(std::vector<std::string>{
          TESSARY_DHT, "--port", std::to_string(base), "--count", std::to_string(size), "--data-dir",
          (root / "swarm").string()});
      started = swarm->wait_for("node(s) from", 30s, true).has_value();
    }
    ASSERT_TRUE(started) << "the swarm did not start";
  }

  std::unique_ptr<child_process> start_peer(const std::string& name, const std::filesystem::path& deployment) {
    using namespace std::chrono_literals;
    auto p = std::make_unique<child_process>(std::vector<std::string>{
        API_PEER, "--data-dir", (root / name).string(), "--deployment", deployment.string()});
    EXPECT_TRUE(p->wait_for("ready", 30s));
    return p;
  }

  // Starts the service and signs USER in; gives the user's key.
  std::string sign_in(child_process& p, const std::string& user) {
    using namespace std::chrono_literals;
    p.send("start");
    EXPECT_EQ(p.wait_for("started ", 30s).value_or("none"), "started 0");
    p.send("register " + user);
    EXPECT_EQ(p.wait_for("registered ", 30s).value_or("none"), "registered 200");
    p.send("key " + user);
    return field(p.wait_for("key " + user, 10s).value_or(""), 2);
  }

  // On failure both peers' output is shown; the folder stays for a look.
  void TearDown() override {
    if (HasFailure()) {
      for (auto* p : {alice.get(), bob.get()})
        if (p)
          for (const auto& line : p->seen()) std::printf("  | %s\n", line.c_str());
    }
    for (auto* p : {alice.get(), bob.get()})
      if (p) p->send("quit");
    alice.reset();
    bob.reset();
    swarm.reset();
    if (!HasFailure()) std::filesystem::remove_all(root);
  }

  std::filesystem::path root;
  uint16_t base = 0;
  std::unique_ptr<child_process> swarm, alice, bob;
};

}  // namespace service_test
