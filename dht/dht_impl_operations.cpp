// The node's item, peer and vote operations: the Put, AnnouncePeers and Vote chains and
// the query handlers for get, put, get_peers, announce_peer and vote. Until the stores
// exist these queries are counted and not answered, and the chains finish at once.
#include "dht/dht_impl.h"

namespace libcommunicator {

void DhtImpl::InstallStoreHandlers() {}

void DhtImpl::ExpireStores() {}

int DhtImpl::StoredPeerCount() const { return 0; }

void DhtImpl::DumpPeerStore() {}

void DhtImpl::Vote(const node_id_t&, int, DhtVoteCallback) {}

void DhtImpl::Put(const std::array<uint8_t, 32>&, const DhtSecretKey&, DhtPutCallback, DhtDoneCallback done, int) {
  if (done) done();
}

void DhtImpl::AnnouncePeers(const sha1_hash&, const std::string&, DhtPeersCallback, DhtDoneCallback done, int) {
  if (done) done();
}

}  // namespace libcommunicator
