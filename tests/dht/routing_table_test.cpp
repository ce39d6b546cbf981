// Routing-table rules: bucket fill and splits, the victim rule, failure limits and
// promotion, rtt smoothing, and which nodes ClosestNodes hands out.
#include "dht/routing_table.h"

#include <gtest/gtest.h>

namespace libcommunicator {
namespace {

constexpr int64_t kNow = 1'800'000'000;

node_id_t Id(uint8_t b0, uint8_t b1 = 0, uint8_t last = 0) {
  node_id_t id{};
  id[0] = b0;
  id[1] = b1;
  id[19] = last;
  return id;
}

SockAddr Addr(int n) { return SockAddr::FromV4(0x0A000000u + uint32_t(n), uint16_t(1000 + n)); }

// Our id lies in bucket 0 (top five bits 00000); bucket 31 (11111) never splits.
class RoutingTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    table.Reset(kNow);
    table.SetOwnId(Id(0x00, 0x00, 0x01));
  }
  RoutingTable table;
};

TEST_F(RoutingTableTest, InitialTableHasThirtyTwoBucketsOfSpan155) {
  ASSERT_EQ(table.Buckets().size(), 32u);
  for (size_t i = 0; i < 32; ++i) {
    EXPECT_EQ(table.Buckets()[i].prefix[0], uint8_t(i << 3));
    EXPECT_EQ(table.Buckets()[i].span, 155);
  }
  EXPECT_EQ(table.BucketIndex(Id(0xFF)), 31u);
  EXPECT_EQ(table.BucketIndex(Id(0x08)), 1u);
  EXPECT_EQ(table.BucketIndex(Id(0x07, 0xFF)), 0u);
}

TEST_F(RoutingTableTest, PortZeroIsIgnored) {
  EXPECT_EQ(table.UpdateNode(Id(0xF8), SockAddr::FromV4(0x0A000001, 0), true, 10, kNow), nullptr);
  EXPECT_EQ(table.NodeCount(), 0u);
}

TEST_F(RoutingTableTest, NinthNodeOfForeignBucketGoesToReplacementList) {
  // Eight unconfirmed nodes (rtt unknown) fill bucket 31; an unconfirmed ninth cannot
  // displace any of them (equal rtt), so it waits in the replacement cache.
  for (int i = 0; i < 8; ++i) table.UpdateNode(Id(0xF8, uint8_t(i << 5)), Addr(i), false, DhtPeer::kRttUnknown, kNow);
  table.UpdateNode(Id(0xF8, 0x01), Addr(8), false, DhtPeer::kRttUnknown, kNow);
  const auto& b = table.Buckets()[31];
  EXPECT_EQ(b.live.size(), 8u);
  ASSERT_EQ(b.replacement.size(), 1u);
  EXPECT_EQ(b.replacement[0].id, Id(0xF8, 0x01));
  EXPECT_EQ(table.Buckets().size(), 32u);
  EXPECT_EQ(table.NodeCount(), 9u);
}

struct SplitCase {
  const char* name;
  uint8_t base, step;  // the nine nodes differ from our id only in the last byte: base + i * step
  size_t replacements;
};

class OwnBucketSplit : public ::testing::TestWithParam<SplitCase> {};

// The ninth node of the bucket that holds our id splits it, repeatedly, until the node
// fits (spread nodes) or the full bucket no longer holds our id (nodes far from us).
TEST_P(OwnBucketSplit, SplitsUntilTheNodeFitsOrTheBucketLosesOurId) {
  RoutingTable table;
  table.Reset(kNow);
  table.SetOwnId(Id(0x00, 0x00, 0x01));
  for (int i = 0; i < 9; ++i)
    table.UpdateNode(Id(0x00, 0x00, uint8_t(GetParam().base + i * GetParam().step)), Addr(i), true, 10, kNow);
  EXPECT_GT(table.Buckets().size(), 32u);
  size_t live = 0, replacement = 0;
  for (size_t i = 0; i < table.Buckets().size(); ++i) {
    const auto& b = table.Buckets()[i];
    EXPECT_LE(b.live.size(), 8u);
    live += b.live.size();
    replacement += b.replacement.size();
    if (i > 0) {
      EXPECT_LT(table.Buckets()[i - 1].prefix, b.prefix);
    }
    for (const auto& p : b.live) EXPECT_EQ(table.BucketIndex(p.id), i);
  }
  EXPECT_EQ(replacement, GetParam().replacements);
  EXPECT_EQ(live + replacement, 9u);
}

