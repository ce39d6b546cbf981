/*
 * Keeps buckets_ sorted by prefix, each bucket holding the ids that match its prefix from bit 159
 * down to bit span. A full bucket that contains our own id splits. Other full buckets evict
 * failing or redundant nodes, keep a replacement list, and promote from it when live nodes fail.
 * ClosestNodes walks outward from the target's bucket to collect candidates.
 */
#include "dht/routing_table.h"

#include <algorithm>

namespace libcommunicator {

void RoutingTable::Reset(int64_t now) {
  buckets_.clear();
  buckets_.reserve(160);
  for (size_t i = 0; i < kInitialBuckets; ++i) {
    DhtBucket b;
    // Each initial bucket fixes the top five bits, bits 159 to 155. For example, i 2 gives a first
    // byte of 0x10, which matches the ids starting with bits 00010.
    b.prefix[0] = uint8_t(i << 3);
    b.span = 155;
    b.last_activity = now;
    b.last_refresh = now;
    buckets_.push_back(std::move(b));
  }
}

size_t RoutingTable::BucketIndex(const node_id_t& id) const {
  // Finds the last bucket whose prefix is not above id. This relies on the lexicographic order of
  // std::array matching the big-endian number. Ids below the first prefix map to bucket 0.
  auto it = std::upper_bound(buckets_.begin(), buckets_.end(), id,
                             [](const node_id_t& v, const DhtBucket& b) { return v < b.prefix; });
  return it == buckets_.begin() ? 0 : size_t(it - buckets_.begin()) - 1;
}

size_t RoutingTable::NodeCount() const {
  size_t n = 0;
  for (const auto& b : buckets_) n += b.live.size() + b.replacement.size();
  return n;
}

bool RoutingTable::Contains(const DhtBucket& b, const node_id_t& id) const {
  for (int bit = 159; bit >= b.span; --bit)
    if (IdBit(id, bit) != IdBit(b.prefix, bit)) return false;
  return true;
}

// Reads up to three bits just below span as a number from 0 to 7. With span 155 and bits 154, 153
// and 152 equal to 1, 0 and 1, the result is 5.
uint8_t RoutingTable::SubIndex(const DhtBucket& b, const node_id_t& id) {
  const int bits = std::min(b.span, 3);
  uint8_t v = 0;
  for (int i = 1; i <= bits; ++i) v = uint8_t(v << 1 | (IdBit(id, b.span - i) ? 1 : 0));
  return v;
}

void RoutingTable::SetSubIndex(const DhtBucket& b, DhtPeer& p) {
  p.sub_index = SubIndex(b, p.id);
  p.sub_bit = 1u << p.sub_index;
}

DhtPeer* RoutingTable::Find(const node_id_t& id, const SockAddr& addr) {
  if (buckets_.empty()) return nullptr;
  auto& b = buckets_[BucketIndex(id)];
  for (auto* list : {&b.live, &b.replacement})
    for (auto& p : *list)
      if (p.id == id && p.addr == addr) return &p;
  return nullptr;
}

bool RoutingTable::HasRoomFor(const node_id_t& id) const {
  if (buckets_.empty()) return false;
  const DhtBucket& b = buckets_[BucketIndex(id)];
  // There is room when the live list is not full, when the bucket would split because it holds our
  // id, or when a live node has failed.
  if (b.live.size() < kBucketSize || (b.span != 0 && Contains(b, own_id_))) return true;
  return std::any_of(b.live.begin(), b.live.end(), [](const DhtPeer& p) { return p.fail_count != 0; });
}

DhtPeer* RoutingTable::Refresh(std::vector<DhtPeer>& list, const DhtPeer& c) {
  for (auto& p : list) {
    if (p.id != c.id || p.addr != c.addr) continue;
    p.fail_count = 0;
    p.last_reply = c.last_reply;
    if (p.first_reply == 0) {
      p.first_reply = c.first_reply;
      p.rtt = c.rtt;
    } else if (c.rtt != DhtPeer::kRttUnknown) {
      // Smooths rtt as a quarter new and three quarters old: an old 100 and a new 200 give 125.
      p.rtt = int32_t((int64_t(c.rtt) + 3 * int64_t(p.rtt)) >> 2);
    }
    return &p;
  }
  return nullptr;
}

// Picks a live node to evict. It takes the first node with failures. Otherwise, if the candidate's
// sub-index is already present, it takes the slowest node of that sub-index, but only if the
// candidate's rtt is at most half of that node's: a victim at 300 is evicted by a candidate at 150
// but not by one at 151. Otherwise it takes the slowest node among sub-indexes that occur more
// than once. A result of -1 keeps everyone.
int RoutingTable::Victim(const std::vector<DhtPeer>& list, const DhtPeer& c) {
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i].fail_count != 0) return int(i);

  uint32_t present = 0;
  std::array<int, 8> occurrences{};
  for (const auto& p : list) {
    present |= p.sub_bit;
    ++occurrences[p.sub_index];
  }
  int victim = -1;
  if (present & c.sub_bit) {
    for (size_t i = 0; i < list.size(); ++i)
      if (list[i].sub_index == c.sub_index && (victim < 0 || list[i].rtt > list[size_t(victim)].rtt)) victim = int(i);
    if (victim >= 0 && (list[size_t(victim)].rtt >> 1) < c.rtt) victim = -1;
    return victim;
  }
  for (size_t i = 0; i < list.size(); ++i)
    if (occurrences[list[i].sub_index] > 1 && (victim < 0 || list[i].rtt > list[size_t(victim)].rtt)) victim = int(i);
  return victim;
}

