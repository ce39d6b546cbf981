// Lookup processes: the host interface they send through, the process base, and the
// manager (DhtProcessManager) that runs one chain of processes in order.
//
// A chain shares one candidate list and one DhtChainState (the item found, the put
// request). The manager starts each process when the previous one completes and, after
// the last, tells the completion listener and releases the chain. Outstanding requests
// hold the manager through their listener, so it is destroyed only after the last
// request has reported; outcomes that arrive after completion are ignored.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bencode/benc_tokens.h"
#include "bencode/bencode.h"
#include "dht/dht.h"
#include "dht/lookup_node_list.h"
#include "dht/peer_store.h"
#include "dht/signing_input.h"

namespace libcommunicator {
inline namespace dht_processes {

inline constexpr size_t kMaxPutQuerySize = 1500;

// A decoded reply or error reply handed to a request listener.
struct DhtReply {
  BencValue message;  // the whole message dictionary
  BencValue body;     // "r"; no value in an error reply
  bool error = false;
  int error_code = 0;
  std::span<const uint8_t> raw_value;  // raw bytes of "r" -> "v"; empty when absent
};

using DhtRequestListenerFn = std::function<void(int flags, const DhtReply* reply)>;

// What the processes need from the node.
class DhtProcessHost {
 public:
  virtual ~DhtProcessHost() = default;
  virtual const node_id_t& MyId() const = 0;
  // Sends query `method` with argument dictionary `args` (which holds "id") to a node
  // whose id must match `id`. The listener gets every outcome (soft timeout, then
  // reply or hard timeout). Returns false when nothing was sent; the listener is then
  // never called.
  virtual bool SendQuery(const node_id_t& id, const SockAddr& to, std::string_view method, BencEntity&& args,
                         DhtRequestListenerFn listener) = 0;
  virtual void NodeFailed(const node_id_t& id, const SockAddr& addr) = 0;
  // Candidates from the routing table (Part of seeding): id and address.
  virtual std::vector<std::pair<node_id_t, SockAddr>> ClosestNodes(const node_id_t& target, size_t count,
                                                                   int questionable_budget) = 0;
  virtual void PingRouters() = 0;
  // A node named in an answer; the node may ping it to fill its table.
  virtual void NodeSeen(const node_id_t&, const SockAddr&) {}
  virtual uint16_t BoundPort() const = 0;
  virtual item_hash_t Hash(std::span<const uint8_t> data) = 0;
  virtual bool Verify(const item_sig_t& sig, std::span<const uint8_t> message, const item_key_t& key) = 0;
  virtual item_sig_t Sign(std::span<const uint8_t> message, const item_secret_t& secret) = 0;
};

// Completion of a whole chain.
class IDhtProcessCallbackListener {
 public:
  virtual ~IDhtProcessCallbackListener() = default;
  virtual void ProcessCallback(const node_id_t& target) = 0;
};

// Put callback: sees the current raw value (empty when none was found) and the
// sequence number the put will use; may rewrite the value.
using DhtItemPutCallback = std::function<void(std::vector<uint8_t>& value, int64_t seq)>;
using DhtReleaseCallback = std::function<void()>;
using DhtPeerListCallback = std::function<void(const std::vector<compact_peer_t>& peers)>;
// Chain completion for requesters; `found` tells whether an item / answers were found.
using DhtResultCallback = std::function<void(bool success)>;

// Runs the release function exactly once, when the last owner lets go.
class DhtReleaseGuard {
 public:
  explicit DhtReleaseGuard(DhtReleaseCallback fn) : fn_(std::move(fn)) {}
  ~DhtReleaseGuard() {
    if (fn_) fn_();
  }
  DhtReleaseGuard(const DhtReleaseGuard&) = delete;
  DhtReleaseGuard& operator=(const DhtReleaseGuard&) = delete;

 private:
  DhtReleaseCallback fn_;
};

struct DhtPutRequest {
  item_key_t key{};
  item_secret_t secret;
  DhtItemPutCallback callback;
  std::shared_ptr<DhtReleaseGuard> release;
  int options = 0;
  std::optional<int64_t> seq;  // forced sequence number; else one above the best found
  DhtResultCallback done;
  int reissues_left = 5;  // re-issues after 301 / 302 still allowed
};

// The item found by the get phase.
struct DhtFoundItem {
  bool found = false;
  int64_t seq = 0;
  std::vector<uint8_t> value;  // raw bencoded
  item_key_t key{};
  item_sig_t sig{};
  bool verified = false;
};

struct DhtChainState {
  int options = 0;
  DhtFoundItem item;
  std::shared_ptr<DhtPutRequest> put;  // Put chains only
  size_t put_answers = 0;              // normal answers of the put or announce phase
  size_t answered_nodes = 0;           // answers of the lookup phase
};

class DhtProcessManager;

class DhtProcessBase {
 public:
  explicit DhtProcessBase(DhtProcessManager& manager);
  virtual ~DhtProcessBase() = default;
  virtual void Start() = 0;
  // `was_soft`: this request had already passed its soft timeout.
  virtual void OnOutcome(const node_id_t& id, int flags, const DhtReply* reply, bool was_soft) = 0;

 protected:
  // Builds the query for a node and sends it; false when not sent.
  bool SendTo(DhtLookupNode& node);
  virtual const char* Method() const = 0;
  // Arguments besides "id"; return false to skip sending (the node then fails).
  virtual bool Arguments(const DhtLookupNode& node, BencEntity& args) = 0;
  void Complete();

  DhtProcessHost& host_;
  DhtProcessManager& manager_;
  DhtLookupNodeList& nodes_;
  DhtChainState& chain_;
  bool complete_ = false;
};

class DhtProcessManager : public std::enable_shared_from_this<DhtProcessManager> {
 public:
  DhtProcessManager(DhtProcessHost& host, const node_id_t& target);
  ~DhtProcessManager();

  // Fills the candidate list from the table: up to 8 with up to 8 questionable nodes,
  // then the rest of 32 without; pings the routers and asks again when there are none.
  void Seed();
  void AddProcess(std::unique_ptr<DhtProcessBase> process);
  // Starts the chain. Outstanding requests hold the manager; a chain with nothing in
  // flight has completed, so nothing else needs to.
  void Start();
  void OnProcessComplete(DhtProcessBase* process);

  void SetListener(IDhtProcessCallbackListener* listener) { listener_ = listener; }
  void SetDone(std::function<void()> done) { done_ = std::move(done); }
  DhtProcessHost& Host() { return host_; }
  DhtLookupNodeList& Nodes() { return nodes_; }
  DhtChainState& Chain() { return chain_; }
  const node_id_t& Target() const { return nodes_.Target(); }
  bool Finished() const { return finished_; }

 private:
  DhtProcessHost& host_;
  DhtLookupNodeList nodes_;
  DhtChainState chain_;
  std::vector<std::unique_ptr<DhtProcessBase>> processes_;
  size_t running_ = 0;
  bool finished_ = false;
  IDhtProcessCallbackListener* listener_ = nullptr;
  std::function<void()> done_;
};

}  // namespace dht_processes
}  // namespace libcommunicator
