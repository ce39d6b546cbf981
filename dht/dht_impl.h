// The DHT node behind IDht: receiving and answering datagrams, outstanding requests with
// their soft (1 s) and hard (4 s) timeouts, write tokens, the byte-rate quota, the
// routing-table maintenance and bootstrap, and dht.dat.
//
// Internal header for the parts of the node that live in their own files: the lookup
// processes (lookup_*.h) send queries through SendQuery and read the table; the item,
// peer and vote stores answer their queries through the handlers that
// InstallStoreHandlers (dht_impl_operations.cpp) registers with SetQueryHandler, and
// reply with SendReply / SendError. Everything runs on the host's one thread.
#pragma once

#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bencode/benc_tokens.h"
#include "bencode/bencode.h"
#include "dht/dht.h"
#include "dht/routing_table.h"
#include "dht/write_tokens.h"

namespace libcommunicator {

class ExternalIPVoter;
class DhtItemOperations;

// A decoded incoming message: flat tokens over the datagram, valid while it is handled.
struct DhtMessage {
  BencTokens tokens;
  BencValue root;
  BencValue body;       // "a" of a query, "r" of a response or error
  BencSpan value_span;  // raw bytes of "a"/"r" -> "v", when present
  char type = 0;        // 'q', 'r' or 'e'
  std::string_view transaction;
  std::string_view version;  // the top-level "v"
  SockAddr from;
};

// The arguments of a query, read by the method's rules; absent values keep defaults.
struct DhtQuery {
  enum class Method { FindNode, GetPeers, AnnouncePeer, Vote, Get, Put, Ping, Other };
  Method method = Method::Other;
  std::string_view method_name;
  bool valid = false;
  node_id_t id{};
  const uint8_t* target = nullptr;  // 20 bytes when set
  const uint8_t* info_hash = nullptr;
  std::string_view name;
  int scrape = 0, noseed = 0, seed = 0, implied_port = 0, vote = 0;
  int port = -1;
  std::string_view token;
  const uint8_t* sig = nullptr;  // 64 bytes when set
  const uint8_t* k = nullptr;    // 32 bytes when set
  bool has_sig = false, has_k = false;
  int64_t seq = 0;
  std::string_view cas;
};

// Called with the outcome; `reply` is set only with kDhtReplied (a response or an error).
// After any outcome other than kDhtSoftTimeout the callback is destroyed.
using DhtRequestCallback = std::function<void(int flags, const DhtMessage* reply)>;
using DhtQueryHandler = std::function<void(const DhtMessage& message, const DhtQuery& query)>;

struct DhtStats {
  struct Counter {
    uint64_t messages = 0, bytes = 0;
    void Add(size_t length) {
      ++messages;
      bytes += length;
    }
  };
  Counter received, sent_requests, sent_replies, received_requests, received_replies, received_errors, no_quota,
      invalid, not_ipv4, wrong_client, unanswered;
};

class DhtImpl final : public IDht {
 public:
  static constexpr size_t kMaxResponseV4 = 1438;
  static constexpr size_t kMaxResponseV6 = 1232;
  static constexpr size_t kMaxQuery = 1500;
  static constexpr int kSoftTimeoutMs = 1000;
  static constexpr int kHardTimeoutMs = 4000;
  static constexpr int kInsertionBudget = 5;

  DhtImpl(DhtSaveCallback save, DhtLoadCallback load, monotonic_clock ticks, wall_clock wall_seconds,
          random_source random);
  ~DhtImpl() override;

