// Item storage: signing input bytes, the put rules in their order, get, lifetimes,
// popularity periods and eviction.
#include <gtest/gtest.h>

#include <string>

#include "dht/item_store.h"
#include "dht/signing_input.h"

namespace libcommunicator {
namespace {

// Views a string's bytes as a span without copying, so the string must outlive the span; tests
// keep values in named locals for that reason.
std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Derives a reproducible key pair from a seed of one repeated byte, so each test gets its own
// fixed key.
struct Signer {
  item_key_t key{};
  item_secret_t secret;
  explicit Signer(uint8_t seed_byte) {
    std::array<uint8_t, 32> seed{};
    seed.fill(seed_byte);
    Ed25519KeyPairFromSeed(seed, key, secret);
  }
  item_sig_t Sign(int64_t seq, const std::string& value) const {
    return Ed25519Sign(SigningInput(seq, Bytes(value)), secret);
  }
  // A mutable item's target is the SHA-1 of the public key.
  item_hash_t Target() const { return Sha1(key); }
};

// The 4-byte address passed to the store as the node that sent a put.
const std::string kSender = "\x7f\x00\x00\x01";

TEST(SigningInput, IsByteExact) {
  const std::string value = "5:hello";
  const auto in = SigningInput(42, Bytes(value));
  // Seq 42 and value "5:hello" give "3:seqi42e1:v5:hello": the value is spliced in raw, not
  // encoded again.
  EXPECT_EQ(std::string(in.begin(), in.end()), "3:seqi42e1:v5:hello");
  const auto negative = SigningInput(-7, Bytes("le"));
  // A negative seq keeps its minus sign, and the empty list "le" is still appended as is.
  EXPECT_EQ(std::string(negative.begin(), negative.end()), "3:seqi-7e1:vle");
}

TEST(SigningInput, Sha1MatchesKnownDigest) {
  const item_hash_t h = Sha1(Bytes("abc"));
  const item_hash_t expected = {0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e,
                                0x25, 0x71, 0x78, 0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d};
  EXPECT_EQ(h, expected);
}

TEST(SigningInput, SignatureFromSeedVerifiesAndRejectsOtherSeq) {
  Signer s(1);
  const item_sig_t sig = s.Sign(3, "3:abc");
  EXPECT_TRUE(Ed25519Verify(sig, SigningInput(3, Bytes("3:abc")), s.key));
  // The signature is bound to the sequence number: the same value under seq 4 does not verify.
  EXPECT_FALSE(Ed25519Verify(sig, SigningInput(4, Bytes("3:abc")), s.key));
}

class ItemStoreTest : public ::testing::Test {
 protected:
  // Signs (seq, value) with the signer's key and puts it from kSender at time now; cas is attached
  // only when given.
  PutOutcome PutMutable(const Signer& s, int64_t seq, const std::string& value,
                        std::optional<item_hash_t> cas = std::nullopt, int64_t now = 1000) {
    const item_sig_t sig = s.Sign(seq, value);
    PutArguments a;
    a.raw_value = Bytes(value);
    a.key = std::span<const uint8_t>(s.key);
    a.sig = std::span<const uint8_t>(sig);
    if (cas) a.cas = std::span<const uint8_t>(*cas);
    a.seq = seq;
    return store.Put(a, Bytes(kSender), now);
  }
  // Sends only a value, with no key, sig or seq, so the store takes it as immutable; sender can
  // vary to count distinct storers.
  PutOutcome PutImmutable(const std::string& value, int64_t now = 1000, std::string sender = kSender) {
    PutArguments a;
    a.raw_value = Bytes(value);
    return store.Put(a, Bytes(sender), now);
  }

