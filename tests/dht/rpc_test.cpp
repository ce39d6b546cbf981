// RPC messages of the DHT node: exact bytes of what it sends, the receiving rules,
// outstanding requests and their timeouts, write tokens, the quota, bootstrap backoff
// and dht.dat.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <set>

#include <map>

#include "bencode/bencode.h"
#include "dht/dht_impl.h"
#include "dht/external_ip_voter.h"
#include "dht_test_util.h"

namespace libcommunicator {
namespace {

using namespace testing_util;

const node_id_t kOurId = IdOf(0x11, 0x01);
const node_id_t kPeerId = IdOf(0xA0, 0x02);

// Fixture around one DhtImpl driven by a fake clock and a queued random source, so the bytes it
// sends, its timeouts and its ids come out the same on every run. The save callback keeps only the
// latest blob written, in `saved`. The load callback decodes `state_to_load` into the entity it is
// given. DhtStateTest replaces SetUp so that each test can set the state before the load happens.
class DhtRpcTest : public ::testing::Test {
 protected:
  DhtRpcTest() {
    // Constructor arguments in order: save callback, load callback, tick clock, wall clock, random
    // source.
    dht = std::make_unique<DhtImpl>([this](const uint8_t* d, size_t n) { saved.assign(reinterpret_cast<const char*>(d), n); },
                      [this](BencEntity& e) {
                        // An empty state_to_load leaves the entity untouched, so a default fixture
                        // starts with no saved id and no saved nodes.
                        if (!state_to_load.empty())
                          Decode(reinterpret_cast<const uint8_t*>(state_to_load.data()), e,
                                 reinterpret_cast<const uint8_t*>(state_to_load.data() + state_to_load.size()));
                      },
                      time.Ticks(), time.Wall(), random.Source());
  }

  // The state file is read at SetSockets (see DhtStateTest), so setting the id afterwards pins
  // kOurId for the byte-exact expectations below.
  void Start() {
    dht->SetSockets(&socket, &socket);
    dht->SetNodeId(kOurId);
    dht->Enable(true, 0);
  }
  void SetUp() override { Start(); }

  // The return value is checked only by HandleDatagramRefuses; queries that are framed but dropped
  // are judged by what gets sent.
  bool Receive(const std::string& m, const SockAddr& from) {
    return dht->HandleDatagram(&socket, reinterpret_cast<const uint8_t*>(m.data()), m.size(), from);
  }
  // One Tick per simulated second, so millisecond timeouts are noticed only on whole-second ticks
  // unless a test advances the clock itself.
  void TickFor(int seconds) {
    for (int i = 0; i < seconds; ++i) {
      time.AdvanceMs(1000);
      dht->Tick();
    }
  }
  // Returns an empty string when nothing was sent, so find() checks on it fail cleanly instead of
  // indexing an empty vector.
  std::string Last() { return socket.sent.empty() ? std::string() : socket.sent.back().second; }

