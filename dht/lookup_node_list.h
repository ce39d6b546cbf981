// The candidates of one lookup (DhtLookupNodeList): up to 64 nodes ordered by XOR
// distance to the target, with what each answered. Shared by every process of a chain.
//
// Insertion ignores an id already listed and a node farther than every entry of a full
// list; otherwise the node takes its place with status kNotAsked and a full list drops
// its farthest entry.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "dht/node_id.h"
#include "dht/signing_input.h"
#include "dht/sock_addr.h"

namespace libcommunicator {
inline namespace dht_processes {

enum DhtLookupStatus : uint8_t {
  kNotAsked = 0,
  kInFlight = 1,
  kAnswered = 2,
  kFailed = 3,        // hard timeout, failure, or an error reply in a lookup
  kSoftTimedOut = 4,  // still in flight
};

struct DhtLookupNode {
  node_id_t id{};
  SockAddr addr;
  DhtLookupStatus status = kNotAsked;
  bool answered_lookup = false;  // answered the lookup phase of the chain
  bool has_token = false;
  std::vector<uint8_t> token;  // kept only when at most 20 bytes
  std::array<uint8_t, 4> version{};
  uint8_t version_length = 0;
  SockAddr reported_us;  // the address the node saw us at
  bool has_cas = false;
  item_hash_t cas{};
};

// A client family ("v" bytes 0-1) whose versions below major.minor cannot store items.
struct DhtClientFamilyLimit {
  char family[2];
  uint8_t major;
  uint8_t minor;
};
// None by default: only this system's own family is served at all.
const std::vector<DhtClientFamilyLimit>& DhtNoStoreClients();

// True when the get phase judges the node unable to store items: no write token, or a
// version of a listed family below its minimum.
bool UnableToStore(const DhtLookupNode& node);

class DhtLookupNodeList {
 public:
  static constexpr size_t kCapacity = 64;

  explicit DhtLookupNodeList(const node_id_t& target) : target_(target) {}

  // Returns the entry, or null when ignored or dropped.
  DhtLookupNode* Insert(const node_id_t& id, const SockAddr& addr);
  DhtLookupNode* Find(const node_id_t& id);

  const node_id_t& Target() const { return target_; }
  size_t Size() const { return nodes_.size(); }
  DhtLookupNode& operator[](size_t i) { return nodes_[i]; }
  const DhtLookupNode& operator[](size_t i) const { return nodes_[i]; }
  std::vector<DhtLookupNode>& Nodes() { return nodes_; }

 private:
  node_id_t target_;
  std::vector<DhtLookupNode> nodes_;
};

}  // namespace dht_processes
}  // namespace libcommunicator
