/*
 * Judges whether a lookup candidate can store items, and keeps a chain's candidates in distance
 * order.
 */
#include "dht/lookup_node_list.h"

#include <algorithm>

namespace libcommunicator {
inline namespace dht_processes {

const std::vector<DhtClientFamilyLimit>& DhtNoStoreClients() {
  // The list is empty, so in UnableToStore only the token decides.
  static const std::vector<DhtClientFamilyLimit> families;
  return families;
}

bool UnableToStore(const DhtLookupNode& node) {
  if (!node.has_token) return true;
  // A version shorter than 4 bytes never makes a node unable to store.
  if (node.version_length < 4) return false;
  for (const DhtClientFamilyLimit& f : DhtNoStoreClients()) {
    if (char(node.version[0]) != f.family[0] || char(node.version[1]) != f.family[1]) continue;
    // With a limit of major 1 and minor 5, version bytes 1 and 3 make the node unable to store.
    if (node.version[2] < f.major || (node.version[2] == f.major && node.version[3] < f.minor)) return true;
  }
  return false;
}

DhtLookupNode* DhtLookupNodeList::Find(const node_id_t& id) {
  for (DhtLookupNode& n : nodes_)
    if (n.id == id) return &n;
  return nullptr;
}

DhtLookupNode* DhtLookupNodeList::Insert(const node_id_t& id, const SockAddr& addr) {
  if (Find(id)) return nullptr;
  auto pos =
      std::find_if(nodes_.begin(), nodes_.end(), [&](const DhtLookupNode& n) { return CloserTo(target_, id, n.id); });
  if (pos == nodes_.end() && nodes_.size() >= kCapacity) return nullptr;
  DhtLookupNode fresh;
  fresh.id = id;
  fresh.addr = addr;
  pos = nodes_.insert(pos, std::move(fresh));
  const size_t index = size_t(pos - nodes_.begin());
  // The new node is never the one popped, because a full list only takes a node placed before some
  // existing entry; so the index still points at it.
  if (nodes_.size() > kCapacity) nodes_.pop_back();
  return &nodes_[index];
}

}  // namespace dht_processes
}  // namespace libcommunicator