  FakeTime time;
  FakeRandom random;
  RecordingSocket socket;
  std::string saved, state_to_load;
  std::unique_ptr<DhtImpl> dht;
};

// The 18-byte buffer fits the IPv6 form (16 address bytes plus a 2-byte port). WriteCompact
// returns the length it wrote, which is 6 for the IPv4 loopback used here. That is why a two-node
// list below is 52 bytes: 2 × (20 + 6).
std::string Compact(const SockAddr& a) {
  uint8_t b[18];
  return std::string(reinterpret_cast<const char*>(b), a.WriteCompact(b));
}

TEST_F(DhtRpcTest, PingQueryBytes) {
  // The queued random word 0x0102 appears as the transaction "\x02\x01\0\0": a 32-bit word written
  // low byte first as 4 bytes.
  random.queued = {0x0102};
  dht->PingRouter(Loopback(6881));
  ASSERT_EQ(socket.sent.size(), 1u);
  EXPECT_EQ(socket.sent[0].first, Loopback(6881));
  EXPECT_EQ(socket.sent[0].second, "d1:ad2:id20:" + S(kOurId) + "e1:q4:ping1:t4:" + std::string("\x02\x01\0\0", 4) +
                                       "1:v4:" + kVersion + "1:y1:qe");
  // A ping sent through PingRouter is counted as a router ping until its outcome is known.
  EXPECT_EQ(dht->OutstandingRouterPings(), 1);
}

TEST_F(DhtRpcTest, FindNodeQueryBytes) {
  dht->Table().UpdateNode(kPeerId, Loopback(7000), false, DhtPeer::kRttUnknown, time.wall);
  // Same encoding as above: 0x7FFF becomes "\xFF\x7F\0\0".
  random.queued = {0x7FFF};
  const node_id_t target = IdOf(0xA0, 0x33);
  // With a single known node the lookup has only one node to ask, so exactly one query leaves.
  dht->StartFindNode(target, nullptr);
  ASSERT_EQ(socket.sent.size(), 1u);
  EXPECT_EQ(socket.sent[0].second, "d1:ad2:id20:" + S(kOurId) + "6:target20:" + S(target) +
                                       "e1:q9:find_node1:t4:" + std::string("\xFF\x7F\0\0", 4) + "1:v4:" + kVersion +
                                       "1:y1:qe");
}

TEST_F(DhtRpcTest, PingAnswerBytes) {
  const SockAddr from = Loopback(7000);
  // Query's default transaction "aa" is echoed in the reply, and the reply's "ip" key carries the
  // sender's compact address.
  EXPECT_TRUE(Receive(Query("ping", "d2:id20:" + S(kPeerId) + "e"), from));
  ASSERT_EQ(socket.sent.size(), 1u);
  EXPECT_EQ(Last(), "d2:ip6:" + Compact(from) + "1:rd2:id20:" + S(kOurId) + "e1:t2:aa1:v4:" + kVersion + "1:y1:re");
  // The requester is now in the table, unconfirmed, with its version recorded.
  DhtPeer* p = dht->Table().Find(kPeerId, from);
  ASSERT_NE(p, nullptr);
  // A query from a node does not count as a reply from it, so the node stays unconfirmed with
  // last_reply 0.
  EXPECT_EQ(p->last_reply, 0);
  EXPECT_EQ(p->version_length, 4);
}

// find_node, sample_infohashes and an unknown method that carries an info_hash all get the same
// answer, with info_hash used as the target.
TEST_F(DhtRpcTest, FindNodeAnswerBytesAndUnknownMethodAnsweredAlike) {
  const SockAddr other = Loopback(7100);
  const node_id_t other_id = IdOf(0xA0, 0x10);
  dht->Table().UpdateNode(other_id, other, false, DhtPeer::kRttUnknown, time.wall);
  const node_id_t target = IdOf(0xA0, 0x11);
  const SockAddr from = Loopback(7000);
  // Closest to the target: other (distance 0x01), then the requester (0x13).
  const std::string nodes = S(other_id) + Compact(other) + S(kPeerId) + Compact(from);
  const std::string expected =
      "d2:ip6:" + Compact(from) + "1:rd2:id20:" + S(kOurId) + "5:nodes52:" + nodes + "e1:t2:aa1:v4:" + kVersion +
      "1:y1:re";
  Receive(Query("find_node", "d2:id20:" + S(kPeerId) + "6:target20:" + S(target) + "e"), from);
  EXPECT_EQ(Last(), expected);
  Receive(Query("sample_infohashes", "d2:id20:" + S(kPeerId) + "6:target20:" + S(target) + "e"), from);
  EXPECT_EQ(Last(), expected);
  Receive(Query("whatever", "d2:id20:" + S(kPeerId) + "9:info_hash20:" + S(target) + "e"), from);
  EXPECT_EQ(Last(), expected);
  // Exactly one reply per query; the unknown method is not answered with an error.
  EXPECT_EQ(socket.sent.size(), 3u);
}

TEST_F(DhtRpcTest, FindNodeAnswerLeavesOutYoungConfirmedNodesOnlyWhenEightOthersQualify) {
  const node_id_t young = IdOf(0xA0, 0x10);
  // Confirmed (true) with rtt 20 and a timestamp 60 s back; this is the young node of the test
  // name.
  dht->Table().UpdateNode(young, Loopback(7100), true, 20, time.wall - 60);
  const std::string query = Query("find_node", "d2:id20:" + S(kPeerId) + "6:target20:" + S(IdOf(0xA0)) + "e");
  // Alone with the requester, the young node fills the answer.
  Receive(query, Loopback(7000));
  EXPECT_NE(Last().find(S(young)), std::string::npos);
  // Eight nodes that never replied qualify (the requester and seven in the next bucket):
  // the young one is left out although it is closer.
  for (uint8_t i = 0; i < 7; ++i)
    dht->Table().UpdateNode(IdOf(0xA8, uint8_t(0x20 + i)), Loopback(uint16_t(7200 + i)), false, DhtPeer::kRttUnknown,
                            time.wall);
  Receive(query, Loopback(7000));
  EXPECT_EQ(Last().find(S(young)), std::string::npos);
  // 208 = 8 entries × 26 bytes, so the answer holds a full set of eight without the young node.
  EXPECT_NE(Last().find("5:nodes208:"), std::string::npos);
}

TEST_F(DhtRpcTest, ErrorBytes) {
  // Error code and message go in the "e" list, and the message still carries an "r" dict with our
  // id. 29 is the byte length of the message text.
  dht->SendError(Loopback(7000), "aa", 205, "Message exceeds maximum size.");
  EXPECT_EQ(Last(), "d1:eli205e29:Message exceeds maximum size.e1:rd2:id20:" + S(kOurId) + "e1:t2:aa1:v4:" + kVersion +
                        "1:y1:ee");
}

struct RefusedCase {
  const char* name;
  std::string datagram;
};

// Datagrams that fail the framing check make HandleDatagram return false and produce no reply.
class HandleDatagramRefuses : public DhtRpcTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(HandleDatagramRefuses, ReturnsFalse) {
  EXPECT_FALSE(Receive(GetParam().datagram, Loopback(7000)));
  EXPECT_TRUE(socket.sent.empty());
}

// Each datagram breaks the single framing rule named by its case.
INSTANTIATE_TEST_SUITE_P(
    Rpc, HandleDatagramRefuses,
    ::testing::Values(RefusedCase{"TenBytes", "d1:ad1:xee"}, RefusedCase{"ThirdByteNotColon", "d12:aaaaaaaaaaaae"},
                      RefusedCase{"NotStartingWithD", "l1:ad2:id20:e"}, RefusedCase{"NotEndingWithE", "d1:ad2:id20:x"},
                      RefusedCase{"Empty", ""}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

struct DroppedCase {
  const char* name;
  std::string datagram;
  SockAddr from;
};

// Dropped queries pass the framing check but get no answer; only silence on the socket is
// asserted.
class DroppedQueries : public DhtRpcTest, public ::testing::WithParamInterface<DroppedCase> {};

TEST_P(DroppedQueries, AreNotAnswered) {
  Receive(GetParam().datagram, GetParam().from);
  EXPECT_TRUE(socket.sent.empty());
}

const std::string kPingArgs = "d2:id20:" + S(kPeerId) + "e";
// An IPv6 sender built from its 18-byte compact form: 16 address bytes followed by a 2-byte port.
const SockAddr kV6From = SockAddr::FromCompact(reinterpret_cast<const uint8_t*>(
                                                   "\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\1\x1b\x58"),
                                               18)
                             .value();

// Query's arguments are method, args, transaction and version. Every case differs from a valid
// ping in one respect, named by the case: version, transaction (the long one is 17 bytes), sender
// family, id, target, method or message type.
INSTANTIATE_TEST_SUITE_P(
    Rpc, DroppedQueries,
    ::testing::Values(
        DroppedCase{"NoVersion", Query("ping", kPingArgs, "aa", ""), Loopback(7000)},
        DroppedCase{"OtherClientFamily", Query("ping", kPingArgs, "aa", std::string("lt\0\1", 4)), Loopback(7000)},
        DroppedCase{"ThreeByteVersion", Query("ping", kPingArgs, "aa", "ct\1"), Loopback(7000)},
        DroppedCase{"TransactionTooLong", Query("ping", kPingArgs, "0123456789abcdefg"), Loopback(7000)},
        DroppedCase{"NoTransaction",
                    "d1:ad2:id20:" + S(kPeerId) + "e1:q4:ping1:v4:" + kVersion + "1:y1:qe", Loopback(7000)},
        DroppedCase{"Ipv6Sender", Query("ping", kPingArgs), kV6From},
        DroppedCase{"NoId", Query("ping", "d1:x1:ye"), Loopback(7000)},
        DroppedCase{"ShortId", Query("ping", "d2:id19:0123456789012345678e"), Loopback(7000)},
        DroppedCase{"ShortTarget", Query("find_node", "d2:id20:" + S(kPeerId) + "6:target3:abce"), Loopback(7000)},
        DroppedCase{"UnknownWithoutTarget", Query("frobnicate", kPingArgs), Loopback(7000)},
        DroppedCase{"UnknownType",
                    "d1:ad2:id20:" + S(kPeerId) + "e1:q4:ping1:t2:aa1:v4:" + kVersion + "1:y1:xe", Loopback(7000)},
        DroppedCase{"NotBencoded", "d1:ad2:id20:zzzz", Loopback(7000)}),
    [](const ::testing::TestParamInfo<DroppedCase>& info) { return info.param.name; });

TEST_F(DhtRpcTest, DisabledNodeNeitherAnswersNorSends) {
  // Disabling stops both directions: incoming queries get no answer, and PingRouter sends nothing.
  dht->Enable(false, 0);
  Receive(Query("ping", kPingArgs), Loopback(7000));
  dht->PingRouter(Loopback(6881));
  EXPECT_TRUE(socket.sent.empty());
}

// Sends a ping to the peer that must answer with kPeerId; records the outcomes.
class RequestTest : public DhtRpcTest {
 protected:
  // With require_id false a null expected id is passed, so a reply with any id is accepted (see
  // AnyIdForRouterPing). The transaction is read back from the sent bytes so that replies can echo
  // it.
  void SendPing(bool require_id = true) {
    const std::string a = "d2:id20:" + S(kOurId) + "e";
    ASSERT_TRUE(dht->SendQuery(
        peer, "ping", a, [this](int flags, const DhtMessage* m) { outcomes.emplace_back(flags, m != nullptr); },
        require_id ? &kPeerId : nullptr));
    t = TransactionOf(Last());
  }
  SockAddr peer = Loopback(7000);
  std::string t;
  // Each entry holds the callback flags and whether a message pointer accompanied them.
  std::vector<std::pair<int, bool>> outcomes;
};

// Soft timeout at 1000 ms: nothing at 999 ms, one callback at 1000 ms and none on the next tick.
// The request stays outstanding, so a reply at 1500 ms still completes it. The rtt is measured
// from the send: 999 + 1 + 500 = 1500.
TEST_F(RequestTest, ReplyAfterSoftTimeoutCompletesTheRequest) {
  SendPing();
  time.AdvanceMs(999);
  dht->Tick();
  EXPECT_TRUE(outcomes.empty());
  time.AdvanceMs(1);
  dht->Tick();
  dht->Tick();  // told once only
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].first, kDhtSoftTimeout);
  time.AdvanceMs(500);
  Receive(Reply(kPeerId, t), peer);
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[1], std::make_pair(int(kDhtReplied), true));
  // No request is left outstanding once the reply completes it.
  EXPECT_FALSE(dht->IsBusy());
  DhtPeer* p = dht->Table().Find(kPeerId, peer);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->rtt, 1500);
  EXPECT_EQ(p->last_reply, time.wall);
}

