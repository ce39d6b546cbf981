// Iterative lookups toward a 20-byte target, and the find_node lookup that bootstrap and
// bucket refresh use.
//
// DhtLookupNodeList keeps up to 64 candidates ordered by XOR distance. DhtLookupScheduler
// is the iterative sending policy: within a window of the K closest entries it keeps up
// to `limit` requests in flight (counting those past their soft timeout separately),
// widens the window past failed (and, where the process says so, useless) answers, sends
// one extra query on each soft timeout, and completes when nothing is in flight.
// Subclasses give the method, its arguments and what to do with an answer; the get and
// get_peers lookups derive from it the same way FindNodeDhtProcess does. A process stays
// alive through the callbacks of its outstanding requests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "dht/dht_impl.h"

namespace libcommunicator {

struct DhtLookupEntry {
  enum Status : uint8_t { kNew = 0, kInFlight = 1, kAnswered = 2, kFailed = 3, kSoftTimedOut = 4 };
  node_id_t id{};
  SockAddr addr;
  Status status = kNew;
  std::string token;  // kept only when at most 20 bytes
  std::string version;
  SockAddr reported;  // the address the node saw us at
  sha1_hash cas{};
};

class DhtLookupNodeList {
 public:
  static constexpr size_t kCapacity = 64;
  explicit DhtLookupNodeList(const node_id_t& target) : target_(target) {}

  // False when the id is already listed or the node is farther than every entry of a full list.
  bool Insert(const node_id_t& id, const SockAddr& addr);
  DhtLookupEntry* Find(const node_id_t& id);
  const node_id_t& Target() const { return target_; }
  std::vector<DhtLookupEntry>& Entries() { return entries_; }

 private:
  node_id_t target_;
  std::vector<DhtLookupEntry> entries_;
};

// Fills the list from the table: up to 8 with 8 questionable nodes allowed, then up to
// 32 in all without; when the table gives nothing, pings the routers and asks again.
void SeedLookup(DhtImpl& dht, DhtLookupNodeList& nodes);

class DhtLookupScheduler : public std::enable_shared_from_this<DhtLookupScheduler> {
 public:
  DhtLookupScheduler(DhtImpl& dht, std::shared_ptr<DhtLookupNodeList> nodes, size_t k, int limit,
                     DhtDoneCallback done);
  virtual ~DhtLookupScheduler() = default;

  void Start();
  bool Completed() const { return completed_; }

 protected:
  virtual const char* Method() const = 0;
  virtual std::string Arguments(const DhtLookupEntry& entry) const = 0;
  // Process-specific handling of a normal answer; false makes it count as a failure.
  virtual bool OnAnswer(DhtLookupEntry& entry, const DhtMessage& reply);
  // An answered entry that does not count toward K.
  virtual bool Useless(const DhtLookupEntry&) const { return false; }
  // Merges a "nodes" string into the list; false when there is none of the right size.
  bool MergeNodes(const DhtMessage& reply);

  DhtImpl& dht_;
  std::shared_ptr<DhtLookupNodeList> nodes_;

 private:
  void Schedule();
  bool SendTo(DhtLookupEntry& entry);
  void SendExtra();
  void OnOutcome(const node_id_t& id, bool& soft, int flags, const DhtMessage* reply);
  void Complete();

  size_t k_;
  int limit_;
  int in_flight_ = 0;
  int not_soft_in_flight_ = 0;
  bool completed_ = false;
  DhtDoneCallback done_;
};

class FindNodeDhtProcess final : public DhtLookupScheduler {
 public:
  static constexpr size_t kK = 8;
  static constexpr int kInFlight = 4;
  // Seeds a candidate list toward `target` and starts the lookup.
  static void Start(DhtImpl& dht, const node_id_t& target, DhtDoneCallback done);

  using DhtLookupScheduler::DhtLookupScheduler;

 protected:
  const char* Method() const override { return "find_node"; }
  std::string Arguments(const DhtLookupEntry& entry) const override;
};

}  // namespace libcommunicator
