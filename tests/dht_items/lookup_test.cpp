// Lookup scheduling against scripted fake nodes, and the get / put chain end to end
// against fake nodes that keep real item stores.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "dht/dht_lookups.h"
#include "platform/log.h"
#include "tests/dht_items/fake_network.h"

namespace libcommunicator {
namespace {

using testing_support::FakeNetwork;
using testing_support::IdWithPrefix;
using testing_support::Str;

const node_id_t kTarget{};  // all zero: a smaller first byte is closer

// The ten table nodes have first bytes 1 to 10, so by the rule on kTarget they rank by that byte,
// node 1 being closest.
class LookupScheduling : public ::testing::Test {
 protected:
  void SetUp() override {
    for (uint8_t i = 1; i <= 10; ++i) net.AddToTable(IdWithPrefix(i));
  }
  // First id byte of each queried node in send order, which names the node by its prefix.
  std::vector<uint8_t> SentTo() const {
    std::vector<uint8_t> out;
    for (const auto& q : net.Sent()) out.push_back(q->to[0]);
    return out;
  }
  // An answer with an empty nodes list, which ends that node's part without adding candidates.
  BencEntity NoNodes() { return FakeNetwork::NodesAnswer({}, net); }

  // mutable so that the const SentTo can read it.
  mutable FakeNetwork net;
  bool done = false;
};

// The lookup starts with four queries to the closest nodes; each answer frees a slot, filled by
// the next closest (node 5).
TEST_F(LookupScheduling, SendsToClosestFourAndRefillsAfterAnswers) {
  RunFindNode(net, kTarget, nullptr, [&] { done = true; });
  EXPECT_EQ(SentTo(), (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(net.Sent()[0]->method, "find_node");
  EXPECT_EQ(Str(std::span<const uint8_t>(net.Sent()[0]->args.FindBytesExact("target", 20), 20)), Str(kTarget));
  net.Reply(0, NoNodes());
  EXPECT_EQ(SentTo(), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  EXPECT_FALSE(done);
}

TEST_F(LookupScheduling, SoftTimeoutSendsOneExtraAndHardTimeoutFailsTheNode) {
  RunFindNode(net, kTarget, nullptr, [&] { done = true; });
  // A soft timeout on query 1 (node 2) sends one extra query to node 5 but keeps node 2; the hard
  // timeout then fails node 2 without a new send, and Fail on node 3 adds node 6.
  net.SoftTimeout(1);
  EXPECT_EQ(SentTo(), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  net.HardTimeout(1);
  EXPECT_EQ(SentTo().size(), 5u) << "a hard timeout sends nothing new";
  ASSERT_EQ(net.Failed().size(), 1u);
  EXPECT_EQ(net.Failed()[0], IdWithPrefix(2));
  net.Fail(2);
  EXPECT_EQ(SentTo(), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6})) << "a failure sends one extra";
  EXPECT_EQ(net.Failed().back(), IdWithPrefix(3));
  EXPECT_FALSE(done);
}

TEST_F(LookupScheduling, CompletesWhenTheClosestEightHaveAnswered) {
  RunFindNode(net, kTarget, nullptr, [&] { done = true; });
  // Sent() grows while replies go out, so queries sent in reaction are answered in the same loop;
  // after the closest eight answer, nodes 9 and 10 are never asked.
  for (size_t i = 0; i < net.Sent().size(); ++i) {
    if (!net.Sent()[i]->finished) net.Reply(i, NoNodes());
  }
  EXPECT_TRUE(done);
  EXPECT_EQ(SentTo(), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

// With node 1 failed, eight answers take nine queries.
TEST_F(LookupScheduling, FailedEntriesWidenTheWindow) {
  RunFindNode(net, kTarget, nullptr, [&] { done = true; });
  net.SoftTimeout(0);
  net.HardTimeout(0);  // node 1 failed
  for (size_t i = 1; i < net.Sent().size(); ++i) {
    if (!net.Sent()[i]->finished) net.Reply(i, NoNodes());
  }
  EXPECT_TRUE(done);
  EXPECT_EQ(SentTo().size(), 9u) << "eight answers needed past one failure";
}

TEST_F(LookupScheduling, AnswerWithoutNodesOrValuesCountsAsFailure) {
  RunFindNode(net, kTarget, nullptr, [&] { done = true; });
  BencEntity r;
  r.MakeEmptyDict();
  r.InsertBytes("id", std::string(20, 'x'));
  // A "nodes" string must be a multiple of 26 bytes; 27 makes the answer malformed, so it counts
  // as a failure.
  r.InsertBytes("nodes", std::string(27, 'n'));  // not a multiple of 26
  net.Reply(0, std::move(r));
  ASSERT_EQ(net.Failed().size(), 1u);
  EXPECT_EQ(net.Failed()[0], IdWithPrefix(1));
}

TEST_F(LookupScheduling, ErrorReplyFailsTheEntry) {
  RunFindNode(net, kTarget, nullptr, [&] { done = true; });
  // An error reply fails the entry and frees its slot, so a fifth query goes out.
  net.Error(0, 203);
  ASSERT_EQ(net.Failed().size(), 1u);
  EXPECT_EQ(SentTo().size(), 5u);
}

TEST_F(LookupScheduling, CloserNodesFromAnswersAreAskedNext) {
  RunFindNode(net, kTarget, nullptr, [&] { done = true; });
  // A node with first byte 0 is closer than every table node, so it is asked next, while our own
  // id in the same answer is skipped.
  const node_id_t closer = IdWithPrefix(0, 7);
  const node_id_t mine = net.MyId();
  net.Reply(0, FakeNetwork::NodesAnswer({closer, mine}, net));
  EXPECT_EQ(net.Sent().back()->to, closer);
  for (const auto& q : net.Sent()) EXPECT_NE(q->to, mine) << "our own id is never asked";
}

TEST_F(LookupScheduling, OptionTwoLimitsRequestsInFlight) {
  // kDhtTwoInFlight caps queries in flight at two; a soft timeout still adds one.
  RunGet(net, kTarget, nullptr, kDhtTwoInFlight);
  EXPECT_EQ(SentTo(), (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(net.Sent()[0]->method, "get");
  net.SoftTimeout(0);
  EXPECT_EQ(SentTo().size(), 3u);
}

TEST_F(LookupScheduling, UnsentQueriesFailAndCompleteTheLookup) {
  // Every send fails, so all ten table nodes fail at once and the lookup completes without an
  // answer.
  net.fail_sends_ = true;
  RunFindNode(net, kTarget, nullptr, [&] { done = true; });
  EXPECT_TRUE(done);
  EXPECT_EQ(net.Failed().size(), 10u);
}

TEST(LookupCounters, OutcomesOfEntriesPushedOutOfAFullListStillCount) {
  FakeNetwork net;
  // 32 table nodes with first bytes 100 to 131; the lookup queries the closest four.
  for (uint8_t i = 0; i < 32; ++i) net.AddToTable(IdWithPrefix(uint8_t(100 + i)));
  bool done = false;
  RunFindNode(net, kTarget, nullptr, [&] { done = true; });
  ASSERT_EQ(net.Sent().size(), 4u);
  // 63 closer nodes push the three other queried nodes out of the 64-entry list.
  std::vector<node_id_t> closer;
  for (uint8_t i = 1; i <= 63; ++i) closer.push_back(IdWithPrefix(i));
  // Prefixes 1 to 63 plus answered node 100 fill the 64-entry list, pushing out nodes 101 to 103
  // while their queries are still open; their timeouts, failure and reply must still be counted
  // for the lookup to finish.
  net.Reply(0, FakeNetwork::NodesAnswer(closer, net));
  net.SoftTimeout(1);
  net.HardTimeout(1);
  net.Fail(2);
  net.Reply(3, FakeNetwork::NodesAnswer({}, net));
  // At most 100 rounds, so a lookup that never completes fails the test instead of hanging.
  for (size_t round = 0; round < 100 && !done; ++round) {
    for (size_t i = 0; i < net.Sent().size(); ++i)
      if (!net.Sent()[i]->finished) net.Reply(i, FakeNetwork::NodesAnswer({}, net));
  }
  EXPECT_TRUE(done);
  // Pending is unsigned, so this requires zero queries left outstanding.
  EXPECT_LE(net.Pending(), 0u);
}

TEST(LookupSeeding, EmptyTablePingsRouters) {
  FakeNetwork net;
  bool done = false;
  RunFindNode(net, kTarget, nullptr, [&] { done = true; });
  // With an empty table the lookup pings the routers once and completes at once.
  EXPECT_EQ(net.router_pings_, 1);
  EXPECT_TRUE(done);
}

TEST(LookupNodeList, KeepsSixtyFourClosestWithoutDuplicates) {
  DhtLookupNodeList list(kTarget);
  // Inserting 100 down to 1 keeps the 64 closest, 1 to 64, sorted by closeness.
  for (int i = 100; i >= 1; --i) list.Insert(IdWithPrefix(uint8_t(i)), SockAddr::FromV4(1, 1));
  EXPECT_EQ(list.Size(), 64u);
  EXPECT_EQ(list[0].id[0], 1);
  EXPECT_EQ(list[63].id[0], 64);
  // A duplicate id is refused even with another address, and an id farther than the 64th entry is
  // refused too.
  EXPECT_EQ(list.Insert(IdWithPrefix(3), SockAddr::FromV4(2, 2)), nullptr);
  EXPECT_EQ(list.Insert(IdWithPrefix(200), SockAddr::FromV4(2, 2)), nullptr);
}

// A signed item held by a remote node.
struct Item {
  item_key_t key{};
  item_secret_t secret;
  explicit Item(uint8_t seed_byte) {
    std::array<uint8_t, 32> seed{};
    seed.fill(seed_byte);
    Ed25519KeyPairFromSeed(seed, key, secret);
  }
  // The target is the SHA-1 of the public key, used directly as a node id.
  node_id_t Target() const { return Sha1(key); }
  void StoreAt(testing_support::FakeRemote& remote, int64_t seq, const std::string& value) const {
    const std::vector<uint8_t> raw(value.begin(), value.end());
    const item_sig_t sig = Ed25519Sign(SigningInput(seq, raw), secret);
    PutArguments a;
    a.raw_value = raw;
    a.key = std::span<const uint8_t>(key);
    a.sig = std::span<const uint8_t>(sig);
    a.seq = seq;
    const uint8_t ip[4] = {127, 0, 0, 1};
    ASSERT_EQ(remote.store.Put(a, ip, 1).kind, PutOutcome::kAnswer);
  }
};

class ItemChain : public ::testing::Test {
 protected:
  void SetUp() override {
    // Nodes spread over the id space, some of them close to the item's target.
    for (int i = 0; i < 30; ++i) {
      node_id_t id = item.Target();
      id[1] ^= uint8_t(i + 1);
      id[0] ^= uint8_t(i % 3);
      net.AddRemote(id);
      if (i % 4 == 0) net.AddToTable(id);
    }
  }
  // Nodes the chain reached that now hold this seq and value.
  size_t StoredCount(int64_t seq, const std::string& value) {
    std::set<node_id_t> seen;
    size_t count = 0;
    for (const auto& q : net.Sent()) {
      auto* r = net.Remote(q->to);
      if (!r || !seen.insert(q->to).second) continue;
      const MutableData* m = r->store.Get(item.Target()).mutable_item;
      if (m && m->seq == seq && Str(m->value) == value) ++count;
    }
    return count;
  }

  Item item{9};
  FakeNetwork net;
};

TEST_F(ItemChain, PutCallbackSeesCurrentValueAndNextSequence) {
  // Three nodes hold seq 4, one holds an older seq 2.
  int stored = 0;
  // A first get lookup shows which nodes the chain reaches; in send order, three of them get seq 4
  // and the fourth gets the older seq 2.
  RunGet(net, item.Target(), nullptr);  // learn which nodes the lookup reaches
  net.RunAll();
  for (const auto& q : net.Sent()) {
    auto* r = net.Remote(q->to);
    if (stored < 3) item.StoreAt(*r, 4, "7:current");
    else if (stored == 3) item.StoreAt(*r, 2, "3:old");
    ++stored;
    if (stored > 3) break;
  }
  std::string seen_value;
  int64_t seen_seq = -1;
  int releases = 0;
  bool result = false;
  DhtPutOptions options;
  options.done = [&](bool ok) { result = ok; };
  RunPut(net, item.key, item.secret,
         [&](std::vector<uint8_t>& value, int64_t seq) {
           seen_value = Str(value);
           seen_seq = seq;
           value.assign({'3', ':', 'n', 'e', 'w'});
         },
         [&] { ++releases; }, options);
  net.RunAll();
  EXPECT_EQ(seen_value, "7:current");
  EXPECT_EQ(seen_seq, 5);
  EXPECT_TRUE(result);
  EXPECT_EQ(releases, 1);
  // At least eight nodes must end up holding seq 5, using at most 12 puts in all.
  EXPECT_GE(StoredCount(5, "3:new"), 8u);
  size_t puts = 0;
  for (const auto& q : net.Sent()) puts += q->method == "put";
  EXPECT_LE(puts, 12u);
}

TEST_F(ItemChain, NewItemStartsAtSequenceOneAndEmptyValueIsSentAsEmptyString) {
  int64_t seen_seq = -1;
  bool seen_empty = false;
  // With no node holding the item, the callback gets seq 1 and an empty value, which StoredCount
  // then finds stored as "0:".
  RunPut(net, item.key, item.secret, [&](std::vector<uint8_t>& value, int64_t seq) {
    seen_seq = seq;
    seen_empty = value.empty();
  }, {});
  net.RunAll();
  EXPECT_EQ(seen_seq, 1);
  EXPECT_TRUE(seen_empty);
  EXPECT_GE(StoredCount(1, "0:"), 8u);
}

TEST_F(ItemChain, OptionFourLeavesOutThePut) {
  bool called = false;
  DhtPutOptions options;
  // kDhtLookupOnly skips both the callback and the put, so only gets are sent.
  options.options = kDhtLookupOnly;
  RunPut(net, item.key, item.secret, [&](std::vector<uint8_t>&, int64_t) { called = true; }, {}, options);
  net.RunAll();
  EXPECT_FALSE(called);
  for (const auto& q : net.Sent()) EXPECT_EQ(q->method, "get");
}

TEST_F(ItemChain, CasMismatchReissuesThePutWithOnlyTheCasBit) {
  // Every node holds seq 3; one of them answers the first put with 301.
  RunGet(net, item.Target(), nullptr);
  net.RunAll();
  std::set<node_id_t> reached;
  for (const auto& q : net.Sent()) reached.insert(q->to);
  for (const auto& id : reached) item.StoreAt(*net.Remote(id), 3, "2:v3");
  // The first reached node answers its next put with 301.
  net.Remote(*reached.begin())->scripted_errors.push_back(kErrorInvalidCas);
  // Both logs are cleared so the checks below see only the put chain.
  net.Sent().clear();
  net.send_log_.clear();

  int callbacks = 0, releases = 0;
  std::vector<int64_t> seqs;
  DhtPutOptions options;
  // The first chain starts with two gets; the re-issued chain clears two-in-flight and keeps CAS,
  // so it starts with four.
  options.options = kDhtUseCas | kDhtTwoInFlight;
  RunPut(net, item.key, item.secret,
         [&](std::vector<uint8_t>& value, int64_t seq) {
           ++callbacks;
           seqs.push_back(seq);
           value.assign({'2', ':', 'v', uint8_t('0' + seq)});
         },
         [&] { ++releases; }, options);

  net.RunAll();

  // Each chain starts with a burst of gets: two in the first chain (option 2), four in
  // the re-issued one (option 2 cleared).
  auto burst_from = [&](size_t i) {
    size_t n = 0;
    while (i < net.send_log_.size() && net.send_log_[i].first == "get") ++n, ++i;
    return n;
  };
  size_t first_put = 0;
  while (first_put < net.send_log_.size() && net.send_log_[first_put].first != "put") ++first_put;
  size_t second_start = first_put;
  while (second_start < net.send_log_.size() && net.send_log_[second_start].first != "get") ++second_start;
  EXPECT_EQ(burst_from(0), 2u);
  EXPECT_EQ(burst_from(second_start), 4u);
  // Re-issues run the callback again with the next sequence number (more than one
  // re-issue is possible: a later chain may read a node before an earlier put lands).
  ASSERT_GE(callbacks, 2);
  // Nodes held seq 3, so the callback sees 4, then 5 and so on, one more per run.
  for (size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], 4 + int64_t(i));
  EXPECT_EQ(releases, 1);

  // The re-issued puts carry the CAS hash of what each node held.
  size_t reissued_puts_with_cas = 0;
  for (const auto& q : net.Sent()) {
    // Only puts with seq 5 or more come from re-issues.
    if (q->method != "put" || q->args.FindInt64("seq", 0) < 5) continue;
    size_t n = 0;
    if (q->args.FindBytes("cas", &n)) {
      EXPECT_EQ(n, 20u);
      ++reissued_puts_with_cas;
    }
  }
  EXPECT_GE(reissued_puts_with_cas, 1u);
  const int64_t last = seqs.back();
  EXPECT_GE(StoredCount(last, "2:v" + std::to_string(last)), 8u);
}

TEST_F(ItemChain, RepeatedCasErrorsStopAfterBoundedReissues) {
  RunGet(net, item.Target(), nullptr);
  net.RunAll();
  std::set<node_id_t> reached;
  for (const auto& q : net.Sent()) reached.insert(q->to);
  // Every reached node answers up to 100 puts with 302, so puts keep failing; the callback runs
  // once plus once per re-issue, and release runs once.
  for (const auto& id : reached) net.Remote(id)->scripted_errors.assign(100, kErrorSequenceLower);
  int callbacks = 0, releases = 0;
  RunPut(net, item.key, item.secret, [&](std::vector<uint8_t>&, int64_t) { ++callbacks; }, [&] { ++releases; }, {});
  net.RunAll();
  EXPECT_EQ(callbacks, 1 + kMaxPutReissues);
  EXPECT_EQ(releases, 1);
}

struct GetCase {
  const char* name;
  bool corrupt_signature;
  bool foreign_key;
  bool found;
};

class GetPhaseChecks : public ItemChain, public ::testing::WithParamInterface<GetCase> {};

TEST_P(GetPhaseChecks, OnlyValidItemsOfTheTargetKeyAreTaken) {
  RunGet(net, item.Target(), nullptr);
  net.RunAll();
  std::set<node_id_t> reached;
  for (const auto& q : net.Sent()) reached.insert(q->to);
  Item other(10);
  for (const auto& id : reached) {
    auto& remote = *net.Remote(id);
    if (GetParam().foreign_key) {
      // An item of another key stored under our target.
      const std::vector<uint8_t> raw = {'2', ':', 'h', 'i'};
      // Writes straight into the store, bypassing Put's checks, so the entry sits under our target
      // with another key and that key's valid signature.
      auto& entry = remote.store.Mutable().Add(item.Target());
      entry.data.seq = 9;
      entry.data.value = raw;
      entry.data.key = other.key;
      entry.data.sig = Ed25519Sign(SigningInput(9, raw), other.secret);
    } else {
      item.StoreAt(remote, 9, "2:hi");
      // The bit is flipped after storing, so the remote holds an item with a bad signature.
      if (GetParam().corrupt_signature) remote.store.Mutable().Find(item.Target())->data.sig[0] ^= 1;
    }
  }
  net.Sent().clear();
  // found stays default-constructed unless the callback runs; the bad-signature and foreign-key
  // cases expect found false.
  DhtFoundItem found;
  RunGet(net, item.Target(), [&](const DhtFoundItem& f) { found = f; });
  net.RunAll();
  EXPECT_EQ(found.found, GetParam().found);
  if (GetParam().found) {
    EXPECT_EQ(found.seq, 9);
    EXPECT_EQ(Str(found.value), "2:hi");
    EXPECT_TRUE(found.verified);
  }
}

INSTANTIATE_TEST_SUITE_P(Items, GetPhaseChecks,
                         ::testing::Values(GetCase{"valid", false, false, true},
                                           GetCase{"bad_signature", true, false, false},
                                           GetCase{"foreign_key", false, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ItemChain, OversizedPutIsNotSentAndLogged) {
  std::vector<std::string> lines;
  // The sink is reset before the asserts below, so an early return never leaves a sink that refers
  // to lines.
  tsy::set_log_sink([&](std::string_view line) { lines.emplace_back(line); });
  bool result = true;
  DhtPutOptions options;
  options.done = [&](bool ok) { result = ok; };
  RunPut(net, item.key, item.secret,
         [&](std::vector<uint8_t>& value, int64_t) {
           // The value is 1405 bytes; the chain sends no put, reports false and logs the line
           // checked below.
           const std::string big = "1400:" + std::string(1400, 'x');
           value.assign(big.begin(), big.end());
         },
         {}, options);
  net.RunAll();
  tsy::set_log_sink({});
  EXPECT_FALSE(result);
  for (const auto& q : net.Sent()) EXPECT_NE(q->method, "put");
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("DHT put blob exceeds 1500 byte maximum size! blk size: "), std::string::npos);
}

TEST_F(ItemChain, PutGoesOnlyToNodesThatAnsweredWithAToken) {
  RunGet(net, item.Target(), nullptr);
  net.RunAll();
  std::set<node_id_t> answered;
  for (const auto& q : net.Sent()) answered.insert(q->to);
  // Half of them go silent for the next round.
  size_t i = 0;
  // Every other answered node goes silent for the put chain.
  for (const auto& id : answered) net.Remote(id)->silent = (i++ % 2 == 0);
  net.Sent().clear();
  RunPut(net, item.key, item.secret, {}, {});
  net.RunAll();
  std::set<node_id_t> answered_get;
  for (const auto& q : net.Sent())
    if (q->method == "get" && !net.Remote(q->to)->silent) answered_get.insert(q->to);
  for (const auto& q : net.Sent()) {
    if (q->method != "put") continue;
    EXPECT_TRUE(answered_get.count(q->to));
    EXPECT_TRUE(q->args.FindBytes("token", nullptr) != nullptr);
  }
}

TEST(AnnounceChain, GetPeersThenAnnounceWithImpliedPort) {
  FakeNetwork net;
  // Twelve nodes are both in the table and reachable as remotes, so the announce can reach eight
  // of them.
  for (uint8_t i = 1; i <= 12; ++i) {
    net.AddToTable(IdWithPrefix(i));
    net.AddRemote(IdWithPrefix(i));
  }
  bool result = false;
  DhtAnnounceArguments announce;
  announce.name = "room";
  announce.seed = true;
  RunAnnouncePeers(net, kTarget, 0, {}, announce, {}, [&](bool ok) { result = ok; });
  net.RunAll();
  size_t announces = 0;
  for (const auto& q : net.Sent()) {
    if (q->method != "announce_peer") continue;
    ++announces;
    // Each announce sets implied_port 1 and still carries port 6881, the seed flag and the token
    // from get_peers.
    EXPECT_EQ(q->args.FindInt("implied_port", 0), 1);
    EXPECT_EQ(q->args.FindInt("port", 0), 6881);
    EXPECT_EQ(q->args.FindInt("seed", 0), 1);
    EXPECT_NE(q->args.FindBytes("token", nullptr), nullptr);
    EXPECT_NE(q->args.FindBytesExact("info_hash", 20), nullptr);
  }
  EXPECT_EQ(announces, 8u);
  EXPECT_TRUE(result);
}

}  // namespace
}  // namespace libcommunicator