// At 3999 ms only the soft timeout has been reported; at 4000 ms the hard timeout removes the
// request.
TEST_F(RequestTest, HardTimeoutAtFourSecondsThenLateReplyFindsNothing) {
  SendPing();
  time.AdvanceMs(3999);
  dht->Tick();
  EXPECT_EQ(outcomes.size(), 1u);
  time.AdvanceMs(1);
  dht->Tick();
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[1].first, kDhtHardTimeout);
  // The late reply no longer matches a request, so it neither reaches the callback nor adds the
  // peer to the table.
  Receive(Reply(kPeerId, t), peer);
  EXPECT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(dht->Table().Find(kPeerId, peer), nullptr);
}

struct MismatchCase {
  const char* name;
  node_id_t id;
  SockAddr from;
  bool require_id;
  bool accepted;
};

class ReplyChecks : public RequestTest, public ::testing::WithParamInterface<MismatchCase> {};

// A reply completes the request only if it comes from the queried address and, when an id is
// required, carries that id. A mismatch is ignored and leaves the request outstanding, so IsBusy
// stays true.
TEST_P(ReplyChecks, OnlyMatchingRepliesComplete) {
  SendPing(GetParam().require_id);
  Receive(Reply(GetParam().id, t), GetParam().from);
  EXPECT_EQ(outcomes.size(), GetParam().accepted ? 1u : 0u);
  EXPECT_EQ(dht->IsBusy(), !GetParam().accepted);
}