  // IDht
  bool HandleDatagram(socket_wrapper* socket, const uint8_t* data, size_t length, const SockAddr& from) override;
  bool HandleDatagramLogged(socket_wrapper* socket, const uint8_t* data, size_t length, const SockAddr& from) override;
  void Tick() override;
  void Vote(const node_id_t& target, int rating, DhtVoteCallback callback) override;
  void Put(const std::array<uint8_t, 32>& public_key, const DhtSecretKey& secret_key, DhtPutCallback callback,
           DhtDoneCallback done, int options) override;
  void AnnouncePeers(const sha1_hash& info_hash, const std::string& name, DhtPeersCallback peers, DhtDoneCallback done,
                     int options) override;
  void SetNodeId(const node_id_t& id) override;
  void Enable(bool on, int bytes_per_second) override;
  void SetVersion(const char client[2], uint8_t major, uint8_t minor) override;
  void SetRate(int bytes_per_second) override { rate_ = bytes_per_second; }
  void SetExternalAddressVoter(ExternalIPVoter* voter) override { voter_ = voter; }
  void SetPacketLogCallback(DhtPacketLogCallback callback) override { packet_log_ = std::move(callback); }
  void SetReplyCallback(DhtReplyCallback callback) override { reply_callback_ = std::move(callback); }
  void SetSha1Callback(DhtSha1Callback callback) override { sha1_ = std::move(callback); }
  void SetVerifyCallback(DhtVerifyCallback callback) override { verify_ = std::move(callback); }
  void SetSignCallback(DhtSignCallback callback) override { sign_ = std::move(callback); }
  void AddRouter(const SockAddr& address) override { routers_.push_back(address); }
  void PingRouter(const SockAddr& address) override;
  bool IsReady() const override;
  void Shutdown() override;
  void SetSockets(socket_wrapper* ipv4, socket_wrapper* ipv6) override;
  bool IsEnabled() const override { return enabled_; }
  void ResetRefreshCycle() override { refresh_cycle_ = 0; }
  bool ProcessDatagram(const uint8_t* data, size_t length, const SockAddr& from) override;
  void DumpPeerStore() override;
  void DumpTable() override;
  int InsertionBudgetLeft() const override { return insertion_budget_; }
  bool ConsumeInsertionBudget() override { return insertion_budget_-- > 0; }
  int NodeCount() const override { return int(table_.NodeCount()); }
  bool IsBusy() const override { return !requests_.empty(); }
  int BootstrapState() const override { return bootstrap_state_; }
  int Rate() const override { return rate_; }
  int64_t Quota() const override { return quota_; }
  int OutstandingRouterPings() const override { return outstanding_router_pings_; }
  int InsertionBudgetPerTick() const override { return insertion_budget_per_tick_; }
  int StoredPeerCount() const override;
  void RebuildTable() override;
  void NewNodeId() override;

  // Hooks for lookups and stores.
  // Sends a query; "a" is the complete encoded argument dictionary. With `expected_id`
  // the reply must carry that id. False when nothing was sent (disabled, too large, no
  // socket); the callback is then not kept.
  bool SendQuery(const SockAddr& to, std::string_view method, std::string_view a, DhtRequestCallback callback,
                 const node_id_t* expected_id);
  // Sends a response: "ip" first when `with_ip`, then "r" (the complete encoded
  // dictionary), "t", "v", "y". False when it does not fit or cannot be sent.
  bool SendReply(const SockAddr& to, std::string_view transaction, bool with_ip, std::string_view r);
  void SendError(const SockAddr& to, std::string_view transaction, int code, std::string_view message);
  static size_t ResponseLimit(const SockAddr& to) { return to.IsV4() ? kMaxResponseV4 : kMaxResponseV6; }
  // Up to `count` closest 26-byte entries (id + compact IPv4), as used by "nodes".
  std::string CompactNodes(const node_id_t& target, size_t count, int questionable_budget, int64_t min_age);
  void SetQueryHandler(DhtQuery::Method method, DhtQueryHandler handler);
  // A bootstrap-style find_node lookup toward `target`; `done` runs when it completes.
  void StartFindNode(const node_id_t& target, DhtDoneCallback done);
  void PingRouters();
  // A node named in an answer: pinged, within the per-tick insertion budget, when the
  // table has room for it; its reply makes it a confirmed node.
  void OfferNode(const node_id_t& id, const SockAddr& address);
  void VoteExternalAddress(const SockAddr& reported, const SockAddr& reporter);

