// A swarm of 50 nodes on loopback bootstraps through one router until every node reports
// bootstrap state -2, and each node saves its id and nodes when it stops.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "bencode/bencode.h"
#include "platform/log.h"
#include "tools/tessary-dht/dht_swarm.h"

namespace libcommunicator {
namespace {

// Runs f on the io thread and blocks until it returns, so the swarms are only touched from the
// loop thread. Capturing task by reference works only because result.get() waits for the posted
// handler. Calling this from the loop thread itself would deadlock.
template <typename F>
auto OnLoop(boost::asio::io_context& io, F f) {
  std::packaged_task<decltype(f())()> task(std::move(f));
  auto result = task.get_future();
  boost::asio::post(io, [&task] { task(); });
  return result.get();
}

TEST(DhtSwarmTest, FiftyNodesBootstrapThroughOneRouterAndSaveTheirState) {
  tsy::set_log_sink([](std::string_view) {});
  const auto dir = std::filesystem::temp_directory_path() / ("tsy-dht-swarm-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);

  boost::asio::io_context io;
  // Without the guard, io.run() could return while no work is queued, before the swarms start.
  // Resetting it below lets run() finish so the thread can be joined.
  auto guard = boost::asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });

  // Port 0 lets the OS choose, so the router's real address is read back only after Start.
  DhtSwarm router(io, {.bind = "127.0.0.1", .port = 0, .count = 1, .routers = {}, .data_dir = ""});
  OnLoop(io, [&] { router.Start(); });
  const SockAddr router_address = OnLoop(io, [&] { return router.Address(0); });
  DhtSwarm swarm(io, {.bind = "127.0.0.1", .port = 0, .count = 50, .routers = {router_address},
                      .data_dir = dir.string()});
  OnLoop(io, [&] { swarm.Start(); });

  // The loop polls every 200 ms and also stops at the deadline. Either way the per-node checks
  // below run and name the nodes that never reached -2.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(55);
  std::vector<int> states;
  for (;;) {
    states = OnLoop(io, [&] { return swarm.BootstrapStates(); });
    if (std::all_of(states.begin(), states.end(), [](int s) { return s == -2; })) break;
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  for (size_t i = 0; i < states.size(); ++i) EXPECT_EQ(states[i], -2) << "node " << i;

  std::vector<std::pair<SockAddr, int>> nodes;
  // Addresses and table sizes are gathered in the same loop task that stops the swarms, before
  // Stop writes the state files checked below.
  OnLoop(io, [&] {
    for (size_t i = 0; i < swarm.Size(); ++i) nodes.emplace_back(swarm.Address(i), swarm.Node(i).NodeCount());
    swarm.Stop();
    router.Stop();
  });
  guard.reset();
  loop.join();

  for (const auto& [address, count] : nodes) {
    EXPECT_GE(count, 8);
    // The state file is named after the node's port, so each file maps back to one node.
    const auto path = dir / ("dht-" + std::to_string(address.port) + ".dat");
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << path;
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    BencEntity state;
    ASSERT_NE(Decode(bytes.data(), state, bytes.data() + bytes.size()), nullptr);
    EXPECT_NE(state.FindBytesExact("id", 20), nullptr);
    size_t length = 0;
    ASSERT_NE(state.FindBytes("nodes", &length), nullptr);
    EXPECT_GT(length, 0u);
    // Each saved node takes 26 bytes: a 20-byte id followed by a 6-byte compact IPv4 address and
    // port.
    EXPECT_EQ(length % 26, 0u);
  }
  std::filesystem::remove_all(dir);
  tsy::set_log_sink({});
}

}  // namespace
}  // namespace libcommunicator