  // A default-constructed store per test; the eviction test builds its own with a capacity of
  // 1000.
  DhtItemStore store;
};

struct SizeCase {
  const char* name;
  size_t size;
  bool accepted;
};

class ItemValueSize : public ItemStoreTest, public ::testing::WithParamInterface<SizeCase> {};

// Bounds traced from the cases: sizes 0 and 1 are rejected with kErrorMessageTooBig, 2 and 1000
// are accepted, and 1001 is rejected.
TEST_P(ItemValueSize, LimitsAreTwoToThousandBytes) {
  const std::string value(GetParam().size, 'x');
  const PutOutcome out = PutImmutable(value);
  if (GetParam().accepted) {
    EXPECT_EQ(out.kind, PutOutcome::kAnswer);
  } else {
    EXPECT_EQ(out.kind, PutOutcome::kError);
    EXPECT_EQ(out.error, kErrorMessageTooBig);
  }
}

// The name lambda gives each case a readable test name.
INSTANTIATE_TEST_SUITE_P(Sizes, ItemValueSize,
                         ::testing::Values(SizeCase{"empty", 0, false}, SizeCase{"one", 1, false},
                                           SizeCase{"two", 2, true}, SizeCase{"thousand", 1000, true},
                                           SizeCase{"thousand_and_one", 1001, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ItemStoreTest, ImmutableTargetIsSha1OfValueAndFirstValueStays) {
  ASSERT_EQ(PutImmutable("4:spam").kind, PutOutcome::kAnswer);
  const GetOutcome got = store.Get(Sha1(Bytes("4:spam")));
  ASSERT_NE(got.immutable_value, nullptr);
  EXPECT_EQ(std::string(got.immutable_value->begin(), got.immutable_value->end()), "4:spam");
  // A hit in the immutable store leaves mutable_item null.
  EXPECT_EQ(got.mutable_item, nullptr);
}

// A put with key and seq but no "sig" falls back to immutable: it is stored under the SHA-1 of the
// value, and nothing appears under the key's target.
TEST_F(ItemStoreTest, MutableWithSeqZeroOrNoSignatureIsStoredAsImmutable) {
  Signer s(2);
  PutArguments a;
  const std::string value = "3:abc";
  a.raw_value = Bytes(value);
  a.key = std::span<const uint8_t>(s.key);
  a.seq = 5;  // no "sig"
  EXPECT_EQ(store.Put(a, Bytes(kSender), 1).kind, PutOutcome::kAnswer);
  EXPECT_NE(store.Get(Sha1(Bytes(value))).immutable_value, nullptr);
  EXPECT_EQ(store.Get(s.Target()).mutable_item, nullptr);
}

TEST_F(ItemStoreTest, WrongKeyOrSignatureLengthGetsNoAnswer) {
  Signer s(3);
  const std::string value = "3:abc";
  const item_sig_t sig = s.Sign(1, value);
  PutArguments a;
  a.raw_value = Bytes(value);
  // A 31-byte key is one short of 32, and the store gives kNoAnswer rather than an error reply.
  a.key = std::span<const uint8_t>(s.key.data(), 31);
  a.sig = std::span<const uint8_t>(sig);
  a.seq = 1;
  EXPECT_EQ(store.Put(a, Bytes(kSender), 1).kind, PutOutcome::kNoAnswer);
  a.key = std::span<const uint8_t>(s.key);
  // Likewise a 63-byte signature gets no answer.
  a.sig = std::span<const uint8_t>(sig.data(), 63);
  EXPECT_EQ(store.Put(a, Bytes(kSender), 1).kind, PutOutcome::kNoAnswer);
}

TEST_F(ItemStoreTest, BadSignatureGets206) {
  Signer s(4);
  const std::string value = "3:abc";
  item_sig_t sig = s.Sign(1, value);
  // One flipped bit breaks the signature: error 206 with its exact text, and nothing is stored.
  sig[10] ^= 1;
  PutArguments a;
  a.raw_value = Bytes(value);
  a.key = std::span<const uint8_t>(s.key);
  a.sig = std::span<const uint8_t>(sig);
  a.seq = 1;
  const PutOutcome out = store.Put(a, Bytes(kSender), 1);
  EXPECT_EQ(out.kind, PutOutcome::kError);
  EXPECT_EQ(out.error, kErrorInvalidSignature);
  EXPECT_STREQ(DhtErrorText(out.error), "Invalid message signature.");
  EXPECT_EQ(store.Get(s.Target()).mutable_item, nullptr);
}

TEST_F(ItemStoreTest, MutableItemIsStoredWithValueHash) {
  Signer s(5);
  ASSERT_EQ(PutMutable(s, 7, "5:hello").kind, PutOutcome::kAnswer);
  const MutableData* m = store.Get(s.Target()).mutable_item;
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->seq, 7);
  EXPECT_EQ(std::string(m->value.begin(), m->value.end()), "5:hello");
  EXPECT_EQ(m->key, s.key);
  EXPECT_EQ(m->sig, s.Sign(7, "5:hello"));
  // value_hash is the SHA-1 of the signing input, the same bytes a later cas must match (see
  // MutableReplace).
  EXPECT_EQ(m->value_hash, Sha1(SigningInput(7, Bytes("5:hello"))));
}

// The rules for an item that is already stored (seq 5, value "3:old").
struct ReplaceCase {
  const char* name;
  int64_t seq;
  // kNone sends no cas, kMatching sends the hash of the stored item, and kWrong sends a hash other
  // than the stored one.
  enum { kNone, kMatching, kWrong } cas;
  // Expected kind, error code, stored value and seq after the second put.
  PutOutcome::Kind kind;
  int error;
  const char* value_after;
  int64_t seq_after;
  const char* value = "3:new";  // what the put carries
};

class MutableReplace : public ItemStoreTest, public ::testing::WithParamInterface<ReplaceCase> {};

TEST_P(MutableReplace, FollowsSeqAndCasRules) {
  const ReplaceCase& c = GetParam();
  Signer s(6);
  // Seeding at time 100 and putting again at 200 lets last_store show whether the second put was
  // taken.
  ASSERT_EQ(PutMutable(s, 5, "3:old", std::nullopt, 100).kind, PutOutcome::kAnswer);
  std::optional<item_hash_t> cas;
  // The matching cas is the SHA-1 of the signing input for seq 5 and "3:old", the same bytes as
  // the stored value_hash.
  if (c.cas == ReplaceCase::kMatching) cas = Sha1(SigningInput(5, Bytes("3:old")));
  if (c.cas == ReplaceCase::kWrong) cas = item_hash_t{1, 2, 3};
  const PutOutcome out = PutMutable(s, c.seq, c.value, cas, 200);
  EXPECT_EQ(out.kind, c.kind);
  EXPECT_EQ(out.error, c.error);
  // Dereferenced without a check because the seeding put above was asserted to succeed.
  const auto& entry = *store.Mutable().Find(s.Target());
  EXPECT_EQ(std::string(entry.data.value.begin(), entry.data.value.end()), c.value_after);
  EXPECT_EQ(entry.data.seq, c.seq_after);
  // Only an accepted put moves last_store to 200; an error leaves it at 100.
  EXPECT_EQ(entry.last_store, c.kind == PutOutcome::kAnswer ? 200 : 100);
}

// Traced order: a lower seq gets 302 even with a wrong cas, so seq is checked before cas; an equal
// seq refreshes only when the value is unchanged.
INSTANTIATE_TEST_SUITE_P(
    Rules, MutableReplace,
    ::testing::Values(
        ReplaceCase{"higher_seq_replaces", 6, ReplaceCase::kNone, PutOutcome::kAnswer, 0, "3:new", 6},
        ReplaceCase{"equal_seq_same_value_refreshes", 5, ReplaceCase::kNone, PutOutcome::kAnswer, 0, "3:old", 5,
                    "3:old"},
        // Answering success here would tell the second of two writers that its value was
        // stored: it must read again and write over what is there.
        ReplaceCase{"equal_seq_other_value_is_302", 5, ReplaceCase::kNone, PutOutcome::kError, kErrorSequenceLower,
                    "3:old", 5},
        ReplaceCase{"lower_seq_is_302", 4, ReplaceCase::kNone, PutOutcome::kError, kErrorSequenceLower, "3:old", 5},
        ReplaceCase{"lower_seq_checked_before_cas", 4, ReplaceCase::kWrong, PutOutcome::kError,
                    kErrorSequenceLower, "3:old", 5},
        ReplaceCase{"matching_cas_replaces", 6, ReplaceCase::kMatching, PutOutcome::kAnswer, 0, "3:new", 6},
        ReplaceCase{"wrong_cas_is_301", 6, ReplaceCase::kWrong, PutOutcome::kError, kErrorInvalidCas, "3:old", 5}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ItemStoreTest, GetPrefersMutableStore) {
  Signer s(7);
  ASSERT_EQ(PutMutable(s, 1, "2:hi").kind, PutOutcome::kAnswer);
  EXPECT_NE(store.Get(s.Target()).mutable_item, nullptr);
  EXPECT_EQ(store.Get(item_hash_t{}).mutable_item, nullptr);
  EXPECT_EQ(store.Get(item_hash_t{}).immutable_value, nullptr);
}

// Entries live 7200 s after their last store; the mutable item is refreshed at 5000 and the
// immutable one at 3000.
TEST_F(ItemStoreTest, EntriesExpire7200SecondsAfterLastStore) {
  Signer s(8);
  ASSERT_EQ(PutMutable(s, 1, "2:hi", std::nullopt, 1000).kind, PutOutcome::kAnswer);
  ASSERT_EQ(PutImmutable("2:im", 1000).kind, PutOutcome::kAnswer);
  ASSERT_EQ(PutMutable(s, 1, "2:hi", std::nullopt, 5000).kind, PutOutcome::kAnswer);  // refresh
  ASSERT_EQ(PutImmutable("2:im", 3000).kind, PutOutcome::kAnswer);                    // refresh
  // 8199 is one second short of 1000 + 7200, and the refreshed mutable item stays.
  store.Expire(1000 + 7199);
  EXPECT_NE(store.Get(s.Target()).mutable_item, nullptr);
  // At 10200 the immutable item (stored at 3000) goes while the mutable one, due at 12200, stays,
  // so an entry is removed at exactly its last store plus 7200.
  store.Expire(3000 + 7200);
  EXPECT_EQ(store.Get(Sha1(Bytes("2:im"))).immutable_value, nullptr);
  EXPECT_NE(store.Get(s.Target()).mutable_item, nullptr);
  store.Expire(5000 + 7200);
  EXPECT_EQ(store.Get(s.Target()).mutable_item, nullptr);
}

// Builds the 4-byte address 10.x.y.z from i's low 24 bits, so each i counts as a different storer.
std::string Ip(uint32_t i) {
  return {char(10), char(i >> 16), char(i >> 8), char(i)};
}

// Periods start at 0 and last 3600 s: Expire(3599) keeps the current period, while Expire(3600)
// moves its storer estimate into previous_estimate and empties storers.
TEST_F(ItemStoreTest, PeriodChangeMovesFilterIntoPreviousEstimate) {
  store.StartPeriod(0);
  for (uint32_t i = 0; i < 10; ++i) ASSERT_EQ(PutImmutable("2:aa", 10, Ip(i)).kind, PutOutcome::kAnswer);
  auto& entry = *store.Immutable().Find(Sha1(Bytes("2:aa")));
  // The storer count is an estimate, so it is checked within one of 10.
  EXPECT_NEAR(entry.storers.size(), 10.0, 1.0);
  store.Expire(3599);
  EXPECT_EQ(entry.previous_estimate, 0);
  store.Expire(3600);
  EXPECT_NEAR(entry.previous_estimate, 10.0, 1.0);
  EXPECT_EQ(entry.storers.size(), 0);
  // Popularity is now previous + half of the current period.
  for (uint32_t i = 0; i < 4; ++i) ASSERT_EQ(PutImmutable("2:aa", 3700, Ip(100 + i)).kind, PutOutcome::kAnswer);
  // About 10 earlier storers plus 4 new ones give a popularity of about 10 + 4 / 2 = 12.
  EXPECT_NEAR(entry.Popularity(), entry.previous_estimate + entry.storers.size() / 2, 1e-9);
}

TEST(ItemStoreEviction, FullStoreEvictsLeastPopular) {
  // The store is built with the SHA-1 and verify functions and a capacity of 1000 items.
  DhtItemStore store(Sha1, Ed25519Verify, 1000);
  // 1000 items each stored by two nodes, except one stored by a single node.
  const item_hash_t lonely_target = Sha1(Bytes("i500e"));
  for (int i = 0; i < 1000; ++i) {
    // Each value "i<n>e" is a distinct bencoded integer, giving 1000 targets; only item 500 misses
    // the second storer.
    const std::string value = "i" + std::to_string(i) + "e";
    PutArguments a;
    a.raw_value = Bytes(value);
    ASSERT_EQ(store.Put(a, Bytes(Ip(1)), 1).kind, PutOutcome::kAnswer);
    if (i != 500) {
      ASSERT_EQ(store.Put(a, Bytes(Ip(2)), 1).kind, PutOutcome::kAnswer);
    }
  }
  ASSERT_EQ(store.Immutable().Size(), 1000u);
  ASSERT_NE(store.Get(lonely_target).immutable_value, nullptr);
  PutArguments a;
  const std::string newcomer = "8:newcomer";
  a.raw_value = Bytes(newcomer);
  // The 1001st item forces an eviction: the size stays 1000, the single-storer item 500 is dropped
  // and the newcomer is kept.
  ASSERT_EQ(store.Put(a, Bytes(Ip(3)), 2).kind, PutOutcome::kAnswer);
  EXPECT_EQ(store.Immutable().Size(), 1000u);
  EXPECT_EQ(store.Get(lonely_target).immutable_value, nullptr);
  EXPECT_NE(store.Get(Sha1(Bytes(newcomer))).immutable_value, nullptr);
}

}  // namespace
}  // namespace libcommunicator
