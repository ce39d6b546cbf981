// The bucketed routing table of the DHT node.
//
// Contract: 32 initial buckets (top 5 id bits, span 155); each bucket keeps up to 8 live
// nodes and up to 8 replacement nodes. UpdateNode inserts or refreshes a node, splitting
// the bucket that holds our own id and otherwise displacing a node by the victim rule;
// NodeFailed charges a failure and promotes a replacement. ClosestNodes gathers up to 64
// candidates from the target's bucket outward and returns the closest by XOR distance.
// Time is given by the caller (wall-clock seconds); the table never sends anything.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "dht/node_id.h"
#include "dht/sock_addr.h"

namespace libcommunicator {

struct DhtPeer {
  static constexpr int32_t kRttUnknown = 0x7FFFFFFF;

  uint8_t sub_index = 0;
  uint32_t sub_bit = 1;
  node_id_t id{};
  SockAddr addr;
  uint8_t fail_count = 0;
  int64_t last_reply = 0;     // wall seconds of the latest confirmed reply, 0: none
  int32_t rtt = kRttUnknown;  // smoothed, milliseconds
  int64_t first_reply = 0;    // wall seconds of the first confirmed reply, 0: none
  std::array<uint8_t, 4> version{};
  uint8_t version_length = 0;

  // Failures a node may collect before it is dropped: 2 once it has replied, else 1.
  int FailLimit() const { return last_reply != 0 ? 2 : 1; }
};

struct DhtBucket {
  node_id_t prefix{};
  int span = 155;
  std::vector<DhtPeer> live;
  std::vector<DhtPeer> replacement;
  int64_t last_activity = 0;  // created, pinged or refreshed
  int64_t last_refresh = 0;   // created or refreshed by a lookup
};

class RoutingTable {
 public:
  static constexpr size_t kBucketSize = 8;
  static constexpr size_t kInitialBuckets = 32;
  static constexpr size_t kMaxCandidates = 64;

  // Drops every node and makes the 32 initial buckets.
  void Reset(int64_t now);
  void SetOwnId(const node_id_t& id) { own_id_ = id; }
  const node_id_t& OwnId() const { return own_id_; }

  // Inserts or refreshes a node; returns the stored node (valid until the next change)
  // or null when it was ignored or dropped.
  DhtPeer* UpdateNode(const node_id_t& id, const SockAddr& addr, bool confirmed, int32_t rtt, int64_t now);
  void NodeFailed(const node_id_t& id, const SockAddr& addr);
  std::vector<DhtPeer> ClosestNodes(const node_id_t& target, size_t count, int questionable_budget,
                                    int64_t min_age_seconds, int64_t now) const;

  // Whether a new node with this id would enter the live list at once: the list has
  // room, holds a failing node, or the bucket would split.
  bool HasRoomFor(const node_id_t& id) const;
  // Live or replacement node with this id and address, or null.
  DhtPeer* Find(const node_id_t& id, const SockAddr& addr);
  size_t BucketIndex(const node_id_t& id) const;
  size_t NodeCount() const;
  std::vector<DhtBucket>& Buckets() { return buckets_; }
  const std::vector<DhtBucket>& Buckets() const { return buckets_; }

 private:
  bool Contains(const DhtBucket& b, const node_id_t& id) const;
  void Split(size_t index, int64_t now);
  static uint8_t SubIndex(const DhtBucket& b, const node_id_t& id);
  static void SetSubIndex(const DhtBucket& b, DhtPeer& p);
  static int Victim(const std::vector<DhtPeer>& list, const DhtPeer& candidate);
  static DhtPeer* Refresh(std::vector<DhtPeer>& list, const DhtPeer& candidate);

  node_id_t own_id_{};
  std::vector<DhtBucket> buckets_;
};

}  // namespace libcommunicator