INSTANTIATE_TEST_SUITE_P(Rpc, ReplyChecks,
                         ::testing::Values(MismatchCase{"Matching", kPeerId, Loopback(7000), true, true},
                                           MismatchCase{"WrongAddress", kPeerId, Loopback(7001), true, false},
                                           MismatchCase{"WrongId", IdOf(0x55), Loopback(7000), true, false},
                                           MismatchCase{"AnyIdForRouterPing", IdOf(0x55), Loopback(7000), false, true}),
                         [](const ::testing::TestParamInfo<MismatchCase>& info) { return info.param.name; });

// A 3-byte prefix of the real transaction and an unknown 4-byte value are both ignored; neither
// cancels the request, and the proper reply still completes it.
TEST_F(RequestTest, TransactionMustBeFourBytesOfAnOutstandingRequest) {
  SendPing();
  Receive(Reply(kPeerId, t.substr(0, 3)), peer);
  Receive(Reply(kPeerId, "zzzz"), peer);
  EXPECT_TRUE(outcomes.empty());
  Receive(Reply(kPeerId, t), peer);
  EXPECT_EQ(outcomes.size(), 1u);
}

// An error message ("y" = "e") completes the request with the same kDhtReplied flag as a normal
// reply.
TEST_F(RequestTest, ErrorReplyIsDelivered) {
  SendPing();
  Receive("d1:eli201e7:Generice1:rd2:id20:" + S(kPeerId) + "e1:t4:" + t + "1:v4:" + kVersion + "1:y1:ee", peer);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].first, kDhtReplied);
}

// Secrets rotate every 300 ticks, and a token is checked against the current and the previous
// secret. It is still valid at 300 and 599 ticks and fails at 600, after the second rotation. A
// different port or a 19-byte prefix fails at once.
TEST_F(DhtRpcTest, TokenValidUntilTheSecondRotation) {
  const SockAddr requester = Loopback(7000);
  const sha1_hash token = dht->MakeToken(requester);
  const std::string text(reinterpret_cast<const char*>(token.data()), token.size());
  EXPECT_TRUE(dht->TokenValid(text, requester));
  EXPECT_FALSE(dht->TokenValid(text, Loopback(7001)));
  EXPECT_FALSE(dht->TokenValid(text.substr(0, 19), requester));
  TickFor(300);  // first rotation: still valid through the previous secret
  EXPECT_TRUE(dht->TokenValid(text, requester));
  TickFor(299);
  EXPECT_TRUE(dht->TokenValid(text, requester));
  TickFor(1);
  EXPECT_FALSE(dht->TokenValid(text, requester));
}

TEST_F(DhtRpcTest, TokenIsSha1OfSecretAddressAndPort) {
  // Fresh secrets from known random words: 0xAABBCCDD, 0x11223344.
  random.queued = {0xAABBCCDD, 0x11223344};
  dht->RebuildTable();  // draws two new secrets; the queued pair becomes the previous one
  const SockAddr requester = SockAddr::FromV4(0x01020304, 0x0506);
  // Each 32-bit value is written low byte first: the two secrets, then the address 0x01020304,
  // then the port 0x0506 padded with two zero bytes, 16 bytes in all.
  const uint8_t input[16] = {0xDD, 0xCC, 0xBB, 0xAA, 0x44, 0x33, 0x22, 0x11, 4, 3, 2, 1, 6, 5, 0, 0};
  const sha1_hash expected = DhtSha1(input, sizeof input);
  EXPECT_TRUE(dht->TokenValid(std::string(reinterpret_cast<const char*>(expected.data()), 20), requester));
}

// With rate 100, five ticks would add 500, but the quota stops at 300, three times the rate.
TEST_F(DhtRpcTest, QuotaRisesByTheRateUpToThreeTimesAndDropsQueriesWhenNegative) {
  dht->SetRate(100);
  TickFor(5);
  EXPECT_EQ(dht->Quota(), 300);
  for (int i = 0; i < 8; ++i) dht->PingRouter(Loopback(uint16_t(6000 + i)));
  // Eight pings push the quota below -100. While it is negative, the incoming ping is dropped and
  // counted under no_quota.
  EXPECT_LT(dht->Quota(), -100);
  const size_t sent = socket.sent.size();
  Receive(Query("ping", kPingArgs), Loopback(7000));
  EXPECT_EQ(socket.sent.size(), sent);
  EXPECT_EQ(dht->Stats().no_quota.messages, 1u);
  // The next tick brings the quota up to -100, below which it is not kept; after that each tick
  // adds 100 (0, then 100).
  dht->Tick();
  EXPECT_EQ(dht->Quota(), -100 + 0);  // clamped to -rate, then ...
  dht->Tick();
  EXPECT_EQ(dht->Quota(), 0);
  dht->Tick();
  EXPECT_EQ(dht->Quota(), 100);
}