  RoutingTable& Table() { return table_; }
  DhtItemOperations& ItemOperations() { return *items_; }  // dht_impl_operations.cpp
  const node_id_t& Id() const { return id_; }
  const std::vector<SockAddr>& Routers() const { return routers_; }
  int64_t NowSeconds() const { return wall_seconds_(); }
  uint64_t NowMs() const { return ticks_clock_() / 10000; }
  uint32_t Random() const { return random_u32(random_); }
  sha1_hash Sha1(const uint8_t* data, size_t length) const { return sha1_(data, length); }
  sha1_hash MakeToken(const SockAddr& requester) const { return tokens_.Make(requester, sha1_); }
  bool TokenValid(std::string_view token, const SockAddr& requester) const {
    return tokens_.Valid(reinterpret_cast<const uint8_t*>(token.data()), token.size(), requester, sha1_);
  }
  const DhtSignCallback& SignCallback() const { return sign_; }
  const DhtVerifyCallback& VerifyCallback() const { return verify_; }
  const DhtStats& Stats() const { return stats_; }
  DhtStats& MutableStats() { return stats_; }
  std::optional<SockAddr> ExternalAddress() const { return external_; }
  uint16_t BoundPort() const;
  void DumpStatistics();

  // Save and load of dht.dat (dht_state.cpp).
  std::vector<uint8_t> EncodeState() const;
  void LoadState(const BencEntity& state);

 private:
  struct Request {
    uint32_t transaction = 0;
    node_id_t id{};
    SockAddr addr;
    bool require_id = false;
    uint64_t sent_ms = 0;
    bool soft_timed_out = false;
    DhtRequestCallback callback;
  };

  bool Send(const SockAddr& to, const std::string& bytes);
  void HandleQuery(const DhtMessage& message, size_t length);
  void HandleResponse(const DhtMessage& message);
  void AnswerFindNode(const DhtMessage& message, const node_id_t& target);
  void CheckTimeouts();
  void Maintain();
  void MaintainBucket(size_t index);
  void OnRouterPing(int flags, const SockAddr& router);
  void OnBootstrapComplete();
  uint32_t NewTransaction() const;
  void InstallStoreHandlers();  // dht_impl_operations.cpp
  void ExpireStores();          // dht_impl_operations.cpp

  DhtSaveCallback save_;
  DhtLoadCallback load_;
  monotonic_clock ticks_clock_;
  wall_clock wall_seconds_;
  random_source random_;
  DhtSha1Callback sha1_;
  DhtSignCallback sign_;
  DhtVerifyCallback verify_;
  DhtPacketLogCallback packet_log_;
  DhtReplyCallback reply_callback_;
  ExternalIPVoter* voter_ = nullptr;
  socket_wrapper* socket_v4_ = nullptr;
  socket_wrapper* socket_v6_ = nullptr;

  node_id_t id_{};
  std::optional<SockAddr> external_;
  RoutingTable table_;
  WriteTokens tokens_;
  std::list<Request> requests_;
  std::vector<DhtQueryHandler> handlers_;
  std::shared_ptr<DhtItemOperations> items_;  // stores and lookup chains
  std::vector<SockAddr> routers_;
  std::array<uint8_t, 4> version_{'c', 't', 0, 1};
  DhtStats stats_;

  bool enabled_ = false;
  int rate_ = 0;
  int64_t quota_ = 0;
  int insertion_budget_per_tick_ = kInsertionBudget;
  int insertion_budget_ = kInsertionBudget;
  uint64_t ticks_ = 0;

  int bootstrap_state_ = 1;
  int router_fail_rounds_ = 0;
  int outstanding_router_pings_ = 0;
  bool bootstrap_lookup_running_ = false;
  int refresh_cycle_ = 0;
  int ticks_since_maintenance_ = 0;
  size_t full_refresh_left_ = 0;  // buckets still to refresh in the pass after bootstrap
  size_t maintenance_cursor_ = 0;
};

}  // namespace libcommunicator
