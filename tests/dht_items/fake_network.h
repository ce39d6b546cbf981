// A scripted set of fake remote nodes behind a DhtProcessHost: queries are recorded and
// answered on demand (reply, error, soft and hard timeout, failure), or automatically by
// remote nodes that keep real item stores.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dht/dht_lookups.h"
#include "dht/item_store.h"

namespace libcommunicator::testing_support {

// The first two bytes set an id's place in distance order. Byte 19 is 1 so that even
// IdWithPrefix(0) is not all zeros.
inline node_id_t IdWithPrefix(uint8_t first, uint8_t second = 0) {
  node_id_t id{};
  id[0] = first;
  id[1] = second;
  id[19] = 1;
  return id;
}

// Copies bytes into a std::string so ids and keys can be concatenated and compared.
inline std::string Str(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }
template <size_t N>
inline std::string Str(const std::array<uint8_t, N>& a) { return {a.begin(), a.end()}; }

// One record per successful SendQuery. finished is set, and the listener moved out, when a final
// outcome is delivered.
struct SentQuery {
  node_id_t to{};
  SockAddr addr;
  std::string method;
  BencEntity args;
  DhtRequestListenerFn listener;
  bool finished = false;
};

// A scripted remote node. Its store is a real item store, so puts and gets answered through Answer
// follow the store's own rules.
struct FakeRemote {
  node_id_t id{};
  SockAddr addr;
  DhtItemStore store;
  // The front entry is consumed by one put, which gets that error in place of a store call.
  std::deque<int> scripted_errors;  // error codes to answer to the next puts
  bool silent = false;              // never answers
  std::string version = "ct\x00\x01";
};

class FakeNetwork : public DhtProcessHost {
 public:
  // A fixed own id, filled with 0x55.
  FakeNetwork() { my_id_.fill(0x55); }

  // Routing table contents seen by seeding.
  void AddToTable(const node_id_t& id) { table_.push_back(id); }
  // Creates a remote on first use. remotes_[id] inserts the entry before size() is read, so the
  // first remote gets port 20001 on 127.0.0.1. Later calls return the same remote unchanged.
  FakeRemote& AddRemote(const node_id_t& id) {
    auto& r = remotes_[id];
    if (!r) {
      r = std::make_unique<FakeRemote>();
      r->id = id;
      r->addr = SockAddr::FromV4(0x7f000001, uint16_t(20000 + remotes_.size()));
    }
    return *r;
  }
  // Returns null for ids that were never added.
  FakeRemote* Remote(const node_id_t& id) {
    auto it = remotes_.find(id);
    return it == remotes_.end() ? nullptr : it->second.get();
  }

  // DhtProcessHost
  const node_id_t& MyId() const override { return my_id_; }
  // When fail_sends_ is set, nothing is recorded and false is returned. Otherwise the query is
  // stored with its listener. The log entry counts unfinished queries of this method including the
  // new one: with two gets open, a third logs 3.
  bool SendQuery(const node_id_t& id, const SockAddr& to, std::string_view method, BencEntity&& args,
                 DhtRequestListenerFn listener) override {
    if (fail_sends_) return false;
    auto q = std::make_unique<SentQuery>();
    q->to = id;
    q->addr = to;
    q->method = std::string(method);
    q->args = std::move(args);
    q->listener = std::move(listener);
    sent_.push_back(std::move(q));
    size_t pending = 0;
    for (const auto& other : sent_) pending += !other->finished && other->method == method;
    send_log_.emplace_back(std::string(method), pending);
    return true;
  }
  void NodeFailed(const node_id_t& id, const SockAddr&) override { failed_.push_back(id); }
  // The int argument is ignored. Table ids are sorted by distance to target, and each one returned
  // is also registered as a remote so its address exists and later queries can be answered.
  std::vector<std::pair<node_id_t, SockAddr>> ClosestNodes(const node_id_t& target, size_t count,
                                                           int) override {
    std::vector<node_id_t> ids = table_;
    std::sort(ids.begin(), ids.end(), [&](const auto& a, const auto& b) { return CloserTo(target, a, b); });
    std::vector<std::pair<node_id_t, SockAddr>> out;
    for (const auto& id : ids) {
      if (out.size() >= count) break;
      out.emplace_back(id, AddRemote(id).addr);
    }
    return out;
  }
  void PingRouters() override { ++router_pings_; }
  uint16_t BoundPort() const override { return 6881; }
  item_hash_t Hash(std::span<const uint8_t> data) override { return Sha1(data); }
  bool Verify(const item_sig_t& sig, std::span<const uint8_t> message, const item_key_t& key) override {
    return Ed25519Verify(sig, message, key);
  }
  // Signs for real and counts each signature, so tests can check how often signing happened.
  item_sig_t Sign(std::span<const uint8_t> message, const item_secret_t& secret) override {
    ++signatures_;
    return Ed25519Sign(message, secret);
  }