// A router ping that hard-times out after 4 ticks sets the bootstrap state to 60, and the ping is
// repeated 60 ticks later. A second failure sets it to 120, so the wait doubles with each failure.
TEST_F(DhtRpcTest, RouterPingFailuresBackOff) {
  dht->AddRouter(Loopback(6881));
  TickFor(1);  // bootstrap state 1 -> 0: routers pinged
  ASSERT_EQ(socket.sent.size(), 1u);
  TickFor(4);  // hard timeout
  EXPECT_EQ(dht->BootstrapState(), 60 - 0);
  EXPECT_EQ(dht->OutstandingRouterPings(), 0);
  TickFor(60);
  EXPECT_EQ(socket.sent.size(), 2u);
  TickFor(4);
  EXPECT_EQ(dht->BootstrapState(), 120);
}

// The router's reply to the ping sets the bootstrap state to 0 and starts a lookup through the
// router.
TEST_F(DhtRpcTest, RouterReplyStartsBootstrapLookupThatEndsAtFifteenWithFewNodes) {
  const SockAddr router = Loopback(6881);
  const node_id_t router_id = IdOf(0x77);
  dht->AddRouter(router);
  TickFor(1);
  // This reply answers the router ping, the only message sent so far.
  Receive(Reply(router_id, TransactionOf(Last())), router);
  EXPECT_EQ(dht->BootstrapState(), 0);
  // The lookup asks the router for our id with the last bit flipped.
  node_id_t target = kOurId;
  target[19] ^= 1;
  ASSERT_EQ(socket.sent.size(), 2u);
  EXPECT_NE(Last().find("6:target20:" + S(target)), std::string::npos);
  // An empty nodes list ends the lookup with fewer than eight nodes known, which sets the
  // bootstrap state to 15.
  Receive(Reply(router_id, TransactionOf(Last()), "5:nodes0:"), router);
  EXPECT_EQ(dht->BootstrapState(), 15);
}

// The first tick finds no router to ping. The router added afterwards is pinged on tick 300 (1 +
// 298 = 299 ticks still quiet, then 300), not at once.
TEST_F(DhtRpcTest, BelowEightNodesEveryThreeHundredTicksBootstrapsAgain) {
  TickFor(1);  // no routers yet: nothing to ping
  dht->AddRouter(Loopback(6881));
  TickFor(298);
  EXPECT_TRUE(socket.sent.empty());
  TickFor(1);
  ASSERT_EQ(socket.sent.size(), 1u);
  EXPECT_NE(Last().find("4:ping"), std::string::npos);
}

// Answers every query sent since `from` as the node at its destination would.
class BootstrappedTest : public DhtRpcTest {
 protected:
  // Replies to each query since `from` with the id registered for its destination port and an
  // empty node list, so each lookup learns nothing new and can end. ids.at throws for an
  // unregistered port, so a query sent anywhere unexpected fails the test.
  void AnswerFrom(size_t from) {
    for (size_t i = from; i < socket.sent.size(); ++i) {
      const auto [to, message] = socket.sent[i];
      Receive(Reply(ids.at(to.port), TransactionOf(message), "5:nodes0:"), to);
    }
  }
  // Twelve nodes plus the router. Answering can cause new sends, so the loop keeps answering until
  // a round adds no new messages; each round answers only the messages that existed before it.
  void Bootstrap() {
    for (uint16_t i = 0; i < 12; ++i) {
      ids[uint16_t(8000 + i)] = IdOf(uint8_t(0x20 + i * 0x10), uint8_t(i));
      dht->Table().UpdateNode(ids[uint16_t(8000 + i)], Loopback(uint16_t(8000 + i)), false, DhtPeer::kRttUnknown,
                              time.wall);
    }
    ids[6881] = IdOf(0x77);
    dht->AddRouter(Loopback(6881));
    TickFor(1);
    size_t answered = 0;
    while (answered < socket.sent.size()) {
      const size_t next = socket.sent.size();
      AnswerFrom(answered);
      answered = next;
    }
  }
  std::map<uint16_t, node_id_t> ids;
};

// After bootstrap every bucket is refreshed, two a tick from a bucket of the node's own
// choosing, so that nodes that start together fill their far buckets within seconds;
// then maintenance returns to one step every seven ticks.
TEST_F(BootstrappedTest, LookupWithEnoughNodesCompletesBootstrapThenRefreshesEveryBucketTwoATick) {
  Bootstrap();
  // With at least eight nodes the bootstrap lookup ends in state -2, unlike the 15 seen with few
  // nodes.
  EXPECT_EQ(dht->BootstrapState(), -2);
  EXPECT_GE(dht->NodeCount(), 8);
  const size_t buckets = dht->Table().Buckets().size();
  // The bucket a refresh lookup started at `i` aims at; none when it is no refresh.
  auto refreshed_bucket = [&](size_t i) -> std::optional<size_t> {
    const std::string& m = socket.sent[i].second;
    const auto at = m.find("6:target20:");
    // 11 is the length of "6:target20:"; the 20 id bytes follow it.
    if (m.find("9:find_node") == std::string::npos || at == std::string::npos) return std::nullopt;
    node_id_t target;
    std::memcpy(target.data(), m.data() + at + 11, 20);
    return dht->Table().BucketIndex(target);
  };
  std::vector<size_t> order;
  // (buckets + 1) / 2 ticks cover every bucket at two a tick. For example, 5 buckets take 3 ticks:
  // 2, 2, then 1.
  for (size_t tick = 0; tick < (buckets + 1) / 2; ++tick) {
    const size_t before = socket.sent.size();
    TickFor(1);
    std::set<size_t> this_tick;
    for (size_t i = before; i < socket.sent.size(); ++i)
      if (auto b = refreshed_bucket(i)) this_tick.insert(*b);
    // The min covers the last tick of an odd count, which refreshes only one bucket.
    EXPECT_EQ(this_tick.size(), std::min<size_t>(2, buckets - order.size())) << "tick " << tick;
    order.insert(order.end(), this_tick.begin(), this_tick.end());
    // Answering each tick's queries lets those lookups finish, so no timeouts spill into later
    // ticks.
    AnswerFrom(before);
  }
  std::set<size_t> all(order.begin(), order.end());
  // The pass covers every bucket, and no bucket twice.
  EXPECT_EQ(all.size(), buckets);
  // The pass is over: the next refresh waits for the seven-tick cycle and a stale bucket.
  const size_t after = socket.sent.size();
  TickFor(3);
  for (size_t i = after; i < socket.sent.size(); ++i) EXPECT_FALSE(refreshed_bucket(i)) << socket.sent[i].second;
}

