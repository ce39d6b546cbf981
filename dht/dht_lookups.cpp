/*
 * Builds and starts the lookup chains. Each Run function makes a DhtProcessManager for a target,
 * seeds its candidate list from the routing table, appends processes in the order they must run,
 * attaches a completion callback and starts the chain. Completion callbacks capture a raw manager
 * pointer rather than the shared one, so the manager never owns itself, and they read the result
 * from DhtChainState once the last process completes. Put chains share a DhtPutRequest, and
 * ReissuePut can hand it on to a fresh chain by moving the done callback and release guard, so
 * only the newest chain reports and releases.
 */
#include "dht/dht_lookups.h"

namespace libcommunicator {
inline namespace dht_processes {
namespace {

void StartPutChain(DhtProcessHost& host, const std::shared_ptr<DhtPutRequest>& request,
                   std::shared_ptr<DhtProcessManager>* out) {
  // The put target is the host's hash of the public key, so a re-issue for the same key lands on
  // the same nodes.
  auto manager = std::make_shared<DhtProcessManager>(host, host.Hash(request->key));
  manager->Chain().options = request->options;
  manager->Chain().put = request;
  manager->Seed();
  // The get runs first so the put phase knows the current item and its sequence number; with
  // kDhtLookupOnly the chain ends after it.
  manager->AddProcess(std::make_unique<GetDhtProcess>(*manager, InFlightLimit(request->options)));
  if (!(request->options & kDhtLookupOnly)) manager->AddProcess(std::make_unique<PutDhtProcess>(*manager));
  DhtProcessManager* raw = manager.get();
  // Clearing done and the release guard makes this run once per request; after a re-issue has
  // moved both out, they are already empty here and the old chain reports nothing.
  manager->SetDone([raw, request] {
    if (request->done) request->done(raw->Chain().put_answers > 0);
    request->done = nullptr;
    request->release.reset();
  });
  if (out) *out = manager;
  manager->Start();
}

}  // namespace

std::shared_ptr<DhtProcessManager> RunFindNode(DhtProcessHost& host, const node_id_t& target,
                                               IDhtProcessCallbackListener* listener, std::function<void()> done) {
  auto manager = std::make_shared<DhtProcessManager>(host, target);
  manager->Seed();
  manager->AddProcess(std::make_unique<FindNodeDhtProcess>(*manager));
  manager->SetListener(listener);
  if (done) manager->SetDone(std::move(done));
  manager->Start();
  return manager;
}

std::shared_ptr<DhtProcessManager> RunPut(DhtProcessHost& host, const item_key_t& key, const item_secret_t& secret,
                                          DhtItemPutCallback callback, DhtReleaseCallback release,
                                          DhtPutOptions options) {
  auto request = std::make_shared<DhtPutRequest>();
  request->key = key;
  request->secret = secret;
  request->callback = std::move(callback);
  request->release = std::make_shared<DhtReleaseGuard>(std::move(release));
  request->options = options.options;
  request->seq = options.seq;
  request->done = std::move(options.done);
  std::shared_ptr<DhtProcessManager> manager;
  StartPutChain(host, request, &manager);
  return manager;
}

void ReissuePut(DhtProcessHost& host, const std::shared_ptr<DhtPutRequest>& request) {
  DhtPutRequest* old = request.get();
  // Each re-issue lowers the count; a request from RunPut starts at 5, so at most five further
  // chains follow it.
  if (old->reissues_left <= 0) return;
  auto fresh = std::make_shared<DhtPutRequest>();
  fresh->key = old->key;
  fresh->secret = old->secret;
  fresh->callback = old->callback;
  fresh->release = std::move(old->release);
  // Only the kDhtUseCas bit carries over; kDhtLookupOnly and every other bit are cleared.
  fresh->options = old->options & kDhtUseCas;
  fresh->done = std::move(old->done);
  fresh->reissues_left = old->reissues_left - 1;
  // A forced sequence number that was refused would be refused again.
  StartPutChain(host, fresh, nullptr);
}

std::shared_ptr<DhtProcessManager> RunAnnouncePeers(DhtProcessHost& host, const item_hash_t& info_hash, int options,
                                                    DhtGetPeersArguments lookup, DhtAnnounceArguments announce,
                                                    DhtPeerListCallback peers, DhtResultCallback done) {
  auto manager = std::make_shared<DhtProcessManager>(host, info_hash);
  manager->Chain().options = options;
  manager->Seed();
  manager->AddProcess(
      std::make_unique<GetPeersDhtProcess>(*manager, InFlightLimit(options), std::move(lookup), std::move(peers)));
  if (!(options & kDhtLookupOnly))
    manager->AddProcess(std::make_unique<AnnounceDhtProcess>(*manager, std::move(announce)));
  DhtProcessManager* raw = manager.get();
  // Success when either the announce phase or the get_peers phase had answers, so a lookup-only
  // chain can still succeed.
  if (done) manager->SetDone([raw, done] { done(raw->Chain().put_answers > 0 || raw->Chain().answered_nodes > 0); });
  manager->Start();
  return manager;
}

std::shared_ptr<DhtProcessManager> RunVote(DhtProcessHost& host, const item_hash_t& target, int rating,
                                           DhtVoteCountsCallback counts, DhtResultCallback done) {
  auto manager = std::make_shared<DhtProcessManager>(host, target);
  manager->Seed();
  manager->AddProcess(std::make_unique<GetDhtProcess>(*manager, kLookupInFlight));
  manager->AddProcess(std::make_unique<VoteDhtProcess>(*manager, rating, std::move(counts)));
  DhtProcessManager* raw = manager.get();
  if (done) manager->SetDone([raw, done] { done(raw->Chain().put_answers > 0); });
  manager->Start();
  return manager;
}

std::shared_ptr<DhtProcessManager> RunGet(DhtProcessHost& host, const item_hash_t& target, DhtGetCallback done,
                                          int options) {
  auto manager = std::make_shared<DhtProcessManager>(host, target);
  manager->Chain().options = options;
  manager->Seed();
  manager->AddProcess(std::make_unique<GetDhtProcess>(*manager, InFlightLimit(options)));
  DhtProcessManager* raw = manager.get();
  // The callback gets the item either way; item.found stays false when nothing was found.
  if (done) manager->SetDone([raw, done] { done(raw->Chain().item); });
  manager->Start();
  return manager;
}

}  // namespace dht_processes
}  // namespace libcommunicator