  // Scripted outcomes for query i (index into Sent()).
  void Reply(size_t i, BencEntity r) {
    // Wraps r as the "r" dict of a message with a "v" field. Encoding and then decoding gives the
    // listener tokens, not the entity.
    BencEntity message;
    message.MakeEmptyDict();
    message.Insert("r", std::move(r));
    message.InsertBytes("v", std::string_view("ct\x00\x01", 4));
    // Answers reach the processes as the node's receive path gives them: flat tokens.
    const std::vector<uint8_t> bytes = EncodeToBytes(message);
    BencTokens tokens;
    tokens.Decode(bytes.data(), bytes.data() + bytes.size());
    DhtReply reply;
    reply.message = tokens.Root();
    reply.body = reply.message.Find("r");
    // raw_value is set only when the body itself has a "v", which is a get answer carrying an
    // item, and points into the decoded tokens.
    if (const BencValue v = reply.body.Find("v")) {
      const std::string_view raw = v.Raw();
      reply.raw_value = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
    }
    Finish(i, kDhtReplied, &reply);
  }
  void Error(size_t i, int code) {
    // An empty dict is enough for an error reply; the outcome is carried by the error flag and
    // code.
    const std::string bytes = "de";
    BencTokens tokens;
    tokens.Decode(reinterpret_cast<const uint8_t*>(bytes.data()), reinterpret_cast<const uint8_t*>(bytes.data()) + 2);
    DhtReply reply;
    reply.message = tokens.Root();
    reply.error = true;
    reply.error_code = code;
    Finish(i, kDhtReplied, &reply);
  }
  // Calls the listener without finishing the query or moving the listener out, so a later final
  // outcome can still be delivered.
  void SoftTimeout(size_t i) { sent_[i]->listener(kDhtSoftTimeout, nullptr); }
  void HardTimeout(size_t i) { Finish(i, kDhtHardTimeout, nullptr); }
  void Fail(size_t i) { Finish(i, kDhtFailed, nullptr); }

  // A find_node style answer listing `nodes`.
  static BencEntity NodesAnswer(const std::vector<node_id_t>& nodes, FakeNetwork& net) {
    // Each listed node takes its 20-byte id plus its 6-byte compact address, and listing a node
    // registers it as a remote. The "id" of 20 'x' bytes is a placeholder that Answer overwrites.
    BencEntity r;
    r.MakeEmptyDict();
    std::string compact;
    for (const auto& id : nodes) {
      uint8_t addr[6];
      net.AddRemote(id).addr.WriteCompact(addr);
      compact += Str(id) + std::string(reinterpret_cast<char*>(addr), 6);
    }
    r.InsertBytes("id", std::string(20, 'x'));
    r.InsertBytes("nodes", compact);
    return r;
  }

  // Answers every pending query through the remote nodes until none is left.
  void RunAll() {
    // sent_.size() is read again on every pass, so queries sent by listeners during a pass are
    // answered in that same pass. Unknown or silent remotes get a soft then a hard timeout. The
    // loop ends when a pass finds nothing unfinished, or after 1000 passes.
    for (size_t round = 0; round < 1000; ++round) {
      bool any = false;
      for (size_t i = 0; i < sent_.size(); ++i) {
        if (sent_[i]->finished) continue;
        FakeRemote* remote = Remote(sent_[i]->to);
        if (!remote || remote->silent) {
          SoftTimeout(i);
          HardTimeout(i);
        } else {
          Answer(i, *remote);
        }
        any = true;
      }
      if (!any) return;
    }
  }

  std::vector<std::unique_ptr<SentQuery>>& Sent() { return sent_; }
  // Counts queries without a final outcome. A query that only had a soft timeout still counts.
  size_t Pending() const {
    size_t n = 0;
    for (const auto& q : sent_) n += !q->finished;
    return n;
  }
  std::vector<node_id_t>& Failed() { return failed_; }
  // Per query sent: its method and how many of that method were then in flight;
  // ("answer", 0) for each final outcome delivered.
  std::vector<std::pair<std::string, size_t>> send_log_;
  // Counts PingRouters calls.
  int router_pings_ = 0;
  int signatures_ = 0;
  bool fail_sends_ = false;
  // The time passed to the remotes' stores on each put.
  int64_t now_ = 1000;