INSTANTIATE_TEST_SUITE_P(Table, OwnBucketSplit,
                         ::testing::Values(SplitCase{"SpreadNodesFit", 2, 0x10, 0},
                                           SplitCase{"FarNodesOverflow", 0x80, 2, 1}),
                         [](const ::testing::TestParamInfo<SplitCase>& info) { return info.param.name; });

struct VictimCase {
  const char* name;
  std::vector<std::pair<uint8_t, int32_t>> live;  // (sub-index, rtt) of the 8 live nodes
  int failed;                                       // index of a node with a failure, or -1
  uint8_t candidate_sub;
  int32_t candidate_rtt;
  int victim;  // index displaced, or -1 when the candidate goes to the replacement list
};

class VictimRule : public ::testing::TestWithParam<VictimCase> {};

// Bucket 31 has span 155: the sub-index is id bits 154..152, i.e. bits 2..0 of byte 0 XOR
// nothing — byte 0 is 0xF8 | sub.
TEST_P(VictimRule, DisplacesTheRightNode) {
  const VictimCase& c = GetParam();
  RoutingTable table;
  table.Reset(kNow);
  table.SetOwnId(Id(0x00, 0x00, 0x01));
  for (size_t i = 0; i < c.live.size(); ++i)
    table.UpdateNode(Id(uint8_t(0xF8 | c.live[i].first), uint8_t(i + 1)), Addr(int(i)), true, c.live[i].second, kNow);
  auto& b = table.Buckets()[31];
  ASSERT_EQ(b.live.size(), 8u);
  if (c.failed >= 0) b.live[size_t(c.failed)].fail_count = 1;
  const node_id_t before = c.victim >= 0 ? b.live[size_t(c.victim)].id : node_id_t{};
  const node_id_t candidate = Id(uint8_t(0xF8 | c.candidate_sub), 0x77);
  table.UpdateNode(candidate, Addr(99), true, c.candidate_rtt, kNow);
  if (c.victim < 0) {
    for (const auto& p : b.live) EXPECT_NE(p.id, candidate);
    ASSERT_EQ(b.replacement.size(), 1u);
    EXPECT_EQ(b.replacement[0].id, candidate);
    return;
  }
  EXPECT_EQ(b.live[size_t(c.victim)].id, candidate);
  // A healthy victim moves to the replacement cache; a failed one is dropped.
  if (c.failed == c.victim) {
    EXPECT_TRUE(b.replacement.empty());
  } else {
    ASSERT_EQ(b.replacement.size(), 1u);
    EXPECT_EQ(b.replacement[0].id, before);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, VictimRule,
    ::testing::Values(
        VictimCase{"FailedNodeFirst", {{0, 10}, {1, 10}, {2, 10}, {3, 10}, {4, 10}, {5, 10}, {6, 10}, {7, 10}}, 5, 3,
                   500, 5},
        VictimCase{"SameSubIndexSlowNode", {{0, 10}, {1, 10}, {2, 400}, {3, 10}, {4, 10}, {5, 10}, {6, 10}, {2, 100}},
                   -1, 2, 200, 2},
        VictimCase{"SameSubIndexNotSlowEnough",
                   {{0, 10}, {1, 10}, {2, 399}, {3, 10}, {4, 10}, {5, 10}, {6, 10}, {2, 100}}, -1, 2, 200, -1},
        VictimCase{"SameSubIndexTieTakesEarlier",
                   {{0, 10}, {2, 400}, {1, 10}, {3, 10}, {4, 10}, {5, 10}, {6, 10}, {2, 400}}, -1, 2, 100, 1},
        VictimCase{"NewSubIndexReplacesSlowestDuplicate",
                   {{0, 10}, {1, 10}, {1, 300}, {3, 10}, {3, 200}, {5, 10}, {6, 50}, {0, 20}}, -1, 7, 900, 2}),
    [](const ::testing::TestParamInfo<VictimCase>& info) { return info.param.name; });

struct FailureCase {
  const char* name;
  bool replied;
  bool replacement_waiting;
  int failures;
  bool survives;
};

class FailureLimit : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FailureLimit, RemovesAtTheLimit) {
  const FailureCase& c = GetParam();
  RoutingTable table;
  table.Reset(kNow);
  const node_id_t id = Id(0xF8, 0x01);
  table.UpdateNode(id, Addr(1), c.replied, c.replied ? 50 : DhtPeer::kRttUnknown, kNow);
  auto& b = table.Buckets()[31];
  if (c.replacement_waiting) b.replacement.push_back(DhtPeer{.id = Id(0xF8, 0x02), .addr = Addr(2)});
  for (int i = 0; i < c.failures; ++i) table.NodeFailed(id, Addr(1));
  const bool present = !b.live.empty() && b.live[0].id == id;
  EXPECT_EQ(present, c.survives);
  if (c.replacement_waiting && !c.survives) {
    ASSERT_EQ(b.live.size(), 1u);
    EXPECT_EQ(b.live[0].id, Id(0xF8, 0x02));
    EXPECT_TRUE(b.replacement.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Table, FailureLimit,
                         ::testing::Values(FailureCase{"NeverRepliedOneFailure", false, false, 1, false},
                                           FailureCase{"RepliedOneFailure", true, false, 1, true},
                                           FailureCase{"RepliedTwoFailures", true, false, 2, false},
                                           FailureCase{"RepliedOneFailureReplacementWaiting", true, true, 1, false}),
                         [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST_F(RoutingTableTest, PromotionPrefersSameSubIndexAndLowerRtt) {
  auto& b = table.Buckets()[31];
  const node_id_t failing = Id(0xF8 | 3, 0x01);
  table.UpdateNode(failing, Addr(1), false, DhtPeer::kRttUnknown, kNow);
  auto rep = [&](uint8_t sub, uint8_t n, int32_t rtt) {
    DhtPeer p;
    p.id = Id(uint8_t(0xF8 | sub), n);
    p.addr = Addr(n);
    p.rtt = rtt;
    p.sub_index = sub;
    p.sub_bit = 1u << sub;
    b.replacement.push_back(p);
  };
  rep(1, 10, 5);    // other sub-index: not considered while a same-sub node exists
  rep(3, 11, 300);
  rep(3, 12, 100);  // lower rtt than the pick: taken
  rep(3, 13, 200);  // higher rtt and fail count not lower: not taken
  table.NodeFailed(failing, Addr(1));
  ASSERT_EQ(b.live.size(), 1u);
  EXPECT_EQ(b.live[0].id, Id(0xF8 | 3, 12));
  EXPECT_EQ(b.replacement.size(), 3u);
}

struct RttCase {
  const char* name;
  bool first_confirmed;
  int32_t first_rtt;
  bool second_confirmed;
  int32_t second_rtt;
  int32_t expected;
};

class RttSmoothing : public ::testing::TestWithParam<RttCase> {};

TEST_P(RttSmoothing, Refresh) {
  const RttCase& c = GetParam();
  RoutingTable table;
  table.Reset(kNow);
  table.UpdateNode(Id(0xF8, 1), Addr(1), c.first_confirmed, c.first_rtt, kNow);
  DhtPeer* p = table.UpdateNode(Id(0xF8, 1), Addr(1), c.second_confirmed, c.second_rtt, kNow + 5);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->rtt, c.expected);
  EXPECT_EQ(p->last_reply, c.second_confirmed ? kNow + 5 : 0);
  EXPECT_EQ(table.NodeCount(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RttSmoothing,
    ::testing::Values(RttCase{"Smoothed", true, 100, true, 20, 80},
                      RttCase{"UnknownLeavesRtt", true, 100, false, DhtPeer::kRttUnknown, 100},
                      RttCase{"FirstReplyTakesRtt", false, DhtPeer::kRttUnknown, true, 40, 40},
                      RttCase{"NegativeShiftsArithmetically", true, -8, true, -8, -8}),
    [](const ::testing::TestParamInfo<RttCase>& info) { return info.param.name; });

// Old enough nodes come first; a young node that has replied fills an answer only when
// too few old ones qualify; IPv6 and failing nodes are never handed out.
TEST_F(RoutingTableTest, ClosestNodesPrefersOldNodesAndFillsWithYoungOnes) {
  const node_id_t target = Id(0xF8);
  table.UpdateNode(Id(0xF8, 1), Addr(1), true, 10, kNow - 60);   // replied 60 s ago: young
  table.UpdateNode(Id(0xF8, 2), Addr(2), true, 10, kNow - 300);  // replied 300 s ago
  table.UpdateNode(Id(0xF8, 3), Addr(3), false, DhtPeer::kRttUnknown, kNow);  // never replied
  table.UpdateNode(Id(0xF8, 4), Addr(4), false, DhtPeer::kRttUnknown, kNow);  // never replied, failed
  table.Find(Id(0xF8, 4), Addr(4))->fail_count = 1;
  SockAddr v6 = SockAddr::FromCompact(reinterpret_cast<const uint8_t*>("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\1\x1f\x90"), 18).value();
  table.UpdateNode(Id(0xF8, 0), v6, true, 10, kNow - 300);
  EXPECT_EQ(table.NodeCount(), 5u);

  auto ids = [](const std::vector<DhtPeer>& v) {
    std::vector<node_id_t> out;
    for (const auto& p : v) out.push_back(p.id);
    return out;
  };
  // Two qualify: the young one fills the third place, the failing one never comes.
  EXPECT_EQ(ids(table.ClosestNodes(target, 8, 0, 120, kNow)),
            (std::vector<node_id_t>{Id(0xF8, 1), Id(0xF8, 2), Id(0xF8, 3)}));
  // Enough qualify: the young one is left out although it is the closest.
  EXPECT_EQ(ids(table.ClosestNodes(target, 2, 0, 120, kNow)), (std::vector<node_id_t>{Id(0xF8, 2), Id(0xF8, 3)}));
  // A questionable budget takes the failing node too.
  EXPECT_EQ(ids(table.ClosestNodes(target, 8, 2, 120, kNow)),
            (std::vector<node_id_t>{Id(0xF8, 1), Id(0xF8, 2), Id(0xF8, 3), Id(0xF8, 4)}));
  EXPECT_EQ(ids(table.ClosestNodes(target, 1, 0, 0, kNow)), (std::vector<node_id_t>{Id(0xF8, 1)}));
}

TEST_F(RoutingTableTest, ClosestNodesVisitsNeighbourBucketsInXorOrder) {
  for (int i = 0; i < 32; ++i) table.UpdateNode(Id(uint8_t(i << 3), 0, 5), Addr(i), false, DhtPeer::kRttUnknown, kNow);
  const node_id_t target = Id(0x50);
  auto result = table.ClosestNodes(target, 4, 0, 0, kNow);
  ASSERT_EQ(result.size(), 4u);
  for (size_t i = 1; i < result.size(); ++i) EXPECT_TRUE(CloserTo(target, result[i - 1].id, result[i].id));
  EXPECT_EQ(result[0].id, Id(0x50, 0, 5));
}

}  // namespace
}  // namespace libcommunicator
