/*
 * Stores announced peers in a vector of entries sorted by info hash and searched by binary search.
 * Announce refreshes or appends, GetPeers reads one entry, and Expire removes stale peers and then
 * the emptied entries. peer_count_ holds the total over all entries, so the capacity check needs
 * no scan.
 */
#include "dht/peer_store.h"

#include <algorithm>

namespace libcommunicator {

void AddToScrapeFilter(scrape_filter_t& filter, std::span<const uint8_t, 4> ip, const Sha1Callback& sha1) {
  const item_hash_t h = sha1(ip);
  constexpr size_t bits = kScrapeFilterBytes * 8;
  // For example, h[0] 0x34 and h[1] 0x12 give 0x1234, which is 4660; modulo 2048 that is 564, so
  // bit 4 of byte 70 is set.
  const size_t positions[2] = {(size_t(h[0]) | (size_t(h[1]) << 8)) % bits,
                               (size_t(h[2]) | (size_t(h[3]) << 8)) % bits};
  for (size_t p : positions) filter[p / 8] |= uint8_t(1u << (p % 8));
}

PeerStore::PeerStore(Sha1Callback sha1, size_t max_peers) : sha1_(std::move(sha1)), max_peers_(max_peers) {}

static auto LowerBound(std::vector<InfoHashEntry>& v, const item_hash_t& h) {
  return std::lower_bound(v.begin(), v.end(), h,
                          [](const InfoHashEntry& e, const item_hash_t& key) { return e.info_hash < key; });
}

bool PeerStore::Announce(const item_hash_t& info_hash, const std::string& name, const compact_peer_t& peer, bool seed,
                         int64_t now) {
  auto it = LowerBound(entries_, info_hash);
  // A known peer is refreshed before the capacity check, so a full store still refreshes it. An
  // existing entry's name is not changed.
  if (it != entries_.end() && it->info_hash == info_hash) {
    for (StoredPeer& p : it->peers) {
      if (p.address == peer) {
        p.seed = seed;
        p.last_announce = now;
        return true;
      }
    }
  }
  if (peer_count_ >= max_peers_) return false;
  if (it == entries_.end() || it->info_hash != info_hash) {
    InfoHashEntry fresh;
    fresh.info_hash = info_hash;
    fresh.name = name.substr(0, kMaxPeerNameLength);
    // Inserting at the lower bound keeps entries_ sorted.
    it = entries_.insert(it, std::move(fresh));
  }
  it->peers.push_back({peer, seed, now});
  ++peer_count_;
  return true;
}

GetPeersResult PeerStore::GetPeers(const item_hash_t& info_hash, bool noseed, bool scrape) const {
  GetPeersResult out;
  auto it = std::lower_bound(entries_.begin(), entries_.end(), info_hash,
                             [](const InfoHashEntry& e, const item_hash_t& key) { return e.info_hash < key; });
  if (it == entries_.end() || it->info_hash != info_hash) return out;
  out.known = true;
  out.name = it->name;
  for (const StoredPeer& p : it->peers) {
    // The cap of 100 counts only listed peers; seeds skipped under noseed do not count toward it.
    if (out.values.size() >= kMaxPeersInAnswer) break;
    if (noseed && p.seed) continue;
    out.values.push_back(p.address);
  }
  // The filters cover every stored peer, not only those placed in values.
  if (scrape) {
    out.has_scrape = true;
    for (const StoredPeer& p : it->peers)
      AddToScrapeFilter(p.seed ? out.seeds : out.peers, std::span<const uint8_t, 4>(p.address.data(), 4), sha1_);
  }
  return out;
}

void PeerStore::Expire(int64_t now) {
  for (InfoHashEntry& e : entries_) {
    const size_t before = e.peers.size();
    std::erase_if(e.peers, [&](const StoredPeer& p) { return now - p.last_announce > kPeerLifetimeSeconds; });
    // Keeps peer_count_ equal to the sum of all peer lists.
    peer_count_ -= before - e.peers.size();
  }
  std::erase_if(entries_, [](const InfoHashEntry& e) { return e.peers.empty(); });
}

}  // namespace libcommunicator
