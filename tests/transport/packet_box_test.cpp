/*
 * Checks sealing and opening of single boxes: the size limits and their error texts, agreement
 * between sealing with a key pair and with a precomputed shared key, and refusal of tampered boxes
 * and of a bad public key. Every size case runs one shared test. For open cases that test seals a
 * real box of the wanted length, so only a size rule can make it fail.
 */
#include "transport/packet_box.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace libcommunicator {
namespace {

struct size_case {
  const char* name;
  bool seal;
  size_t length;
  size_t capacity;
  const char* error;  // nullptr: succeeds
};

class BoxSizeRules : public ::testing::TestWithParam<size_case> {};

TEST_P(BoxSizeRules, EnforcesLimitsBeforeWork) {
  const auto& c = GetParam();
  secret_key_t key;
  key.bytes.fill(7);
  std::vector<uint8_t> in(c.length, 0x5A), out(c.capacity);
  const box_nonce nonce{};
  if (!c.seal) {  // a real box of the right size, so only the size rules can fail
    // An input of length bytes holds length - 16 plain bytes. Lengths outside 16 to box_max_input
    // keep the filler, which the size rules must refuse before any decryption.
    std::vector<uint8_t> plain(c.length >= 16 ? c.length - 16 : 0, 1);
    if (c.length >= 16 && c.length <= box_max_input) {
      std::vector<uint8_t> sealed(plain.size() + 32);
      box_seal(sealed.data(), sealed.size(), plain.data(), plain.size(), nonce, key);
      std::copy(sealed.begin(), sealed.begin() + c.length, in.begin());
    }
  }
  auto run = [&] {
    return c.seal ? box_seal(out.data(), out.size(), in.data(), in.size(), nonce, key)
                  : box_open(out.data(), out.size(), in.data(), in.size(), nonce, key);
  };
  if (!c.error) {
    // Seal adds 16 bytes and open removes 16.
    EXPECT_EQ(run(), c.seal ? c.length + 16 : c.length - 16);
    return;
  }
  try {
    run();
    FAIL() << "expected " << c.error;
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), c.error);
  }
}

// Seal of 100 needs 132 bytes of room though it writes 116; open of 100 is refused at 115, while
// open of 16 fits in 32 and yields no bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, BoxSizeRules,
    ::testing::Values(size_case{"seal_largest", true, 1968, 2000, nullptr},
                      size_case{"seal_too_big", true, 1969, 4000, "packet too big"},
                      size_case{"seal_capacity_short", true, 100, 131, "destination buffer too short"},
                      size_case{"seal_capacity_exact", true, 100, 132, nullptr},
                      size_case{"open_largest", false, 1984, 2000, nullptr},
                      size_case{"open_too_big", false, 1985, 4000, "packet too big"},
                      size_case{"open_too_small", false, 15, 100, "encrypted packet too small"},
                      size_case{"open_empty_box", false, 16, 32, nullptr},
                      size_case{"open_capacity_short", false, 100, 115, "destination buffer too short"}),
    [](const auto& info) { return info.param.name; });

TEST(PacketBox, KeyPairAndPrecomputedFormsAgreeAndRejectTampering) {
  key_pair a = generate_key_pair(), b = generate_key_pair();
  secret_key_t shared;
  ASSERT_TRUE(box_shared_key(shared, b.public_key, a.secret_key));
  const uint8_t plain[] = "halite";
  box_nonce nonce{};
  nonce[23] = 9;
  uint8_t one[64], two[64], back[64];
  ASSERT_EQ(box_seal(one, sizeof one, plain, sizeof plain, nonce, b.public_key, a.secret_key), sizeof plain + 16);
  box_seal(two, sizeof two, plain, sizeof plain, nonce, shared);
  // Same nonce and same key material, so both forms give identical bytes: the 7 plain bytes,
  // terminator included, plus 16.
  EXPECT_EQ(0, memcmp(one, two, sizeof plain + 16));
  // Opens with the reverse pair, A's public key and B's secret key.
  EXPECT_EQ(box_open(back, sizeof back, one, sizeof plain + 16, nonce, a.public_key, b.secret_key), sizeof plain);
  EXPECT_STREQ(reinterpret_cast<char*>(back), "halite");
  // One flipped bit inside the 23-byte box makes opening throw.
  one[20] ^= 1;
  EXPECT_THROW(box_open(back, sizeof back, one, sizeof plain + 16, nonce, shared), std::invalid_argument);
}

TEST(PacketBox, LowOrderPublicKeyGivesNoSharedKey) {
  key_pair a = generate_key_pair();
  secret_key_t shared;
  EXPECT_FALSE(box_shared_key(shared, public_key_t{}, a.secret_key));
}

}  // namespace
}  // namespace libcommunicator
