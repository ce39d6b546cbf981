// Swarms whose nodes are all enabled at the same instant (a mass restart): after 20 s of
// swarm time, 100 items put from random nodes are found at the first attempt by gets
// from other random nodes, at 200 and at 1,000 nodes.
#include <gtest/gtest.h>

#include <string>

#include "dht/item_operations.h"
#include "platform/log.h"
#include "tests/dht_items/loopback_swarm.h"

namespace libcommunicator {
namespace {

using testing_support::LoopbackSwarm;
using Key = testing_support::ItemKey;

// Number of items put and later fetched in each swarm.
constexpr size_t kItems = 100;
constexpr uint64_t kSettleMs = 20'000;

// The key depends only on the index, so the get phase can rebuild each item's key without storing
// it.
Key KeyFor(size_t i) { return testing_support::ItemKeyFor(i, 0x5B); }

// A length-prefixed string. For i = 7 the text "burst item 7" has 12 characters, giving "12:burst
// item 7".
std::string Value(size_t i) {
  const std::string text = "burst item " + std::to_string(i);
  return std::to_string(text.size()) + ":" + text;
}

struct BurstCase {
  const char* name;
  size_t nodes;
  uint64_t seed;
};

class BurstStart : public ::testing::TestWithParam<BurstCase> {
 protected:
  void SetUp() override { tsy::set_log_sink([](std::string_view) {}); }
  void TearDown() override { tsy::set_log_sink({}); }
};

TEST_P(BurstStart, EveryGetSucceedsAtTheFirstAttempt) {
  const BurstCase& c = GetParam();
  LoopbackSwarm swarm(c.nodes, c.seed);
  swarm.EnableAll();
  swarm.Advance(kSettleMs);

  // The writers are kept so that each get can be sent from a different node.
  std::vector<size_t> writers(kItems);
  size_t done = 0, stored = 0;
  for (size_t i = 0; i < kItems; ++i) {
    const Key k = KeyFor(i);
    writers[i] = swarm.Random()() % c.nodes;
    DhtPutOptions options;
    // Captures done and stored by reference. They stay valid because RunUntil below runs the swarm
    // inside this scope.
    options.done = [&](bool ok) {
      ++done;
      stored += ok;
    };
    const std::string value = Value(i);
    // The callback fills the buffer with the fixed value and ignores its integer argument.
    DhtPutItem(swarm.Node(writers[i]), k.key, k.secret,
               [value](std::vector<uint8_t>& buffer, int64_t) { buffer.assign(value.begin(), value.end()); },
               std::move(options));
  }
  ASSERT_TRUE(swarm.RunUntil([&] { return done == kItems; }, 60));
  EXPECT_EQ(stored, kItems);

  size_t answered = 0, found = 0;
  for (size_t i = 0; i < kItems; ++i) {
    size_t reader = swarm.Random()() % c.nodes;
    // If the reader is the writer, the next node is used instead, wrapping around. With 200 nodes,
    // reader 199 becomes 0.
    if (reader == writers[i]) reader = (reader + 1) % c.nodes;
    // Items are looked up by the SHA-1 of their key.
    DhtGetItem(swarm.Node(reader), Sha1(KeyFor(i).key), [&, i](const DhtFoundItem& item) {
      ++answered;
      // An answer counts only if the item was found, its signature verified and its bytes equal
      // Value(i).
      const bool ok = item.found && item.verified && std::string(item.value.begin(), item.value.end()) == Value(i);
      found += ok;
      EXPECT_TRUE(ok) << "item " << i;
    });
  }
  ASSERT_TRUE(swarm.RunUntil([&] { return answered == kItems; }, 60));
  EXPECT_EQ(found, kItems);
}

INSTANTIATE_TEST_SUITE_P(Swarms, BurstStart,
                         ::testing::Values(BurstCase{"nodes200", 200, 11}, BurstCase{"nodes1000", 1000, 12}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace libcommunicator
