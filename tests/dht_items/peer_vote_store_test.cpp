// Peer store (announce, get_peers, scrape filters, limits, expiry) and vote store.
#include <gtest/gtest.h>

#include "dht/peer_store.h"
#include "dht/vote_store.h"

namespace libcommunicator {
namespace {

// Builds the compact form of 10.0.0.host with the port in big-endian order: Peer(1, 100) is the
// bytes 10, 0, 0, 1, 0, 100.
compact_peer_t Peer(uint8_t host, uint16_t port) { return {10, 0, 0, host, uint8_t(port >> 8), uint8_t(port)}; }
// Two hashes that differ in their first byte, so the store keeps them as separate entries.
const item_hash_t kHash{1, 2, 3};
const item_hash_t kOther{9};

TEST(PeerStore, AnnounceThenGetPeersReturnsPeersAndName) {
  PeerStore store;
  EXPECT_TRUE(store.Announce(kHash, "name", Peer(1, 100), false, 10));
  // The fourth argument marks a seed; later announces keep the name the first one gave, so neither
  // "ignored" nor "x" shows up.
  EXPECT_TRUE(store.Announce(kHash, "ignored", Peer(2, 200), true, 10));
  EXPECT_TRUE(store.Announce(kHash, "x", Peer(1, 100), false, 20));  // refresh, not a new peer
  EXPECT_EQ(store.PeerCount(), 2u);
  const GetPeersResult r = store.GetPeers(kHash, false, false);
  ASSERT_TRUE(r.known);
  EXPECT_EQ(r.name, "name");
  EXPECT_EQ(r.values, (std::vector<compact_peer_t>{Peer(1, 100), Peer(2, 200)}));
  EXPECT_FALSE(r.has_scrape);
  EXPECT_FALSE(store.GetPeers(kOther, false, false).known);
  // With the second flag set, seeds are left out: Peer(2, 200) came in as a seed, and Peer(1, 100)
  // was last refreshed as a non-seed.
  EXPECT_EQ(store.GetPeers(kHash, true, false).values, (std::vector<compact_peer_t>{Peer(1, 100)}));
}

TEST(PeerStore, EntriesStaySortedByInfoHash) {
  PeerStore store;
  // Inserted out of order (5, 1, 9, 3); the entries must come back strictly ascending.
  for (uint8_t b : {5, 1, 9, 3}) store.Announce(item_hash_t{b}, "", Peer(b, 1), false, 0);
  const auto& e = store.Entries();
  ASSERT_EQ(e.size(), 4u);
  for (size_t i = 1; i < e.size(); ++i) EXPECT_LT(e[i - 1].info_hash, e[i].info_hash);
}

TEST(PeerStore, NameIsCutTo128BytesAndAnswerTo100Peers) {
  PeerStore store;
  // 150 distinct hosts (0 to 149) share one hash and a 300-byte name, so both caps are exceeded.
  for (int i = 0; i < 150; ++i) store.Announce(kHash, std::string(300, 'n'), Peer(uint8_t(i), 1), false, 0);
  const GetPeersResult r = store.GetPeers(kHash, false, false);
  EXPECT_EQ(r.name.size(), 128u);
  EXPECT_EQ(r.values.size(), 100u);
}

TEST(PeerStore, RefusesNewPeersWhenFullButRefreshesKnownOnes) {
  // The limit of two counts peers across all hashes: the kOther peer takes the second place, so a
  // third new peer is refused while a known one is still refreshed, even with its seed flag
  // changed.
  PeerStore store(Sha1, 2);
  EXPECT_TRUE(store.Announce(kHash, "", Peer(1, 1), false, 0));
  EXPECT_TRUE(store.Announce(kOther, "", Peer(2, 1), false, 0));
  EXPECT_FALSE(store.Announce(kHash, "", Peer(3, 1), false, 0));
  EXPECT_TRUE(store.Announce(kHash, "", Peer(1, 1), true, 5));
  EXPECT_EQ(store.PeerCount(), 2u);
}

TEST(PeerStore, ScrapeFiltersSeparateSeedsFromPeers) {
  PeerStore store;
  store.Announce(kHash, "", Peer(1, 1), true, 0);
  store.Announce(kHash, "", Peer(2, 1), false, 0);
  store.Announce(kHash, "", Peer(3, 1), false, 0);
  // The third flag asks for scrape filters; the expected ones are rebuilt below from the same
  // addresses, the seed alone in one and the two non-seeds in the other.
  const GetPeersResult r = store.GetPeers(kHash, false, true);
  ASSERT_TRUE(r.has_scrape);
  scrape_filter_t seeds{}, peers{};
  const compact_peer_t p1 = Peer(1, 1), p2 = Peer(2, 1), p3 = Peer(3, 1);
  AddToScrapeFilter(seeds, std::span<const uint8_t, 4>(p1.data(), 4), Sha1);
  AddToScrapeFilter(peers, std::span<const uint8_t, 4>(p2.data(), 4), Sha1);
  AddToScrapeFilter(peers, std::span<const uint8_t, 4>(p3.data(), 4), Sha1);
  EXPECT_EQ(r.seeds, seeds);
  EXPECT_EQ(r.peers, peers);
  EXPECT_FALSE(store.GetPeers(kOther, false, true).has_scrape);
}

TEST(PeerStore, ScrapeFilterPositionsFollowTheScrapeExtension) {
  // SHA-1 of 127.0.0.1 starts 0x4b 0x52 0x86 0xf4 ...: positions 0x524b % 2048 and 0xf486 % 2048.
  scrape_filter_t f{};
  const uint8_t ip[4] = {127, 0, 0, 1};
  const item_hash_t h = Sha1(std::span<const uint8_t>(ip, 4));
  AddToScrapeFilter(f, std::span<const uint8_t, 4>(ip, 4), Sha1);
  // Each position is a little-endian 16-bit number from hash bytes 0-1 and 2-3, reduced to the
  // 2048 bits of the filter; bit p lives in byte p / 8 at bit p % 8.
  const size_t p1 = (h[0] | (h[1] << 8)) % 2048, p2 = (h[2] | (h[3] << 8)) % 2048;
  EXPECT_TRUE(f[p1 / 8] & (1 << (p1 % 8)));
  EXPECT_TRUE(f[p2 / 8] & (1 << (p2 % 8)));
  int set = 0;
  for (uint8_t b : f) set += __builtin_popcount(b);
  // No other bit may be set; when both positions coincide, only one bit is.
  EXPECT_EQ(set, p1 == p2 ? 1 : 2);
}

TEST(PeerStore, PeersOlderThan1800SecondsExpireAndEmptyHashesGo) {
  PeerStore store;
  store.Announce(kHash, "", Peer(1, 1), false, 0);
  store.Announce(kHash, "", Peer(2, 1), false, 100);
  store.Announce(kOther, "", Peer(3, 1), false, 0);
  // At 1800 the peers announced at 0 are exactly 1800 seconds old and stay; at 1801 they go, and
  // kOther, left with no peer, disappears.
  store.Expire(1800);
  EXPECT_EQ(store.PeerCount(), 3u);
  store.Expire(1801);
  EXPECT_EQ(store.PeerCount(), 1u);
  EXPECT_FALSE(store.GetPeers(kOther, false, false).known);
  EXPECT_EQ(store.GetPeers(kHash, false, false).values, (std::vector<compact_peer_t>{Peer(2, 1)}));
}

TEST(VoteStore, CountsRatingsAndIgnoresOutOfRange) {
  VoteStore votes;
  // Counts are indexed by rating minus one, so 5 lands in the last slot and 1 in the first.
  EXPECT_EQ(votes.Vote(kHash, 5, 0), (vote_counts_t{0, 0, 0, 0, 1}));
  EXPECT_EQ(votes.Vote(kHash, 1, 0), (vote_counts_t{1, 0, 0, 0, 1}));
  EXPECT_EQ(votes.Vote(kHash, 0, 0), (vote_counts_t{1, 0, 0, 0, 1}));
  EXPECT_EQ(votes.Vote(kHash, 6, 0), (vote_counts_t{1, 0, 0, 0, 1}));
  // An out-of-range vote on an unknown hash returns zeros and creates no entry, so Size stays 1.
  EXPECT_EQ(votes.Vote(kOther, -1, 0), (vote_counts_t{}));
  EXPECT_EQ(votes.Size(), 1u);
}

TEST(VoteStore, EntriesExpire7200SecondsAfterLastVote) {
  VoteStore votes;
  votes.Vote(kHash, 3, 0);
  votes.Vote(kHash, 3, 100);
  // Age counts from the last vote at 100: at 7299 it is 7199 and the entry stays; at 7300 it is
  // exactly 7200 and the entry goes.
  votes.Expire(7299);
  EXPECT_EQ(votes.Size(), 1u);
  votes.Expire(7300);
  EXPECT_EQ(votes.Size(), 0u);
}

}  // namespace
}  // namespace libcommunicator
