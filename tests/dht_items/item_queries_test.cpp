// The get, put, get_peers, announce_peer and vote queries as a remote client sends them:
// datagrams over loopback to a node, answers read back and checked field by field.
#include <gtest/gtest.h>

#include <string>

#include "dht/item_operations.h"
#include "platform/log.h"
#include "tests/dht_items/loopback_swarm.h"

namespace libcommunicator {
namespace {

using testing_support::LoopbackSwarm;

// Copies a byte span into a std::string so that binary keys, signatures and hashes can be spliced
// into hand-built bencoded text.
std::string Bytes(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }
// Bencodes a byte string as its length, a colon, then the bytes: Str("get") gives "3:get", and Str
// of a 20-byte hash gives "20:" followed by the hash.
std::string Str(const std::string& s) { return std::to_string(s.size()) + ":" + s; }

// One loopback UDP socket plays the remote client against a one-node swarm; tests write raw query
// bytes themselves, so the key order and exact fields sent are fully under each test's control.
class ItemQueries : public ::testing::Test {
 protected:
  void SetUp() override {
    // Log output is discarded for the test's duration; TearDown restores the default sink.
    tsy::set_log_sink([](std::string_view) {});
    // Nonblocking, so a missing answer shows up through poll's timeout in Query and never as a
    // recv that blocks forever.
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port stays zero so the kernel picks a free one; the announce test reads it back with
    // getsockname to check the implied port.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  void TearDown() override {
    ::close(fd_);
    tsy::set_log_sink({});
  }

