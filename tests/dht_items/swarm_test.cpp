// A swarm of 200 nodes on loopback joins through one router, half a second apart; 100 mutable items are
// put from random nodes and got from other random nodes, then put again with a higher
// sequence number and got again.
#include <gtest/gtest.h>

#include <string>

#include <algorithm>

#include "dht/item_operations.h"
#include "platform/log.h"
#include "tests/dht_items/loopback_swarm.h"

namespace libcommunicator {
namespace {

using testing_support::LoopbackSwarm;
using Key = testing_support::ItemKey;

constexpr size_t kNodes = 200;
constexpr size_t kItems = 100;

Key KeyFor(size_t i) { return testing_support::ItemKeyFor(i, 0xA5); }

std::string Value(size_t i, int version) {
  const std::string text = "item " + std::to_string(i) + " v" + std::to_string(version);
  return std::to_string(text.size()) + ":" + text;
}

class Swarm : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tsy::set_log_sink([](std::string_view) {});
    swarm_ = new LoopbackSwarm(kNodes, 42);
  }
  static void TearDownTestSuite() {
    delete swarm_;
    tsy::set_log_sink({});
  }

  // Puts every item from a random node; returns how many put phases had answers.
  size_t PutAll(int version) {
    size_t done = 0, ok = 0;
    for (size_t i = 0; i < kItems; ++i) {
      const Key k = KeyFor(i);
      const size_t from = swarm_->Random()() % kNodes;
      DhtPutOptions options;
      options.done = [&](bool success) {
        ++done;
        ok += success;
      };
      const std::string value = Value(i, version);
      DhtPutItem(swarm_->Node(from), k.key, k.secret,
                 [value](std::vector<uint8_t>& buffer, int64_t) { buffer.assign(value.begin(), value.end()); },
                 std::move(options));
    }
    EXPECT_TRUE(swarm_->RunUntil([&] { return done == kItems; }, 120));
    return ok;
  }

  void GetAll(int version) {
    size_t done = 0;
    for (size_t i = 0; i < kItems; ++i) {
      const Key k = KeyFor(i);
      const size_t from = swarm_->Random()() % kNodes;
      DhtGetItem(swarm_->Node(from), Sha1(k.key), [&, i, version, key = k.key](const DhtFoundItem& item) {
        ++done;
        EXPECT_TRUE(item.found) << "item " << i;
        EXPECT_TRUE(item.verified) << "item " << i;
        EXPECT_EQ(item.seq, version) << "item " << i;
        EXPECT_EQ(std::string(item.value.begin(), item.value.end()), Value(i, version)) << "item " << i;
        EXPECT_EQ(item.key, key);
        EXPECT_TRUE(Ed25519Verify(item.sig, SigningInput(item.seq, item.value), item.key));
      });
    }
    ASSERT_TRUE(swarm_->RunUntil([&] { return done == kItems; }, 120));
  }

  // Nodes join half a second apart; then bucket refreshes run and the age limit of
  // find_node answers (nodes seen replying in the last 120 s are not handed out) passes.
  static void Settle() {
    if (settled_) return;
    settled_ = true;
    swarm_->Join(500);
    ASSERT_TRUE(swarm_->RunUntil([] { return swarm_->AllBootstrapped(); }, 600));
    swarm_->Advance(150'000);
  }

  static LoopbackSwarm* swarm_;
  static bool settled_;
};

bool Swarm::settled_ = false;

LoopbackSwarm* Swarm::swarm_ = nullptr;

TEST_F(Swarm, BootstrapsPutsAndGetsLatestValues) {
  Settle();
  EXPECT_EQ(PutAll(1), kItems);
  GetAll(1);
  EXPECT_EQ(PutAll(2), kItems);
  GetAll(2);
}

TEST_F(Swarm, LookupsReachTheClosestNodes) {
  Settle();
  std::vector<node_id_t> all;
  for (size_t n = 0; n < kNodes; ++n) all.push_back(swarm_->Impl(n).Id());
  for (int round = 0; round < 10; ++round) {
    node_id_t target;
    for (auto& b : target) b = uint8_t(swarm_->Random()());
    const size_t from = swarm_->Random()() % kNodes;
    bool done = false;
    auto manager = RunFindNode(swarm_->Impl(from).ItemOperations(), target, nullptr, [&] { done = true; });
    ASSERT_TRUE(swarm_->RunUntil([&] { return done; }, 60));
    std::sort(all.begin(), all.end(), [&](const auto& a, const auto& b) { return CloserTo(target, a, b); });
    // The closest answering candidates are the closest nodes of the swarm (the asking
    // node itself excepted): the closest one always, and at least 7 of the closest 8.
    std::vector<node_id_t> expected;
    for (const auto& id : all)
      if (id != swarm_->Impl(from).Id() && expected.size() < 8) expected.push_back(id);
    std::vector<node_id_t> answered;
    for (size_t i = 0; i < manager->Nodes().Size() && answered.size() < 8; ++i)
      if (manager->Nodes()[i].status == kAnswered) answered.push_back(manager->Nodes()[i].id);
    ASSERT_FALSE(answered.empty());
    EXPECT_EQ(answered[0], expected[0]) << "lookup from node " << from;
    size_t found = 0;
    for (const auto& id : expected) found += std::find(answered.begin(), answered.end(), id) != answered.end();
    EXPECT_GE(found, 7u) << "lookup from node " << from;
  }
}

}  // namespace
}  // namespace libcommunicator
