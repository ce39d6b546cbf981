// The two sending policies of the processes.
//
// DhtLookupScheduler (find_node, get_peers, get): an iterative lookup that settles the
// K closest answering candidates with at most `limit` requests in flight (4, or 2).
// DhtBroadcastScheduler (announce_peer, put, vote): one message to each of the closest
// accepted candidates, 4 in flight, until in-flight plus answered reach K.
#pragma once

#include "dht/dht_process_manager.h"

namespace libcommunicator {
inline namespace dht_processes {

class DhtLookupScheduler : public DhtProcessBase {
 public:
  DhtLookupScheduler(DhtProcessManager& manager, size_t k, int limit);
  void Start() override;
  void OnOutcome(const node_id_t& id, int flags, const DhtReply* reply, bool was_soft) override;

  int InFlight() const { return in_flight_; }

 protected:
  // Process-specific handling of a normal answer; false makes it count as a failure.
  // Merging "nodes" moves entries, so `node` is not valid after MergeNodes.
  virtual bool HandleAnswer(DhtLookupNode& node, const DhtReply& reply);
  // Whether an answered node does not count toward K.
  virtual bool Useless(const DhtLookupNode&) const { return false; }
  // Merges a "nodes" string; false when there is no such string.
  bool MergeNodes(const BencValue& body);

 private:
  void Schedule();
  void SendExtra();  // one query to the closest entry not yet asked
  void Fail(DhtLookupNode& node, bool was_soft);
  void CompleteIfIdle();

  size_t k_;
  int limit_;
  int in_flight_ = 0;
  int not_soft_ = 0;  // in flight and not past the soft timeout
};

class DhtBroadcastScheduler : public DhtProcessBase {
 public:
  DhtBroadcastScheduler(DhtProcessManager& manager, size_t k);
  void Start() override;
  void OnOutcome(const node_id_t& id, int flags, const DhtReply* reply, bool was_soft) override;

 protected:
  // Accepted entries: those that answered the lookup phase (they gave a token).
  virtual bool Accepts(const DhtLookupNode& node) const { return node.answered_lookup; }
  // Process-specific handling of an answer (error replies included).
  virtual void HandleAnswer(DhtLookupNode&, const DhtReply&) {}
  // Whether an error reply is charged to the node as a failure.
  virtual bool ErrorIsFailure() const { return true; }
  void Schedule();

 private:
  size_t k_;
  int in_flight_ = 0;
  size_t answered_ = 0;
};

}  // namespace dht_processes
}  // namespace libcommunicator
