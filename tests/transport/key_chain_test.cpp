/*
 * Checks the per-packet key chain: a sending_chain and a receiving_chain are started from one
 * shared key and counter x. Each packet is sealed under its own key and carries only the low 16
 * bits of its counter as a header. The fixture seals through the sender and opens through the
 * receiver. The tests cover key derivation, the nonce layout, which late, early, replayed or
 * tampered deliveries the receiver accepts, and how a 16-bit header is widened to a full counter.
 */
#include "transport/key_chain.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace libcommunicator {
namespace {

struct sealed_packet {
  std::vector<uint8_t> box;
  uint16_t header = 0;
};

class KeyChain : public ::testing::Test {
 protected:
  // Both chains get the same key, every byte 0x42, and the same start counter, so the receiver can
  // derive the sender's keys.
  void start(uint16_t x) {
    shared.bytes.fill(0x42);
    sender.start(shared, x);
    receiver.start(shared, x);
  }
  sealed_packet seal(const std::string& text) {
    sealed_packet p;
    // Room is the text plus 32; the box is then cut to the size seal returns, which for "same" is
    // 20 bytes, since opening it yields 4.
    p.box.resize(text.size() + 32);
    p.box.resize(sender.seal(reinterpret_cast<const uint8_t*>(text.data()), text.size(), p.box.data(), p.box.size(),
                             p.header));
    return p;
  }
  std::string open(const sealed_packet& p) {
    uint8_t out[2048];
    // The receiver throws on any packet it refuses; 2048 bytes cover every packet these tests
    // seal.
    const size_t n = receiver.open(p.box.data(), p.box.size(), p.header, out, sizeof out);
    return std::string(reinterpret_cast<char*>(out), n);
  }
  std::string open_error(const sealed_packet& p) {
    try {
      open(p);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  secret_key_t shared;
  sending_chain sender;
  receiving_chain receiver;
};

TEST_F(KeyChain, FreshChainStartsAtXAndUsesANewKeyPerPacket) {
  start(0x0102);
  EXPECT_EQ(sender.counter(), 0x0102u);
  const auto first = seal("same"), second = seal("same");
  EXPECT_EQ(first.header, 0x0102);
  EXPECT_EQ(second.header, 0x0103);
  // First key: HMAC-SHA-256(shared, nonce of x); the next one its SHA-256.
  secret_key_t k0, k1;
  const box_nonce n0 = data_nonce(0x0102), n1 = data_nonce(0x0103);
  crypto_auth_hmacsha256(k0.data(), n0.data(), n0.size(), shared.data());
  crypto_hash_sha256(k1.data(), k0.data(), 32);
  uint8_t out[64];
  EXPECT_EQ(box_open(out, sizeof out, first.box.data(), first.box.size(), n0, k0), 4u);
  // The second packet does not open under the first key, so the key moves on per packet.
  EXPECT_THROW(box_open(out, sizeof out, second.box.data(), second.box.size(), n1, k0), std::invalid_argument);
  EXPECT_EQ(box_open(out, sizeof out, second.box.data(), second.box.size(), n1, k1), 4u);
}

TEST_F(KeyChain, DataNonceIsCounterBigEndianAfterSixteenZeros) {
  const box_nonce n = data_nonce(0x0102030405060708ull);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(n[i], 0);
  // Bytes 16 to 23 hold the counter most significant first, so 0x0102030405060708 gives 1 through
  // 8.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(n[16 + i], i + 1);
}

// Delivery orders, as offsets from x; "!" marks a delivery that must fail with the text.
struct order_case {
  const char* name;
  uint16_t x;
  std::vector<int> order;
  std::map<size_t, std::string> failures;  // index in order -> error text
};

class KeyChainOrder : public KeyChain, public ::testing::WithParamInterface<order_case> {};

TEST_P(KeyChainOrder, DeliversWithinTheWindowAndRejectsTheRest) {
  const auto& c = GetParam();
  start(c.x);
  int highest = 0;
  for (int i : c.order) highest = std::max(highest, i);
  std::vector<sealed_packet> packets;
  // Packets are sealed in counter order, so packet i carries counter x + i and the text "packet
  // i".
  for (int i = 0; i <= highest; ++i) packets.push_back(seal("packet " + std::to_string(i)));
  for (size_t step = 0; step < c.order.size(); ++step) {
    const int i = c.order[step];
    if (auto f = c.failures.find(step); f != c.failures.end()) {
      const uint64_t next_before = receiver.next();
      EXPECT_EQ(open_error(packets[i]), f->second) << "step " << step;
      EXPECT_EQ(receiver.next(), next_before) << "a rejected packet moved the chain";
    } else {
      EXPECT_EQ(open(packets[i]), "packet " + std::to_string(i)) << "step " << step;
    }
  }
}

// In eight_ahead, offset 8 is refused while next is x and opens once 0 and 1 have moved next to x
// + 2. After offset 8 or 9 has opened, offset 1 fails. The wrap cases start at 0xFFFC and 0xFFFE,
// so headers pass 0xFFFF back to 0 mid-sequence.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeyChainOrder,
    ::testing::Values(
        order_case{"in_order", 7, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {}},
        order_case{"swap_then_replay", 7, {0, 2, 1, 1}, {{3, "failed to decrypt packet"}}},
        order_case{"loss", 7, {0, 3, 6, 9, 12}, {}},
        // The key of counter next + 8 takes the slot of next.
        order_case{"seven_ahead", 7, {7, 1, 2, 3, 4, 5, 6, 0}, {{7, "failed to decrypt packet"}}},
        order_case{"eight_ahead_rejected_then_in_order", 7, {8, 0, 1, 8}, {{0, "too many missed nonces"}}},
        order_case{"late_after_jump", 7, {0, 8, 2, 3, 4, 5, 6, 7, 1}, {{8, "failed to decrypt packet"}}},
        order_case{"slot_reused_is_too_old", 7, {0, 8, 9, 1}, {{3, "failed to decrypt packet"}}},
        order_case{"replay_of_first", 7, {0, 0}, {{1, "failed to decrypt packet"}}},
        order_case{"across_the_16_bit_wrap", 0xFFFC, {0, 1, 3, 2, 4, 6, 5, 7}, {}},
        order_case{"late_across_the_wrap", 0xFFFE, {0, 5, 1, 3, 2, 4}, {}}),
    [](const auto& info) { return info.param.name; });

TEST_F(KeyChain, TamperedPacketLeavesTheChainAsItWas) {
  start(1);
  auto good = seal("good");
  auto bad = good;
  // One flipped bit must make open throw and keep next() at 1, so the untouched copy still opens
  // afterwards.
  bad.box[3] ^= 0x80;
  EXPECT_EQ(open_error(bad), "failed to decrypt packet");
  EXPECT_EQ(receiver.next(), 1u);
  EXPECT_EQ(open(good), "good");
  EXPECT_EQ(receiver.next(), 2u);
  EXPECT_EQ(receiver.reference(), 1u);
}

struct widen_case {
  uint64_t ref;
  uint16_t m;
  uint64_t expected;
};

class Widen : public ::testing::TestWithParam<widen_case> {};

TEST_P(Widen, PicksTheNearestCounter) {
  // widen returns the counter with low 16 bits m nearest ref. For ref 0x10005 and m 0x8004,
  // 0x18004 is 0x7FFF ahead and wins over 0x08004, which is 0x8001 behind.
  EXPECT_EQ(receiving_chain::widen(GetParam().ref, GetParam().m), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, Widen,
                         ::testing::Values(widen_case{0x1FFFF, 0x0001, 0x20001}, widen_case{0x20001, 0xFFFF, 0x1FFFF},
                                           widen_case{0x12345, 0x2345, 0x12345}, widen_case{0xFFFF, 0x0000, 0x10000},
                                           widen_case{0x10000, 0xFFFF, 0xFFFF}, widen_case{0x10005, 0x0003, 0x10003},
                                           widen_case{0x10005, 0x8004, 0x18004}, widen_case{0x18005, 0x0004, 0x20004}));

TEST(WidenOverflow, CounterPastTheTopThrows) {
  // The nearest counter for m 0 would be 2^64, which does not fit, so widen throws overflow_error.
  EXPECT_THROW(receiving_chain::widen(0xFFFFFFFFFFFFFFF0ull, 0x0000), std::overflow_error);
}

}  // namespace
}  // namespace libcommunicator