 private:
  // The query is marked finished and its listener moved out before the call. This lets the
  // listener send new queries, and the reference q stays valid when sent_ grows because each query
  // is owned by a unique_ptr.
  void Finish(size_t i, int flags, const DhtReply* reply) {
    SentQuery& q = *sent_[i];
    q.finished = true;
    send_log_.emplace_back("answer", 0);
    auto listener = std::move(q.listener);
    listener(flags, reply);
  }

  // Up to 8 known remotes, nearest to target first.
  std::vector<node_id_t> CloserRemotes(const node_id_t& target) {
    std::vector<node_id_t> ids;
    for (const auto& [id, r] : remotes_) ids.push_back(id);
    std::sort(ids.begin(), ids.end(), [&](const auto& a, const auto& b) { return CloserTo(target, a, b); });
    if (ids.size() > 8) ids.resize(8);
    return ids;
  }

  void Answer(size_t i, FakeRemote& remote) {
    SentQuery& q = *sent_[i];
    // get_peers names its target info_hash; every other method uses target. A missing field leaves
    // t zero-filled.
    const uint8_t* target = q.args.FindBytesExact(q.method == "get_peers" ? "info_hash" : "target", 20);
    node_id_t t{};
    if (target) std::copy(target, target + 20, t.begin());
    if (q.method == "put") {
      if (!remote.scripted_errors.empty()) {
        const int code = remote.scripted_errors.front();
        remote.scripted_errors.pop_front();
        Error(i, code);
        return;
      }
      PutArguments a;
      BencEntity list;
      list.MakeEmptyList();
      // Encoding a one-element list and dropping its leading 'l' and trailing 'e' leaves the exact
      // bencoded bytes of v. For example, "l5:helloe" becomes "5:hello".
      list.Append(q.args.Find("v")->Clone());
      std::vector<uint8_t> raw = EncodeToBytes(list);
      raw = std::vector<uint8_t>(raw.begin() + 1, raw.end() - 1);
      a.raw_value = raw;
      size_t n = 0;
      const uint8_t* p;
      if ((p = q.args.FindBytes("k", &n))) a.key = std::span<const uint8_t>(p, n);
      if ((p = q.args.FindBytes("sig", &n))) a.sig = std::span<const uint8_t>(p, n);
      if ((p = q.args.FindBytes("cas", &n))) a.cas = std::span<const uint8_t>(p, n);
      a.seq = q.args.FindInt64("seq", 0);
      // Every put is presented to the store as coming from 127.0.0.1.
      const uint8_t ip[4] = {127, 0, 0, 1};
      const PutOutcome out = remote.store.Put(a, ip, now_);
      if (out.kind == PutOutcome::kError) {
        Error(i, out.error);
      } else if (out.kind == PutOutcome::kAnswer) {
        BencEntity r;
        r.MakeEmptyDict();
        r.InsertBytes("id", Str(remote.id));
        Reply(i, std::move(r));
      } else {
        SoftTimeout(i);
        HardTimeout(i);
      }
      return;
    }
    // Any method other than put gets up to 8 closer nodes, the remote's real id, and a token made
    // of "tk" plus the first two bytes of that id.
    BencEntity r = NodesAnswer(CloserRemotes(t), *this);
    r.Find("id")->SetBytes(Str(remote.id));
    r.InsertBytes("token", "tk" + Str(remote.id).substr(0, 2));
    if (q.method == "get") {
      const GetOutcome got = remote.store.Get(t);
      // A stored mutable item is returned with its key, signature, sequence number and decoded
      // value. Otherwise only seq 0 is sent.
      if (got.mutable_item) {
        const MutableData& m = *got.mutable_item;
        r.InsertBytes("k", Str(m.key));
        r.InsertBytes("sig", Str(m.sig));
        r.InsertInt64("seq", m.seq);
        BencEntity v;
        DecodeRawValue(m.value, v);
        r.Insert("v", std::move(v));
      } else {
        r.InsertInt("seq", 0);
      }
    }
    Reply(i, std::move(r));
  }

  node_id_t my_id_{};
  std::vector<node_id_t> table_;
  // Remotes are keyed by id, and AddRemote hands out references into this map.
  std::map<node_id_t, std::unique_ptr<FakeRemote>> remotes_;
  std::vector<std::unique_ptr<SentQuery>> sent_;
  std::vector<node_id_t> failed_;
};

}  // namespace libcommunicator::testing_support