// Pinging a bucket keeps it active but does not put off its refresh lookup.
TEST_F(BootstrappedTest, BucketsAreRefreshedAgainOnceStaleHoweverOftenPinged) {
  Bootstrap();
  size_t seen = socket.sent.size();
  // Ticks through the refresh pass that follows bootstrap, answering everything so that every
  // lookup ends.
  for (size_t tick = 0; tick < dht->Table().Buckets().size(); ++tick) {  // the pass after bootstrap
    TickFor(1);
    AnswerFrom(seen);
    seen = socket.sent.size();
  }
  std::vector<int> refresh_ticks;
  for (int tick = 1; tick <= 1000; ++tick) {
    TickFor(1);
    for (size_t i = seen; i < socket.sent.size(); ++i)
      if (socket.sent[i].second.find("9:find_node") != std::string::npos) refresh_ticks.push_back(tick);
    AnswerFrom(seen);
    seen = socket.sent.size();
  }
  // Pings every seven ticks meanwhile; no refresh until 810 s after the pass, then each
  // bucket on its next turn.
  ASSERT_FALSE(refresh_ticks.empty());
  // The bucket count is subtracted because the loop above already spent that many ticks, some of
  // them after the pass had refreshed its last bucket.
  EXPECT_GE(refresh_ticks.front(), 810 - int(dht->Table().Buckets().size()));
}

TEST_F(DhtRpcTest, RouterPingOutcomesReachTheReplyCallbackAndPacketLog) {
  std::vector<std::pair<bool, SockAddr>> outcomes;
  std::vector<int> logged;
  dht->SetReplyCallback([&](bool replied, const SockAddr& router) { outcomes.emplace_back(replied, router); });
  // The third argument is 0 for a sent packet and 1 for a received one.
  dht->SetPacketLogCallback([&](const uint8_t*, size_t, int received) { logged.push_back(received); });
  dht->PingRouter(Loopback(6881));
  dht->PingRouter(Loopback(6882));
  const std::string reply = Reply(IdOf(0x77), TransactionOf(socket.sent[0].second));
  // Only datagrams passed through HandleDatagramLogged reach the packet log as received.
  EXPECT_TRUE(dht->HandleDatagramLogged(&socket, reinterpret_cast<const uint8_t*>(reply.data()), reply.size(),
                                        Loopback(6881)));
  TickFor(4);
  // The answered router reports true. The other router reports false once its ping hard-times out
  // within the four ticks.
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[0], std::make_pair(true, Loopback(6881)));
  EXPECT_EQ(outcomes[1], std::make_pair(false, Loopback(6882)));
  // Two pings out (0, 0), the reply in (1), then the bootstrap lookup's first query out (0).
  EXPECT_EQ(logged, (std::vector<int>{0, 0, 1, 0}));  // the reply starts the bootstrap lookup
  EXPECT_EQ(dht->OutstandingRouterPings(), 0);
}

TEST(NodeIdTest, Crc32cCheckValue) {
  const char* text = "123456789";
  // 0xE3069283 is the standard CRC-32C check value for "123456789".
  EXPECT_EQ(Crc32c(reinterpret_cast<const uint8_t*>(text), 9), 0xE3069283u);
}

TEST(NodeIdTest, DerivedFromExternalAddress) {
  // The random function hands out values in order: r = 0x2D, then 0x05, then the 16 values
  // 0xA0..0xAF.
  std::deque<uint32_t> values = {0x2D, 0x05};  // r, then the rand() XORed into byte 2
  for (uint32_t i = 0; i < 16; ++i) values.push_back(0xA0 + i);
  auto random = [&] {
    const uint32_t v = values.front();
    values.pop_front();
    return v;
  };
  const SockAddr external = SockAddr::FromV4(0x7C1F4A15, 4000);  // 124.31.74.21
  const node_id_t id = MakeNodeId(random_from_numbers(random), external);
  // Traced: (124 & 3) = 0 and (0x2D & 7) << 5 = 0xA0, so the masked bytes are 0xA0, 15, 10, 21.
  const uint8_t masked[4] = {uint8_t((124 & 0x03) | ((0x2D & 7) << 5)), 31 & 0x0F, 74 & 0x3F, 21};
  const uint32_t crc = Crc32c(masked, 4);
  // Bytes 0 and 1 are the top two bytes of the CRC. Byte 2 is the third byte XORed with the second
  // random value. Bytes 3..18 come from the next sixteen values, and byte 19 is r.
  EXPECT_EQ(id[0], uint8_t(crc >> 24));
  EXPECT_EQ(id[1], uint8_t(crc >> 16));
  EXPECT_EQ(id[2], uint8_t((crc >> 8) ^ 0x05));
  for (size_t i = 3; i < 19; ++i) EXPECT_EQ(id[i], uint8_t(0xA0 + i - 3));
  EXPECT_EQ(id[19], 0x2D);
}