void RoutingTable::Split(size_t index, int64_t now) {
  DhtBucket& old_bucket = buckets_[index];
  // Narrows the bucket by one bit. Ids with bit s set move to the new bucket, which is inserted
  // right after the old one so buckets_ stays sorted. Sub-indexes depend on span, so both buckets
  // recompute them.
  const int s = --old_bucket.span;
  DhtBucket added;
  added.prefix = old_bucket.prefix;
  SetIdBit(added.prefix, s, true);
  added.span = s;
  added.last_activity = now;
  added.last_refresh = now;
  old_bucket.last_activity = now;
  old_bucket.last_refresh = now;
  auto move_list = [&](std::vector<DhtPeer>& from, std::vector<DhtPeer>& to) {
    std::vector<DhtPeer> kept;
    for (auto& p : from) (IdBit(p.id, s) ? to : kept).push_back(p);
    from = std::move(kept);
  };
  move_list(old_bucket.live, added.live);
  move_list(old_bucket.replacement, added.replacement);
  for (auto* list : {&old_bucket.live, &old_bucket.replacement})
    for (auto& p : *list) SetSubIndex(old_bucket, p);
  for (auto* list : {&added.live, &added.replacement})
    for (auto& p : *list) SetSubIndex(added, p);
  buckets_.insert(buckets_.begin() + std::ptrdiff_t(index) + 1, std::move(added));
}

DhtPeer* RoutingTable::UpdateNode(const node_id_t& id, const SockAddr& addr, bool confirmed, int32_t rtt, int64_t now) {
  if (addr.port == 0 || buckets_.empty()) return nullptr;
  DhtPeer c;
  c.id = id;
  c.addr = addr;
  // An unconfirmed node gets reply times of 0.
  c.last_reply = c.first_reply = confirmed ? now : 0;
  c.rtt = rtt;

  // After a split the id may fall in the new bucket, so the bucket lookup starts again.
  for (;;) {
    const size_t index = BucketIndex(id);
    DhtBucket& b = buckets_[index];
    SetSubIndex(b, c);
    if (DhtPeer* p = Refresh(b.live, c)) return p;
    if (b.live.size() < kBucketSize) {
      b.live.push_back(c);
      return &b.live.back();
    }
    if (b.span != 0 && Contains(b, own_id_)) {
      Split(index, now);
      continue;
    }
    if (int v = Victim(b.live, c); v >= 0) {
      // The candidate enters the live list and its copies leave the replacement list. A displaced
      // victim without failures is kept as a replacement if there is room.
      std::erase_if(b.replacement, [&](const DhtPeer& p) { return p.id == id; });
      DhtPeer& victim = b.live[size_t(v)];
      if (victim.fail_count == 0 && b.replacement.size() < kBucketSize) b.replacement.push_back(victim);
      victim = c;
      return &victim;
    }
    if (DhtPeer* p = Refresh(b.replacement, c)) return p;
    if (b.replacement.size() < kBucketSize) {
      b.replacement.push_back(c);
      return &b.replacement.back();
    }
    if (int v = Victim(b.replacement, c); v >= 0) {
      b.replacement[size_t(v)] = c;
      return &b.replacement[size_t(v)];
    }
    // Neither list can take the node.
    return nullptr;
  }
}