  // Sends a query with argument dictionary contents `args` (after "id") and returns the
  // decoded answer; false when none came.
  bool Query(const std::string& method, const std::string& args, BencEntity& answer) {
    // The top-level keys a, q, t, v, y are written in sorted order; the transaction id "tttt" is
    // echoed back, which ErrorsCarryCodeAndExactText checks in the answer text.
    const std::string q = "d1:ad2:id20:" + std::string(20, 'C') + args + "e1:q" + Str(method) +
                          "1:t4:tttt1:v4:ct" + std::string("\x00\x01", 2) + "1:y1:qe";
    // Every query goes to the swarm's node at index 0.
    const SockAddr to = swarm_.Address(0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(to.V4());
    a.sin_port = htons(to.port);
    ::sendto(fd_, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Pump lets the swarm handle the datagram; poll then waits at most 200 ms, and a timeout makes
    // Query return false, which is how tests assert that a query went unanswered.
    swarm_.Pump();
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) return false;
    // The raw answer bytes are kept in raw_ so tests can check exact text, such as the error
    // string and key order, that the decoded entity hides.
    raw_.resize(2000);
    const ssize_t n = ::recv(fd_, raw_.data(), raw_.size(), 0);
    if (n <= 0) return false;
    raw_.resize(size_t(n));
    answer.Clear();
    // Decode returns null on malformed input, so an undecodable answer also counts as no answer.
    return Decode(raw_.data(), answer, raw_.data() + raw_.size()) != nullptr;
  }

  // Gets a write token by sending a get for a dummy target; returns an empty string when the
  // answer lacks "r" or "token", so a put carrying it would go unanswered.
  std::string Token() {
    BencEntity a;
    EXPECT_TRUE(Query("get", "6:target20:" + std::string(20, 'T'), a));
    const BencEntity* r = a.FindDict("r");
    return r && r->Find("token") ? std::string(r->Find("token")->GetView()) : std::string();
  }

  // Builds put arguments for a mutable item whose key comes from a seed of all 4s, so every call
  // in a test targets the same item; value must already be bencoded (for example "2:v5") because
  // it is appended raw after "1:v", and corrupt flips one signature bit.
  std::string SignedPut(const std::string& value, int64_t seq, const std::string& cas = "", bool corrupt = false) {
    std::array<uint8_t, 32> seed{};
    seed.fill(4);
    Ed25519KeyPairFromSeed(seed, key_, secret_);
    const std::vector<uint8_t> raw(value.begin(), value.end());
    // The signature covers the sequence number and the raw bencoded value, in exactly the bytes
    // SigningInput builds.
    item_sig_t sig = Ed25519Sign(SigningInput(seq, raw), secret_);
    if (corrupt) sig[0] ^= 1;
    std::string args;
    // cas is only sent when non-empty, so an empty string means the put carries no
    // compare-and-swap hash.
    if (!cas.empty()) args += "3:cas" + Str(cas);
    // Each call sends its own get through Token before the put is built, so a fresh token goes
    // with every put.
    return args + "1:k" + Str(Bytes(key_)) + "3:seqi" + std::to_string(seq) + "e3:sig" + Str(Bytes(sig)) +
           "5:token" + Str(Token()) + "1:v" + value;
  }

  // Returns the first element of the "e" list, or 0 when the answer carries no error list, so 0
  // means success in these tests.
  static int ErrorCode(const BencEntity& a) {
    const BencEntity* e = a.FindList("e");
    return e ? int(e->AtInt64(0, 0)) : 0;
  }

  LoopbackSwarm swarm_{1, 3};
  int fd_ = -1;
  std::vector<uint8_t> raw_;
  item_key_t key_{};
  item_secret_t secret_;
};

// An unknown target still yields an id, a 20-byte token, seq 0 and closer nodes, but no "v" or
// "k"; get answers carry no top-level "ip".
TEST_F(ItemQueries, GetOfUnknownTargetAnswersSeqZeroAndTokenWithoutIp) {
  BencEntity a;
  ASSERT_TRUE(Query("get", "6:target20:" + std::string(20, 'T'), a));
  EXPECT_EQ(a.Find("ip"), nullptr);
  const BencEntity* r = a.FindDict("r");
  ASSERT_NE(r, nullptr);
  EXPECT_NE(r->FindBytesExact("id", 20), nullptr);
  EXPECT_NE(r->FindBytesExact("token", 20), nullptr);
  EXPECT_EQ(r->FindInt64("seq", -1), 0);
  EXPECT_NE(r->Find("nodes"), nullptr);
  EXPECT_EQ(r->Find("v"), nullptr);
  EXPECT_EQ(r->Find("k"), nullptr);
}

TEST_F(ItemQueries, ImmutablePutThenGetReturnsTheRawValue) {
  BencEntity a;
  // The value "li1e2:abe" is a bencoded list of 1 and "ab"; an immutable item's target is the
  // SHA-1 of those raw bytes, which the get below recomputes.
  ASSERT_TRUE(Query("put", "5:token" + Str(Token()) + "1:vli1e2:abe", a));
  EXPECT_EQ(std::string(a.Find("y")->GetView()), "r");
  const std::string raw = "li1e2:abe";
  const item_hash_t target = Sha1(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()));
  ASSERT_TRUE(Query("get", "6:target" + Str(Bytes(target)), a));
  // The stored value comes back byte for byte at the end of "r".
  const std::string text(raw_.begin(), raw_.end());
  // The value is followed by the "e" that closes "r", so "v" is the last key in "r" and the list
  // was returned unchanged.
  EXPECT_NE(text.find("1:vli1e2:abee"), std::string::npos) << text;
  // Immutable items answer with seq 0.
  EXPECT_EQ(a.FindDict("r")->FindInt64("seq", -1), 0);
}

TEST_F(ItemQueries, PutWithoutValidTokenIsNotAnswered) {
  BencEntity a;
  // A made-up 20-byte token and a missing token both make the node drop the put silently, so Query
  // times out.
  EXPECT_FALSE(Query("put", "5:token20:" + std::string(20, 'x') + "1:v2:hi", a));
  EXPECT_FALSE(Query("put", "1:v2:hi", a));
}

TEST_F(ItemQueries, ErrorsCarryCodeAndExactText) {
  BencEntity a;
  // A 1001-byte value is one over the 1000-byte limit, so the node answers with error 205.
  ASSERT_TRUE(Query("put", "5:token" + Str(Token()) + "1:v1001:" + std::string(1001, 'x'), a));
  EXPECT_EQ(ErrorCode(a), 205);
  const std::string text(raw_.begin(), raw_.end());
  // rfind with position 0 is a prefix check: the error answer starts with the code and exact text,
  // then still carries "r" with the node's id.
  EXPECT_EQ(text.rfind("d1:eli205e29:Message exceeds maximum size.e1:rd2:id20:", 0), 0u) << text;
  EXPECT_NE(text.find("e1:t4:tttt1:v4:ct"), std::string::npos);
  // The last seven bytes show type "e" is the final key and closes the answer.
  EXPECT_EQ(text.substr(text.size() - 7), "1:y1:ee");

  // One flipped signature bit makes the node reject the put with 206.
  ASSERT_TRUE(Query("put", SignedPut("2:hi", 1, "", true), a));
  EXPECT_EQ(ErrorCode(a), 206);
}

TEST_F(ItemQueries, MutableSequenceAndCasRules) {
  BencEntity a;
  // Stores seq 5; then seq 4 is lower and gets 302, seq 6 with a cas of twenty 'w' bytes does not
  // match the stored hash and gets 301, and seq 6 with the hash of SigningInput(5, "2:v5") is
  // accepted.
  ASSERT_TRUE(Query("put", SignedPut("2:v5", 5), a));
  EXPECT_EQ(ErrorCode(a), 0);
  ASSERT_TRUE(Query("put", SignedPut("2:v4", 4), a));
  EXPECT_EQ(ErrorCode(a), 302);
  ASSERT_TRUE(Query("put", SignedPut("2:v6", 6, std::string(20, 'w')), a));
  EXPECT_EQ(ErrorCode(a), 301);
  const std::vector<uint8_t> stored = {'2', ':', 'v', '5'};
  ASSERT_TRUE(Query("put", SignedPut("2:v6", 6, Bytes(Sha1(SigningInput(5, stored)))), a));
  EXPECT_EQ(ErrorCode(a), 0);
  // A mutable item's target is the SHA-1 of its 32-byte public key.
  ASSERT_TRUE(Query("get", "6:target" + Str(Bytes(Sha1(key_))), a));
  const BencEntity* r = a.FindDict("r");
  EXPECT_EQ(r->FindInt64("seq", 0), 6);
  EXPECT_NE(r->FindBytesExact("k", 32), nullptr);
  EXPECT_NE(r->FindBytesExact("sig", 64), nullptr);
  // The stored "2:v6" decodes to the string "v6" in the answer.
  EXPECT_EQ(std::string(r->Find("v")->GetView()), "v6");
}

TEST_F(ItemQueries, AnnounceThenGetPeersWithScrape) {
  BencEntity a;
  const std::string info_hash = "9:info_hash20:" + std::string(20, 'H');
  // implied_port 1 makes the node record the sender's UDP port in place of "port"; the check on
  // the peer entry below confirms it.
  ASSERT_TRUE(Query("announce_peer", "12:implied_porti1e" + info_hash + "4:name4:room4:porti1e4:seedi1e5:token" +
                                         Str(Token()),
                    a));
  // Announce answers carry the sender's address as a 6-byte "ip".
  EXPECT_NE(a.FindBytesExact("ip", 6), nullptr);
  // scrape 1 asks for the two 256-byte filters "BFsd" and "BFpe" alongside the peer list.
  ASSERT_TRUE(Query("get_peers", info_hash + "6:scrapei1e", a));
  const BencEntity* r = a.FindDict("r");
  ASSERT_NE(r, nullptr);
  EXPECT_NE(r->FindBytesExact("BFsd", 256), nullptr);
  EXPECT_NE(r->FindBytesExact("BFpe", 256), nullptr);
  // "n" echoes the name given in the announce.
  EXPECT_EQ(std::string(r->Find("n")->GetView()), "room");
  const BencEntity* values = r->FindList("values");
  ASSERT_NE(values, nullptr);
  ASSERT_EQ(values->Count(), 1u);
  size_t n = 0;
  // A peer entry holds 4 address bytes, then the port in network byte order at bytes 4 and 5.
  const uint8_t* peer = values->AtBytes(0, &n);
  ASSERT_EQ(n, 6u);
  sockaddr_in me{};
  socklen_t len = sizeof me;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&me), &len);
  EXPECT_EQ((peer[4] << 8) | peer[5], ntohs(me.sin_port)) << "implied port is the sender's";
  // Announcing needs a port unless implied, and a valid token.
  EXPECT_FALSE(Query("announce_peer", info_hash + "5:token" + Str(Token()), a));
  // A token of "bad" fails validation, so even a well-formed announce goes unanswered.
  EXPECT_FALSE(Query("announce_peer", "12:implied_porti1e" + info_hash + "5:token3:bad", a));
}

TEST_F(ItemQueries, VoteCountsRatings) {
  BencEntity a;
  const std::string target = "6:target20:" + std::string(20, 'V');
  // Two votes of rating 2 from this same socket are both counted.
  ASSERT_TRUE(Query("vote", target + "5:token" + Str(Token()) + "4:votei2e", a));
  ASSERT_TRUE(Query("vote", target + "5:token" + Str(Token()) + "4:votei2e", a));
  const BencEntity* v = a.FindDict("r")->FindList("v");
  ASSERT_NE(v, nullptr);
  // The answer's "v" list has five counts, and index 1 holds 2 after the two votes of rating 2.
  ASSERT_EQ(v->Count(), 5u);
  EXPECT_EQ(v->AtInt64(1, 0), 2);
  EXPECT_NE(a.FindBytesExact("ip", 6), nullptr);
  // A vote with the token "bad" gets no answer.
  EXPECT_FALSE(Query("vote", target + "5:token3:bad4:votei2e", a));
}

}  // namespace
}  // namespace libcommunicator
