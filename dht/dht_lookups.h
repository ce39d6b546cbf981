// The operations that reach beyond the node's own table, each a chain of processes:
//   find_node (bootstrap, bucket refresh); Put = get then put; AnnouncePeers =
//   get_peers then announce_peer; Vote = get then vote; Get = get alone (tools).
// Every chain is seeded from the routing table and runs until its last process
// completes; the returned manager may be dropped (outstanding requests hold it).
#pragma once

#include "dht/lookup_processes.h"

namespace libcommunicator {
inline namespace dht_processes {

// A put re-issued after a CAS or sequence error keeps this many more tries at most.
inline constexpr int kMaxPutReissues = 5;

std::shared_ptr<DhtProcessManager> RunFindNode(DhtProcessHost& host, const node_id_t& target,
                                               IDhtProcessCallbackListener* listener, std::function<void()> done = {});

struct DhtPutOptions {
  int options = 0;             // DhtOptions bits
  std::optional<int64_t> seq;  // forced sequence number (tools)
  DhtResultCallback done;      // true when the put phase had answers
};

// Target = SHA-1 of the public key. The release function runs once, when the last
// chain of this put (re-issues included) is over.
std::shared_ptr<DhtProcessManager> RunPut(DhtProcessHost& host, const item_key_t& key, const item_secret_t& secret,
                                          DhtItemPutCallback callback, DhtReleaseCallback release,
                                          DhtPutOptions options = {});
// Runs the whole Put again after a 301 or 302: same keys, callback, context and
// release, option bit 8 as it was, the other bits clear.
void ReissuePut(DhtProcessHost& host, const std::shared_ptr<DhtPutRequest>& request);

std::shared_ptr<DhtProcessManager> RunAnnouncePeers(DhtProcessHost& host, const item_hash_t& info_hash, int options,
                                                    DhtGetPeersArguments lookup, DhtAnnounceArguments announce,
                                                    DhtPeerListCallback peers, DhtResultCallback done = {});

std::shared_ptr<DhtProcessManager> RunVote(DhtProcessHost& host, const item_hash_t& target, int rating,
                                           DhtVoteCountsCallback counts, DhtResultCallback done = {});

using DhtGetCallback = std::function<void(const DhtFoundItem& item)>;
std::shared_ptr<DhtProcessManager> RunGet(DhtProcessHost& host, const item_hash_t& target, DhtGetCallback done,
                                          int options = 0);

}  // namespace dht_processes
}  // namespace libcommunicator
