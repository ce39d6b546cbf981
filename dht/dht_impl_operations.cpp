// The node's item, peer and vote operations: the Put, AnnouncePeers and Vote chains and
// the query handlers for get, put, get_peers, announce_peer and vote, all kept by
// DhtItemOperations (item_operations.h).
#include "dht/dht_impl.h"
#include "dht/dht_log.h"
#include "dht/item_operations.h"

namespace libcommunicator {

// Creates the operations object bound to this node and lets it register its query handlers;
// StoredPeerCount, DumpPeerStore, ExpireStores, Vote, Put and AnnouncePeers dereference items_, so
// this must run before any of them.
void DhtImpl::InstallStoreHandlers() {
  items_ = std::make_shared<DhtItemOperations>(*this);
  items_->Install();
}

void DhtImpl::ExpireStores() { items_->Expire(); }

int DhtImpl::StoredPeerCount() const { return int(items_->Peers().PeerCount()); }

void DhtImpl::DumpPeerStore() {
  DhtLog("List of tracked torrents:");
  const auto& entries = items_->Peers().Entries();
  int i = 0;
  // Logs one line per tracked entry: a running index, the hex info hash, the name and that entry's
  // peer count.
  for (const auto& e : entries) {
    DhtLog("%d: %s/%s: %d peers", i++, IdToHex(e.info_hash).c_str(), e.name.c_str(), int(e.peers.size()));
  }
  DhtLog("Total peers: %d", int(items_->Peers().PeerCount()));
  DhtLog("Total torrents: %d", int(entries.size()));
}

void DhtImpl::Vote(const node_id_t& target, int rating, DhtVoteCallback callback) {
  // RunVote reports five 64-bit counts; each is narrowed to int for the public callback, and the
  // counts are dropped when no callback was given.
  RunVote(*items_, target, rating, [callback](const std::array<int64_t, 5>& counts) {
    if (!callback) return;
    std::array<int, 5> c{};
    for (size_t i = 0; i < 5; ++i) c[i] = int(counts[i]);
    callback(c);
  });
}

void DhtImpl::Put(const std::array<uint8_t, 32>& public_key, const DhtSecretKey& secret_key, DhtPutCallback callback,
                  DhtDoneCallback done, int options) {
  DhtPutOptions put;
  put.options = options;
  RunPut(*items_, public_key, secret_key, std::move(callback), std::move(done), std::move(put));
}

void DhtImpl::AnnouncePeers(const sha1_hash& info_hash, const std::string& name, DhtPeersCallback peers,
                            DhtDoneCallback done, int options) {
  // The same name goes into both the get_peers lookup and the announce arguments.
  DhtGetPeersArguments lookup;
  lookup.name = name;
  DhtAnnounceArguments announce;
  announce.name = name;
  // The chain's bool result is discarded; done runs without arguments, and only when set.
  RunAnnouncePeers(*items_, info_hash, options, std::move(lookup), std::move(announce), std::move(peers), [done](bool) {
    if (done) done();
  });
}

}  // namespace libcommunicator
