// Peers announced for info hashes (announce_peer / get_peers) and the scrape filters.
//
// Entries are kept sorted by info hash; each has a name (up to 128 bytes) and its peers
// (6-byte compact IPv4 address, seed flag, time of the last announce). At most 4,000,000
// peers in all. Peers not announced for 1800 seconds expire; empty hashes are dropped.
// Scrape filters follow the published DHT scrape extension: 256-byte bloom filters,
// 2 positions from the SHA-1 of the peer's IPv4 address (bytes 0-1 and 2-3, little
// endian, modulo 2048), one for seeds ("BFsd") and one for other peers ("BFpe").
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "dht/signing_input.h"

namespace libcommunicator {

inline constexpr size_t kMaxStoredPeers = 4'000'000;
inline constexpr size_t kMaxPeerNameLength = 128;
inline constexpr int64_t kPeerLifetimeSeconds = 1800;
inline constexpr size_t kMaxPeersInAnswer = 100;
inline constexpr size_t kScrapeFilterBytes = 256;

using compact_peer_t = std::array<uint8_t, 6>;
using scrape_filter_t = std::array<uint8_t, kScrapeFilterBytes>;

void AddToScrapeFilter(scrape_filter_t& filter, std::span<const uint8_t, 4> ip, const Sha1Callback& sha1);

struct StoredPeer {
  compact_peer_t address{};
  bool seed = false;
  int64_t last_announce = 0;
};

struct InfoHashEntry {
  item_hash_t info_hash{};
  std::string name;
  std::vector<StoredPeer> peers;
};

struct GetPeersResult {
  bool known = false;
  std::string name;
  std::vector<compact_peer_t> values;  // up to 100
  bool has_scrape = false;
  scrape_filter_t seeds{};  // "BFsd"
  scrape_filter_t peers{};  // "BFpe"
};

class PeerStore {
 public:
  explicit PeerStore(Sha1Callback sha1 = Sha1, size_t max_peers = kMaxStoredPeers);

  // Adds or refreshes the peer; false when the store is full.
  bool Announce(const item_hash_t& info_hash, const std::string& name, const compact_peer_t& peer, bool seed,
                int64_t now);
  GetPeersResult GetPeers(const item_hash_t& info_hash, bool noseed, bool scrape) const;
  void Expire(int64_t now);

  size_t PeerCount() const { return peer_count_; }
  const std::vector<InfoHashEntry>& Entries() const { return entries_; }

 private:
  Sha1Callback sha1_;
  size_t max_peers_;
  size_t peer_count_ = 0;
  std::vector<InfoHashEntry> entries_;  // sorted by info hash
};

}  // namespace libcommunicator