TEST_F(DhtRpcTest, NewExternalAddressGivesANewIdAndKeepsTheTable) {
  // The voter reads the fake wall clock. The reply below reports our address through its "ip" key.
  ExternalIPVoter voter(DhtSha1, [this] { return time.wall; });
  dht->SetExternalAddressVoter(&voter);
  const SockAddr responder = SockAddr::FromV4(0x01000001, 7000);  // a public reporter
  const SockAddr ours = SockAddr::FromV4(0x7C1F4A15, 4000);
  // A confirmed node that is already in the table must survive the change of id.
  dht->Table().UpdateNode(IdOf(0x90, 1), Loopback(8000), true, 10, time.wall);
  const std::string a = "d2:id20:" + S(kOurId) + "e";
  ASSERT_TRUE(dht->SendQuery(responder, "ping", a, nullptr, nullptr));
  // The extra arguments of Reply are an empty body and the compact address to report as ours.
  Receive(Reply(kPeerId, TransactionOf(Last()), "", Compact(ours)), responder);
  EXPECT_NE(dht->Id(), kOurId);
  EXPECT_EQ(dht->ExternalAddress(), ours);
  EXPECT_TRUE(dht->IsEnabled());
  // The table is kept rather than rebuilt: the old node remains, and the responder has been added.
  EXPECT_NE(dht->Table().Find(IdOf(0x90, 1), Loopback(8000)), nullptr);
  EXPECT_NE(dht->Table().Find(kPeerId, responder), nullptr);
  // The id follows the rule for that address: CRC-32C of the masked address on top.
  const uint8_t r = dht->Id()[19];
  const uint8_t masked[4] = {uint8_t((124 & 0x03) | ((r & 7) << 5)), 31 & 0x0F, 74 & 0x3F, 21};
  const uint32_t crc = Crc32c(masked, 4);
  EXPECT_EQ(dht->Id()[0], uint8_t(crc >> 24));
  EXPECT_EQ(dht->Id()[1], uint8_t(crc >> 16));
  // Byte 2 is compared only in its top five bits; the low three are left to the random value XORed
  // in.
  EXPECT_EQ(dht->Id()[2] & 0xF8, uint8_t(crc >> 8) & 0xF8);
  // The same winner again changes nothing.
  const node_id_t id = dht->Id();
  ASSERT_TRUE(dht->SendQuery(responder, "ping", a, nullptr, nullptr));
  Receive(Reply(kPeerId, TransactionOf(Last()), "", Compact(ours)), responder);
  // The same winning address gives no new id.
  EXPECT_EQ(dht->Id(), id);
}

// The find_node lookup: four requests in flight, one extra query per soft timeout, K = 8.
class FindNodeLookupTest : public DhtRpcTest {
 protected:
  // Twelve nodes whose ids differ from the target IdOf(0xC0) only in the second byte (1..12), so
  // ports 9000.. are ordered from closest to farthest. `done` counts calls of the completion
  // callback.
  void SetUp() override {
    DhtRpcTest::SetUp();
    for (uint16_t i = 0; i < 12; ++i) {
      ids[uint16_t(9000 + i)] = IdOf(0xC0, uint8_t(i + 1));
      dht->Table().UpdateNode(ids[uint16_t(9000 + i)], Loopback(uint16_t(9000 + i)), false, DhtPeer::kRttUnknown,
                              time.wall);
    }
    dht->StartFindNode(IdOf(0xC0), [this] { ++done; });
  }
  // Replies to the index-th sent query from its destination; by default the reply carries an empty
  // node list.
  void Answer(size_t index, const std::string& extra = "5:nodes0:") {
    const auto [to, message] = socket.sent[index];
    Receive(Reply(ids.at(to.port), TransactionOf(message), extra), to);
  }
  std::map<uint16_t, node_id_t> ids;
  int done = 0;
};

