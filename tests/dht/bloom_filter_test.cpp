// The bloom filter of reporters and storing nodes: membership, clearing and the
// estimate of distinct entries.
#include "dht/bloom_filter.h"

#include <gtest/gtest.h>

#include "dht/dht.h"

namespace libcommunicator {
namespace {

// Hashes n as four big-endian bytes, so each n gives the hash its own input.
sha1_hash Digest(uint32_t n) {
  uint8_t bytes[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
  return DhtSha1(bytes, 4);
}

TEST(BloomFilterTest, FindsWhatWasSetUntilCleared) {
  dht_bloom_filter f;
  EXPECT_FALSE(f.find(Digest(1)));
  f.set(Digest(1));
  EXPECT_TRUE(f.find(Digest(1)));
  EXPECT_FALSE(f.find(Digest(2)));
  f.clear();
  EXPECT_FALSE(f.find(Digest(1)));
  // A cleared filter estimates no entries at all.
  EXPECT_EQ(f.size(), 0.0);
}

struct EstimateCase {
  uint32_t entries;
  double tolerance;  // relative
};

class BloomEstimate : public ::testing::TestWithParam<EstimateCase> {};

// Each entry is set twice; the estimate must stay within tolerance times the distinct count plus
// 0.5, e.g. 500 entries at 0.1 allow 449.5 to 550.5.
TEST_P(BloomEstimate, CloseToTheNumberOfDistinctEntries) {
  dht_bloom_filter f;
  for (uint32_t i = 0; i < GetParam().entries; ++i) {
    f.set(Digest(i));
    f.set(Digest(i));  // repeats do not count
  }
  EXPECT_NEAR(f.size(), double(GetParam().entries), GetParam().entries * GetParam().tolerance + 0.5);
}

INSTANTIATE_TEST_SUITE_P(Bloom, BloomEstimate,
                         ::testing::Values(EstimateCase{1, 0.0}, EstimateCase{50, 0.1}, EstimateCase{500, 0.1},
                                           EstimateCase{2000, 0.15}));

// After 1000 distinct entries the estimate stops growing and stays at 16.
TEST(BloomFilterTest, SaturatedFilterReportsItsCapacity) {
  bloom_filter<2, 1> tiny;
  for (uint32_t i = 0; i < 1000; ++i) tiny.set(Digest(i));
  EXPECT_EQ(tiny.size(), 16.0);
}

}  // namespace
}  // namespace libcommunicator
