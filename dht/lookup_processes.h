// The concrete processes: find_node, get_peers and get lookups; announce_peer, put and
// vote broadcasts. Chains are assembled by dht_lookups.h.
#pragma once

#include "dht/lookup_scheduler.h"

namespace libcommunicator {
inline namespace dht_processes {

inline constexpr size_t kLookupK = 8;
inline constexpr size_t kGetK = 12;
inline constexpr size_t kAnnounceK = 8;
inline constexpr size_t kPutK = 12;
inline constexpr int kLookupInFlight = 4;

inline int InFlightLimit(int options) { return (options & kDhtTwoInFlight) ? 2 : kLookupInFlight; }

class FindNodeDhtProcess : public DhtLookupScheduler {
 public:
  explicit FindNodeDhtProcess(DhtProcessManager& m, int limit = kLookupInFlight)
      : DhtLookupScheduler(m, kLookupK, limit) {}

 protected:
  const char* Method() const override { return "find_node"; }
  bool Arguments(const DhtLookupNode& node, BencEntity& args) override;
};

struct DhtGetPeersArguments {
  std::string name;
  bool noseed = false;
  bool scrape = false;
};

class GetPeersDhtProcess : public DhtLookupScheduler {
 public:
  GetPeersDhtProcess(DhtProcessManager& m, int limit, DhtGetPeersArguments args, DhtPeerListCallback peers)
      : DhtLookupScheduler(m, kLookupK, limit), args_(std::move(args)), peers_(std::move(peers)) {}

 protected:
  const char* Method() const override { return "get_peers"; }
  bool Arguments(const DhtLookupNode& node, BencEntity& args) override;
  bool HandleAnswer(DhtLookupNode& node, const DhtReply& reply) override;

 private:
  DhtGetPeersArguments args_;
  DhtPeerListCallback peers_;
};

// get lookup: keeps the newest validly signed item in the chain state and, with the
// CAS option, each answering node's CAS hash.
class GetDhtProcess : public DhtLookupScheduler {
 public:
  GetDhtProcess(DhtProcessManager& m, int limit) : DhtLookupScheduler(m, kGetK, limit) {}

 protected:
  const char* Method() const override { return "get"; }
  bool Arguments(const DhtLookupNode& node, BencEntity& args) override;
  bool HandleAnswer(DhtLookupNode& node, const DhtReply& reply) override;
  bool Useless(const DhtLookupNode& node) const override { return UnableToStore(node); }
};

struct DhtAnnounceArguments {
  std::string name;
  bool seed = false;
  uint16_t port = 0;  // 0: the node's bound port
};

class AnnounceDhtProcess : public DhtBroadcastScheduler {
 public:
  AnnounceDhtProcess(DhtProcessManager& m, DhtAnnounceArguments args)
      : DhtBroadcastScheduler(m, kAnnounceK), args_(std::move(args)) {}

 protected:
  const char* Method() const override { return "announce_peer"; }
  bool Arguments(const DhtLookupNode& node, BencEntity& args) override;
  void HandleAnswer(DhtLookupNode& node, const DhtReply& reply) override;
  bool ErrorIsFailure() const override { return false; }

 private:
  DhtAnnounceArguments args_;
};

// put broadcast: runs the put callback once, signs, and sends to the nodes the get
// phase judged able to store. A 301 or 302 answer re-issues the whole Put.
class PutDhtProcess : public DhtBroadcastScheduler {
 public:
  explicit PutDhtProcess(DhtProcessManager& m) : DhtBroadcastScheduler(m, kPutK) {}
  void Start() override;

 protected:
  const char* Method() const override { return "put"; }
  bool Arguments(const DhtLookupNode& node, BencEntity& args) override;
  bool Accepts(const DhtLookupNode& node) const override { return node.answered_lookup && !UnableToStore(node); }
  void HandleAnswer(DhtLookupNode& node, const DhtReply& reply) override;

 private:
  BencEntity value_;  // the value to store, decoded
  std::vector<uint8_t> raw_value_;
  int64_t seq_ = 0;
  item_sig_t sig_{};
  bool ready_ = false;
  bool reissued_ = false;
};

using DhtVoteCountsCallback = std::function<void(const std::array<int64_t, 5>& counts)>;

class VoteDhtProcess : public DhtBroadcastScheduler {
 public:
  VoteDhtProcess(DhtProcessManager& m, int rating, DhtVoteCountsCallback callback)
      : DhtBroadcastScheduler(m, kAnnounceK), rating_(rating), callback_(std::move(callback)) {}

 protected:
  const char* Method() const override { return "vote"; }
  bool Arguments(const DhtLookupNode& node, BencEntity& args) override;
  void HandleAnswer(DhtLookupNode& node, const DhtReply& reply) override;

 private:
  int rating_;
  DhtVoteCountsCallback callback_;
  bool reported_ = false;
};

// Decodes one raw bencoded value of any kind (a bare string or integer included).
bool DecodeRawValue(std::span<const uint8_t> raw, BencEntity& out);

}  // namespace dht_processes
}  // namespace libcommunicator