void RoutingTable::NodeFailed(const node_id_t& id, const SockAddr& addr) {
  if (buckets_.empty()) return;
  DhtBucket& b = buckets_[BucketIndex(id)];
  auto same = [&](const DhtPeer& p) { return p.id == id && p.addr == addr; };

  if (auto it = std::find_if(b.live.begin(), b.live.end(), same); it != b.live.end()) {
    ++it->fail_count;
    // A live node survives failures up to FailLimit only while there are no replacements. When a
    // replacement is available, it is removed on its first failure.
    if (it->fail_count < it->FailLimit() && b.replacement.empty()) return;
    const uint8_t sub = it->sub_index;
    b.live.erase(it);
    if (b.replacement.empty()) return;
    const bool any_same_sub =
        std::any_of(b.replacement.begin(), b.replacement.end(), [&](const DhtPeer& p) { return p.sub_index == sub; });
    // Prefers replacements with the removed node's sub-index. Among the eligible ones, the pick
    // moves to any later one with a lower rtt or fewer failures.
    int pick = -1;
    for (size_t i = 0; i < b.replacement.size(); ++i) {
      const DhtPeer& p = b.replacement[i];
      if (any_same_sub && p.sub_index != sub) continue;
      if (pick < 0) {
        pick = int(i);
        continue;
      }
      const DhtPeer& cur = b.replacement[size_t(pick)];
      if (!(p.rtt >= cur.rtt && p.fail_count >= cur.fail_count)) pick = int(i);
    }
    b.live.push_back(b.replacement[size_t(pick)]);
    b.replacement.erase(b.replacement.begin() + pick);
    return;
  }
  if (auto it = std::find_if(b.replacement.begin(), b.replacement.end(), same); it != b.replacement.end()) {
    ++it->fail_count;
    if (it->fail_count >= it->FailLimit()) b.replacement.erase(it);
  }
}

std::vector<DhtPeer> RoutingTable::ClosestNodes(const node_id_t& target, size_t count, int questionable_budget,
                                                int64_t min_age_seconds, int64_t now) const {
  std::vector<DhtPeer> candidates;
  // Nodes that have replied but not yet for `min_age_seconds`: they fill an answer that
  // the old enough nodes alone cannot fill (after a mass restart every node is young).
  std::vector<DhtPeer> young;
  if (buckets_.empty() || count == 0) return candidates;
  auto gathered = [&] { return candidates.size() + young.size(); };
  auto gather = [&](const DhtBucket& b) {
    for (const auto& p : b.live) {
      if (gathered() >= kMaxCandidates) return;
      // Only IPv4 nodes are gathered.
      if (!p.addr.IsV4()) continue;
      // A node is young only if it has replied, and did so less than min_age_seconds ago. Young or
      // failing nodes take the questionable budget first. Once it is used up, young ones wait in
      // young and failing ones are dropped.
      const bool is_young = p.first_reply != 0 && now - p.first_reply < min_age_seconds;
      const bool failing = p.fail_count >= p.FailLimit();
      if (!is_young && !failing) {
        candidates.push_back(p);
      } else if (questionable_budget > 0) {
        --questionable_budget;
        candidates.push_back(p);
      } else if (!failing) {
        young.push_back(p);
      }
    }
  };
  const ptrdiff_t start = ptrdiff_t(BucketIndex(target));
  const ptrdiff_t n = ptrdiff_t(buckets_.size());
  gather(buckets_[size_t(start)]);
  // Alternates above and below the target's bucket: starting at 5, it gathers buckets 5, 6, 4, 7,
  // 3 and so on. It stops when there are enough candidates, when kMaxCandidates is reached, or
  // when both ends are passed.
  for (ptrdiff_t step = 1; candidates.size() < count && gathered() < kMaxCandidates; ++step) {
    const bool up = start + step < n, down = start - step >= 0;
    if (!up && !down) break;
    if (up) gather(buckets_[size_t(start + step)]);
    if (down && candidates.size() < count) gather(buckets_[size_t(start - step)]);
  }
  auto closer = [&](const DhtPeer& a, const DhtPeer& b) { return CloserTo(target, a.id, b.id); };
  std::sort(candidates.begin(), candidates.end(), closer);
  if (candidates.size() > count) candidates.resize(count);
  // Young nodes fill the missing slots, closest first, and the result is sorted again.
  if (candidates.size() < count && !young.empty()) {
    const size_t missing = std::min(count - candidates.size(), young.size());
    std::partial_sort(young.begin(), young.begin() + ptrdiff_t(missing), young.end(), closer);
    candidates.insert(candidates.end(), young.begin(), young.begin() + ptrdiff_t(missing));
    std::sort(candidates.begin(), candidates.end(), closer);
  }
  return candidates;
}

}  // namespace libcommunicator