TEST_F(FindNodeLookupTest, AsksTheFourClosestThenOneMorePerSoftTimeout) {
  ASSERT_EQ(socket.sent.size(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(socket.sent[i].first, Loopback(uint16_t(9000 + i)));
  // One tick soft-times out all four requests, and each soft timeout adds one query to the next
  // closest node, giving eight.
  TickFor(1);
  ASSERT_EQ(socket.sent.size(), 8u);
  for (size_t i = 4; i < 8; ++i) EXPECT_EQ(socket.sent[i].first, Loopback(uint16_t(9000 + i)));
  // Once the eight closest have answered, the lookup completes exactly once and sends nothing
  // more.
  for (size_t i = 0; i < 8; ++i) Answer(i);
  EXPECT_EQ(done, 1);
  EXPECT_EQ(socket.sent.size(), 8u);  // the eight closest answered: nothing more to ask
}

// Queries sent at tick 0 hard-time out at tick 4, and those sent at tick 1 at tick 5. The hard
// timeouts add no queries, so the count stays at eight.
TEST_F(FindNodeLookupTest, HardTimeoutsFailNodesWithoutNewQueries) {
  TickFor(5);
  EXPECT_EQ(socket.sent.size(), 8u);
  EXPECT_EQ(done, 1);
  // The eight nodes asked all failed and were removed; only the four never asked remain.
  EXPECT_EQ(dht->NodeCount(), 4);  // never-replied nodes go at their first failure
}

TEST_F(FindNodeLookupTest, CloserNodesFromAnAnswerAreAskedAndAnswersWithoutNodesCountAsFailures) {
  const node_id_t closer = IdOf(0xC0);
  ids[9100] = closer;
  std::string nodes = S(closer) + std::string("\x7f\0\0\x01\x23\x8c", 6);  // 127.0.0.1:9100
  // 26 = one entry of a 20-byte id and a 6-byte address. The closer node is queried at once as the
  // fifth send.
  Answer(0, "5:nodes26:" + nodes);
  ASSERT_EQ(socket.sent.size(), 5u);
  EXPECT_EQ(socket.sent[4].first, Loopback(9100));
  Answer(1, "");  // neither "nodes" nor "values": a failure of that node
  EXPECT_EQ(dht->Table().Find(ids[9001], Loopback(9001)), nullptr);
  // Removing the failed node frees a slot, so one more node is asked.
  EXPECT_EQ(socket.sent.size(), 6u);  // the window widened past the failed entry
}

// dht.dat
class DhtStateTest : public DhtRpcTest {
 protected:
  // Left empty so that Start does not run: each test sets state_to_load first, and SetSockets then
  // triggers the load.
  void SetUp() override {}
  // "age" stores the wall time of the save (now minus age_seconds), not a duration.
  std::string State(int64_t age_seconds, const std::string& nodes) {
    return BencWriter()
        .Dict()
        .Key("age")
        .Int(time.wall - age_seconds)
        .Key("id")
        .Str(kSavedId)
        .Key("nodes")
        .Str(nodes)
        .End()
        .Take();
  }
  const node_id_t kSavedId = IdOf(0x42, 0x42);
};

// Two 26-byte node entries, each a 20-byte id followed by a 6-byte compact address.
const std::string kTwoNodes = S(IdOf(0x90, 1)) + std::string("\x7f\0\0\x01\x1f\x40", 6) + S(IdOf(0x91, 2)) +
                              std::string("\x7f\0\0\x01\x1f\x41", 6);

struct LoadCase {
  const char* name;
  int64_t age;
  std::string nodes;
  bool id_restored;
  int node_count;
};

class StateLoad : public DhtStateTest, public ::testing::WithParamInterface<LoadCase> {};

// State is accepted only if it was saved less than 7200 s ago and not in the future. A nodes
// string of 27 bytes loads no node at all while the id is kept; an empty string also keeps the id.
TEST_P(StateLoad, RestoresOnlyFreshWellFormedState) {
  const LoadCase& c = GetParam();
  state_to_load = State(c.age, c.nodes);
  dht->SetSockets(&socket, &socket);
  EXPECT_EQ(dht->Id() == kSavedId, c.id_restored);
  EXPECT_EQ(dht->NodeCount(), c.node_count);
}

INSTANTIATE_TEST_SUITE_P(Rpc, StateLoad,
                         ::testing::Values(LoadCase{"SavedAt7199s", 7199, kTwoNodes, true, 2},
                                           LoadCase{"SavedAt7200s", 7200, kTwoNodes, false, 0},
                                           LoadCase{"TwentySevenByteNodes", 0, kTwoNodes.substr(0, 27), true, 0},
                                           LoadCase{"EmptyNodes", 0, "", true, 0},
                                           LoadCase{"FromTheFuture", -10, kTwoNodes, false, 0}),
                         [](const ::testing::TestParamInfo<LoadCase>& info) { return info.param.name; });

TEST_F(DhtStateTest, NotADictionaryLoadsNothing) {
  state_to_load = "li1ee";
  dht->SetSockets(&socket, &socket);
  // A document that is not a dictionary is ignored, so the node keeps an id other than the saved
  // one and has no nodes.
  EXPECT_NE(dht->Id(), kSavedId);
  EXPECT_EQ(dht->NodeCount(), 0);
}

TEST_F(DhtStateTest, SaveKeepsHealthyIpv4LiveNodesOnly) {
  // Start is called here because this fixture's SetUp does not call it.
  Start();
  auto& table = dht->Table();
  table.UpdateNode(IdOf(0x90, 1), Loopback(8000), true, 10, time.wall);
  table.UpdateNode(IdOf(0x91, 2), Loopback(8001), true, 10, time.wall);
  table.NodeFailed(IdOf(0x91, 2), Loopback(8001));  // fail count 1, kept in the table
  table.UpdateNode(IdOf(0x92, 3), kV6From, true, 10, time.wall);
  ASSERT_EQ(dht->NodeCount(), 3);
  // Shutdown writes the state through the save callback and disables the node. Only the IPv4 node
  // with no failure is written: the failed node and the IPv6 node are left out.
  dht->Shutdown();
  EXPECT_EQ(saved, "d3:agei" + std::to_string(time.wall) + "e2:id20:" + S(kOurId) + "5:nodes26:" + S(IdOf(0x90, 1)) +
                       Compact(Loopback(8000)) + "e");
  EXPECT_FALSE(dht->IsEnabled());

  // A new node restores the id and the node from that file.
  auto again = std::make_unique<DhtImpl>(nullptr, [&](BencEntity& e) {
    Decode(reinterpret_cast<const uint8_t*>(saved.data()), e, reinterpret_cast<const uint8_t*>(saved.data() + saved.size()));
  }, time.Ticks(), time.Wall(), random.Source());
  again->SetSockets(&socket, &socket);
  EXPECT_EQ(again->Id(), kOurId);
  EXPECT_EQ(again->NodeCount(), 1);
}

}  // namespace
}  // namespace libcommunicator
