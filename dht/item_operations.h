// The node's item, peer and vote operations: the stores behind the get, put, get_peers,
// announce_peer and vote queries, their answers, expiry, and the lookup chains (Put,
// AnnouncePeers, Vote, Get) run through the node's RPC layer.
//
// One DhtItemOperations belongs to each DhtImpl. Handlers answer through the node's
// SendReply / SendError and never throw past the datagram (the node catches, counts and
// drops); queries without a valid token or from an unusable sender are counted and
// not answered.
#pragma once

#include <memory>

#include "dht/dht_impl.h"
#include "dht/dht_lookups.h"
#include "dht/item_store.h"
#include "dht/peer_store.h"
#include "dht/vote_store.h"

namespace libcommunicator {

class DhtItemOperations : public DhtProcessHost {
 public:
  explicit DhtItemOperations(DhtImpl& dht);

  void Install();  // registers the query handlers with the node
  void Expire();   // every 300 ticks

  DhtItemStore& Items() { return items_; }
  PeerStore& Peers() { return peers_; }
  VoteStore& Votes() { return votes_; }

  // DhtProcessHost
  const node_id_t& MyId() const override { return dht_.Id(); }
  bool SendQuery(const node_id_t& id, const SockAddr& to, std::string_view method, BencEntity&& args,
                 DhtRequestListenerFn listener) override;
  void NodeFailed(const node_id_t& id, const SockAddr& addr) override;
  std::vector<std::pair<node_id_t, SockAddr>> ClosestNodes(const node_id_t& target, size_t count,
                                                           int questionable_budget) override;
  void PingRouters() override { dht_.PingRouters(); }
  void NodeSeen(const node_id_t& id, const SockAddr& addr) override { dht_.OfferNode(id, addr); }
  uint16_t BoundPort() const override { return dht_.BoundPort(); }
  item_hash_t Hash(std::span<const uint8_t> data) override { return dht_.Sha1(data.data(), data.size()); }
  bool Verify(const item_sig_t& sig, std::span<const uint8_t> message, const item_key_t& key) override;
  item_sig_t Sign(std::span<const uint8_t> message, const item_secret_t& secret) override;

 private:
  void OnGet(const DhtMessage& m, const DhtQuery& q);
  void OnPut(const DhtMessage& m, const DhtQuery& q);
  void OnGetPeers(const DhtMessage& m, const DhtQuery& q);
  void OnAnnouncePeer(const DhtMessage& m, const DhtQuery& q);
  void OnVote(const DhtMessage& m, const DhtQuery& q);
  void Unanswered(const DhtMessage& m);

  DhtImpl& dht_;
  DhtItemStore items_;
  PeerStore peers_;
  VoteStore votes_;
};

// Item operations beyond the host interface, for tools: a get lookup that reports the
// item found, and a put with a forced sequence number that reports whether the put
// phase had answers. `dht` must be a node made by CreateDht.
void DhtGetItem(IDht& dht, const item_hash_t& target, DhtGetCallback done);
void DhtPutItem(IDht& dht, const item_key_t& key, const item_secret_t& secret, DhtItemPutCallback callback,
                DhtPutOptions options);

}  // namespace libcommunicator
