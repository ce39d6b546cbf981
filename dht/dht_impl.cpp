/*
 * Implements the DHT node. ProcessDatagram checks each datagram (IPv4, a bencoded dictionary, a
 * "ct" version, a short transaction); queries are then decoded and answered or passed to
 * per-method handlers, and replies are matched by transaction number and sender to the outstanding
 * requests, whose callbacks then run. Every send goes through Send, which charges the byte quota
 * that Tick refills each second. Tick also drives the bootstrap countdown (a positive
 * bootstrap_state_ counts ticks to the next router ping, and -2 means bootstrapped), request
 * timeouts, and bucket maintenance. When the external-address vote changes its winner, a new node
 * id is made and the table and tokens are rebuilt with it.
 */
#include "dht/dht_impl.h"
#include "platform/crypto_init.h"
#include "platform/datagram_kind.h"

#include <boost/uuid/detail/sha1.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>

#include "dht/benc_writer.h"
#include "dht/dht_log.h"
#include "dht/dht_lookups.h"
#include "dht/external_ip_voter.h"
#include "dht/item_operations.h"
#include "dht/sock_addr_asio.h"

namespace libcommunicator {

namespace {

// Incoming transaction ids longer than this are counted invalid.
constexpr size_t kMaxTransaction = 16;
// At one tick per second, tokens rotate and stores expire every 5 minutes.
constexpr int kTokenRotationTicks = 300;
// Every 300 ticks, a table with fewer than kMinBootstrapNodes nodes restarts the bootstrap.
constexpr int kRebootstrapTicks = 300;
// The fewest nodes with which a bootstrap counts as done.
constexpr size_t kMinBootstrapNodes = 8;
constexpr int kRefreshCycle = 6;
constexpr int kMaintenanceSpacing = 4;
constexpr int kFullPassBucketsPerTick = 2;
// 810 s (13.5 minutes) without a refresh lookup makes a bucket stale.
constexpr int64_t kBucketStaleSeconds = 810;
constexpr int64_t kFindNodeMinAge = 120;
constexpr size_t kFindNodeCount = 8;
// A 20-byte node id followed by a 6-byte compact IPv4 address; only IPv4 nodes enter the table.
constexpr size_t kCompactNodeSize = 26;

// Values sit under a.v in queries and r.v in replies; FirstSpan takes the first path present.
const std::vector<BencKeyPath>& ValuePaths() {
  static const std::vector<BencKeyPath> paths{{"a", "v"}, {"r", "v"}};
  return paths;
}

const uint8_t* Bytes20(const BencValue& dict, std::string_view key) { return dict.FindBytesExact(key, 20); }

// Little-endian: 0x1234 becomes 34 12 00 00, the order HandleResponse reads it back in.
std::string TransactionBytes(uint32_t n) {
  std::string t(4, '\0');
  for (size_t i = 0; i < 4; ++i) t[i] = char(uint8_t(n >> (8 * i)));
  return t;
}

// Reads the arguments of a query by the rules of its method.
DhtQuery DecodeQuery(const DhtMessage& m) {
  DhtQuery q;
  q.method_name = m.root.Find("q").GetView();
  const BencValue& a = m.body;
  const uint8_t* id = Bytes20(a, "id");
  // Without a 20-byte id, only the method name is set.
  if (!id) return q;
  std::memcpy(q.id.data(), id, 20);
  auto text = [&](std::string_view key) { return a.Find(key).GetView(); };
  using M = DhtQuery::Method;
  const std::string_view name = q.method_name;
  if (name == "find_node") {
    q.method = M::FindNode;
    q.target = Bytes20(a, "target");
    q.valid = q.target != nullptr;
  } else if (name == "get_peers") {
    q.method = M::GetPeers;
    q.info_hash = Bytes20(a, "info_hash");
    q.name = text("name");
    q.scrape = a.FindInt("scrape", 0);
    q.noseed = a.FindInt("noseed", 0);
    q.valid = q.info_hash != nullptr;
  } else if (name == "announce_peer") {
    q.method = M::AnnouncePeer;
    q.info_hash = Bytes20(a, "info_hash");
    q.port = a.FindInt("port", -1);
    q.token = text("token");
    q.name = text("name");
    q.seed = a.FindInt("seed", 0);
    q.implied_port = a.FindInt("implied_port", 0);
    q.valid = q.info_hash != nullptr;
  } else if (name == "vote") {
    q.method = M::Vote;
    q.target = Bytes20(a, "target");
    q.token = text("token");
    q.vote = a.FindInt("vote", 0);
    q.name = text("name");
    q.valid = q.target != nullptr;
  } else if (name == "get") {
    q.method = M::Get;
    q.target = Bytes20(a, "target");
    q.valid = q.target != nullptr;
  } else if (name == "put") {
    q.method = M::Put;
    q.token = text("token");
    size_t length = 0;
    q.has_sig = bool(a.Find("sig"));
    q.has_k = bool(a.Find("k"));
    q.sig = a.FindBytes("sig", &length);
    // A signature or key of the wrong length is nulled; because has_sig or has_k stays true, the
    // query becomes invalid.
    if (q.sig && length != 64) q.sig = nullptr;
    q.k = a.FindBytes("k", &length);
    if (q.k && length != 32) q.k = nullptr;
    q.seq = a.FindInt64("seq", 0);
    q.cas = text("cas");
    // A put with no sig and no k is valid; a present one must have the right length.
    q.valid = (!q.has_sig || q.sig) && (!q.has_k || q.k);
  } else if (name == "ping") {
    q.method = M::Ping;
    q.valid = true;
  } else {
    // Unknown methods are accepted when they carry a target or info_hash, and are answered like
    // find_node.
    q.method = M::Other;
    q.target = Bytes20(a, "target");
    if (!q.target) q.target = Bytes20(a, "info_hash");
    q.valid = q.target != nullptr;
  }
  return q;
}

}  // namespace

sha1_hash DhtSha1(const uint8_t* data, size_t length) {
  boost::uuids::detail::sha1 sha;
  sha.process_bytes(data, length);
  boost::uuids::detail::sha1::digest_type digest;
  sha.get_digest(digest);
  sha1_hash out;
  // Boost's digest is five 32-bit words; writing each one big-endian gives the standard 20-byte
  // SHA-1 order.
  for (size_t i = 0; i < 5; ++i)
    for (size_t b = 0; b < 4; ++b) out[i * 4 + b] = uint8_t(digest[i] >> (24 - 8 * b));
  return out;
}

void DhtEd25519Sign(std::array<uint8_t, 64>& signature, const uint8_t* message, size_t length,
                    const DhtSecretKey& secret_key) {
  crypto_sign_detached(signature.data(), nullptr, message, length, secret_key.bytes.data());
}

bool DhtEd25519Verify(const std::array<uint8_t, 64>& signature, const uint8_t* message, size_t length,
                      const std::array<uint8_t, 32>& public_key) {
  // libsodium returns 0 only for a valid signature.
  return crypto_sign_verify_detached(signature.data(), message, length, public_key.data()) == 0;
}

std::unique_ptr<IDht> CreateDht(socket_wrapper* ipv4, socket_wrapper* ipv6, DhtSaveCallback save, DhtLoadCallback load,
                                monotonic_clock ticks, wall_clock wall_seconds, random_source random) {
  // Crypto is initialized before any node can sign or verify.
  tsy::init_crypto();
  auto dht = std::make_unique<DhtImpl>(std::move(save), std::move(load), std::move(ticks), std::move(wall_seconds),
                                       std::move(random));
  // SetSockets also picks the id and loads the saved state, so the node returned is already
  // loaded.
  dht->SetSockets(ipv4, ipv6);
  return dht;
}

DhtImpl::DhtImpl(DhtSaveCallback save, DhtLoadCallback load, monotonic_clock ticks, wall_clock wall_seconds,
                 random_source random)
    : save_(std::move(save)),
      load_(std::move(load)),
      ticks_clock_(std::move(ticks)),
      wall_seconds_(std::move(wall_seconds)),
      random_(std::move(random)),
      sha1_(DhtSha1),
      sign_(DhtEd25519Sign),
      verify_(DhtEd25519Verify) {
  // One slot per method up to Other, indexed by the enum value; an empty slot leaves that method
  // unanswered.
  handlers_.resize(size_t(DhtQuery::Method::Other) + 1);
  InstallStoreHandlers();
}

DhtImpl::~DhtImpl() = default;

void DhtImpl::SetSockets(socket_wrapper* ipv4, socket_wrapper* ipv6) {
  socket_v4_ = ipv4;
  socket_v6_ = ipv6;
  // A random id is set before loading, so the node has one even when loading fails or nothing is
  // loaded.
  table_.Reset(NowSeconds());
  id_ = MakeNodeId(random_, std::nullopt);
  table_.SetOwnId(id_);
  tokens_.Rotate(random_);
  tokens_.Rotate(random_);
  if (!load_) return;
  try {
    BencEntity state;
    load_(state);
    LoadState(state);
  } catch (const std::exception& e) {
    // A load failure is only logged; the node keeps its fresh random id.
    DhtLog("failed to load DHT state: %s", e.what());
  }
}

uint16_t DhtImpl::BoundPort() const { return socket_v4_ ? socket_v4_->local_port() : 0; }

void DhtImpl::SetVersion(const char client[2], uint8_t major, uint8_t minor) {
  version_ = {uint8_t(client[0]), uint8_t(client[1]), major, minor};
}

void DhtImpl::Enable(bool on, int bytes_per_second) {
  enabled_ = on;
  // Nonzero rates below 1024 are raised to 1024, and 0 means no limit: 500 gives 1024, 2000 stays
  // 2000.
  rate_ = bytes_per_second != 0 && bytes_per_second < 1024 ? 1024 : bytes_per_second;
  insertion_budget_per_tick_ = kInsertionBudget;
  insertion_budget_ = kInsertionBudget;
}

void DhtImpl::SetNodeId(const node_id_t& id) {
  id_ = id;
  table_.SetOwnId(id);
  // A new id changes the bucket layout, so every known node is placed again.
  RebuildTable();
}

void DhtImpl::NewNodeId() {
  // The id is derived from the vote winner when the voter has one; otherwise it is purely random.
  std::optional<SockAddr> winner;
  SockAddr w;
  if (voter_ && voter_->Winner(w)) winner = w;
  SetNodeId(MakeNodeId(random_, winner));
}

void DhtImpl::RebuildTable() {
  const bool was_enabled = enabled_;
  // Sending stays off while the table is rebuilt; the earlier on/off state is restored at the end.
  Enable(false, 0);
  std::vector<DhtPeer> nodes;
  for (const auto& b : table_.Buckets()) {
    nodes.insert(nodes.end(), b.live.begin(), b.live.end());
    nodes.insert(nodes.end(), b.replacement.begin(), b.replacement.end());
  }
  const int64_t now = NowSeconds();
  table_.Reset(now);
  // Nodes with a known round-trip time go back in as confirmed; the rest come back unconfirmed.
  for (const auto& p : nodes) table_.UpdateNode(p.id, p.addr, p.rtt != DhtPeer::kRttUnknown, p.rtt, now);
  tokens_.Rotate(random_);
  tokens_.Rotate(random_);
  enabled_ = was_enabled;
}

void DhtImpl::VoteExternalAddress(const SockAddr& reported, const SockAddr& reporter) {
  if (!voter_) return;
  voter_->CastVote(reported, reporter, 1);
  SockAddr winner;
  // The id changes only when the winner changes; a vote that keeps the same winner ends here.
  if (!voter_->Winner(winner) || (external_ && *external_ == winner)) return;
  external_ = winner;
  NewNodeId();
}

bool DhtImpl::HandleDatagram(socket_wrapper*, const uint8_t* data, size_t length, const SockAddr& from) {
  // Anything not classed as DHT returns false, so the host can offer it to other handlers.
  if (classify_datagram(data, length) != datagram_kind::dht) return false;
  return ProcessDatagram(data, length, from);
}

bool DhtImpl::HandleDatagramLogged(socket_wrapper* socket, const uint8_t* data, size_t length, const SockAddr& from) {
  if (classify_datagram(data, length) != datagram_kind::dht) return false;
  // Received datagrams are logged with 1, and Send logs with 0.
  if (packet_log_) packet_log_(data, length, 1);
  return HandleDatagram(socket, data, length, from);
}

bool DhtImpl::ProcessDatagram(const uint8_t* data, size_t length, const SockAddr& from) {
  try {
    stats_.received.Add(length);
    // IPv6 datagrams are counted but reported as not taken.
    if (!from.IsV4()) {
      stats_.not_ipv4.Add(length);
      return false;
    }
    DhtMessage m;
    m.from = from;
    if (!m.tokens.Decode(data, data + length) || !m.tokens.Root().IsDict()) {
      stats_.invalid.Add(length);
      return false;
    }
    m.root = m.tokens.Root();
    m.value_span = FirstSpan(m.tokens, ValuePaths());
    const BencValue v = m.root.Find("v");
    m.version = v.GetView();
    // The version must be 4 bytes starting "ct"; any other client is counted and claimed but not
    // answered.
    if (!v.IsBytes() || m.version.size() != 4 || m.version[0] != 'c' || m.version[1] != 't') {
      stats_.wrong_client.Add(length);
      return true;
    }
    // While disabled, DHT datagrams are claimed and dropped without being counted.
    if (!enabled_) return true;
    const BencValue t = m.root.Find("t");
    if (!t.IsBytes() || t.GetView().size() > kMaxTransaction) {
      stats_.invalid.Add(length);
      return true;
    }
    m.transaction = t.GetView();
    const std::string_view y = m.root.Find("y").GetView();
    // Error replies go through HandleResponse like normal replies, with their body taken from "r".
    if (y == "q") {
      m.type = 'q';
      m.body = m.root.FindDict("a");
      HandleQuery(m, length);
    } else if (y == "r" || y == "e") {
      m.type = y[0];
      m.body = m.root.FindDict("r");
      if (m.type == 'e')
        stats_.received_errors.Add(length);
      else
        stats_.received_replies.Add(length);
      HandleResponse(m);
    } else {
      stats_.invalid.Add(length);
    }
    return true;
  } catch (const std::exception& e) {
    DhtLog("dropped datagram from %s: %s", from.ToString().c_str(), e.what());
    stats_.invalid.Add(length);
    return true;
  }
}

void DhtImpl::HandleQuery(const DhtMessage& m, size_t length) {
  // A query without a 20-byte id is rejected before the quota check.
  if (!Bytes20(m.body, "id")) {
    stats_.invalid.Add(length);
    return;
  }
  // With a rate limit set, queries are dropped while the quota is negative.
  if (rate_ != 0 && quota_ < 0) {
    stats_.no_quota.Add(length);
    return;
  }
  stats_.received_requests.Add(length);
  const DhtQuery q = DecodeQuery(m);
  // The querier is entered as unconfirmed, even when the query itself turns out invalid below.
  if (DhtPeer* p = table_.UpdateNode(q.id, m.from, false, DhtPeer::kRttUnknown, NowSeconds())) {
    std::memcpy(p->version.data(), m.version.data(), 4);
    p->version_length = 4;
  }
  if (!q.valid) {
    stats_.invalid.Add(length);
    return;
  }
  switch (q.method) {
    case DhtQuery::Method::Ping:
      SendReply(m.from, m.transaction, true, BencWriter().Dict().Key("id").Str(id_).End().Take());
      return;
    case DhtQuery::Method::FindNode:
    // Find_node and unknown methods are both answered with the nodes closest to the target.
    case DhtQuery::Method::Other: {
      node_id_t target;
      std::memcpy(target.data(), q.target, 20);
      AnswerFindNode(m, target);
      return;
    }
    default:
      // The remaining methods go to the handlers installed by InstallStoreHandlers; an empty slot
      // is counted as unanswered.
      if (const auto& handler = handlers_[size_t(q.method)])
        handler(m, q);
      else
        stats_.unanswered.Add(length);
  }
}

std::string DhtImpl::CompactNodes(const node_id_t& target, size_t count, int questionable_budget, int64_t min_age) {
  std::string out;
  for (const auto& p : table_.ClosestNodes(target, count, questionable_budget, min_age, NowSeconds())) {
    uint8_t entry[kCompactNodeSize];
    std::memcpy(entry, p.id.data(), 20);
    p.addr.WriteCompact(entry + 20);
    out.append(reinterpret_cast<const char*>(entry), sizeof entry);
  }
  return out;
}

void DhtImpl::AnswerFindNode(const DhtMessage& m, const node_id_t& target) {
  std::string nodes = CompactNodes(target, kFindNodeCount, 0, kFindNodeMinAge);
  // Envelope without "nodes": ip, r{id, nodes}, t, v, y; cut whole entries to fit.
  const size_t fixed = 60 + m.transaction.size();
  const size_t limit = ResponseLimit(m.from);
  while (!nodes.empty() && fixed + nodes.size() > limit) nodes.resize(nodes.size() - kCompactNodeSize);
  SendReply(m.from, m.transaction, true, BencWriter().Dict().Key("id").Str(id_).Key("nodes").Str(nodes).End().Take());
}

bool DhtImpl::SendReply(const SockAddr& to, std::string_view transaction, bool with_ip, std::string_view r) {
  BencWriter w;
  w.Dict();
  if (with_ip) {
    uint8_t compact[SockAddr::kCompactV6];
    // The requester's own address, in compact form, goes back to it; HandleResponse reads the same
    // key to vote on the external address.
    w.Key("ip").Str(compact, to.WriteCompact(compact));
  }
  // BencWriter does not sort, so the keys are written in bencode order: ip, r, t, v, y.
  w.Key("r").Raw(r);
  w.Key("t").Str(transaction);
  w.Key("v").Str(version_.data(), version_.size());
  w.Key("y").Str("r").End();
  // An oversized reply is not sent at all.
  if (w.Size() > ResponseLimit(to)) {
    DhtLog("dht blob exceeds maximum size.");
    return false;
  }
  if (!Send(to, w.Bytes())) return false;
  stats_.sent_replies.Add(w.Size());
  return true;
}

void DhtImpl::SendError(const SockAddr& to, std::string_view transaction, int code, std::string_view message) {
  BencWriter w;
  // The error is the list [code, message]; keys follow in sorted order e, r, t, v, y.
  w.Dict().Key("e").List().Int(code).Str(message).End();
  w.Key("r").Dict().Key("id").Str(id_).End();
  w.Key("t").Str(transaction);
  w.Key("v").Str(version_.data(), version_.size());
  w.Key("y").Str("e").End();
  if (Send(to, w.Bytes())) stats_.sent_replies.Add(w.Size());
}

uint32_t DhtImpl::NewTransaction() const {
  for (;;) {
    // Transaction numbers have 15 bits; drawing repeats until none of the outstanding requests
    // uses the number.
    const uint32_t n = Random() & 0x7FFF;
    if (std::none_of(requests_.begin(), requests_.end(), [&](const Request& r) { return r.transaction == n; }))
      return n;
  }
}

bool DhtImpl::SendQuery(const SockAddr& to, std::string_view method, std::string_view a, DhtRequestCallback callback,
                        const node_id_t* expected_id) {
  if (!enabled_) return false;
  Request r;
  r.transaction = NewTransaction();
  BencWriter w;
  w.Dict().Key("a").Raw(a).Key("q").Str(method).Key("t").Str(TransactionBytes(r.transaction));
  w.Key("v").Str(version_.data(), version_.size()).Key("y").Str("q").End();
  if (w.Size() > kMaxQuery) {
    DhtLog(method == "ping" ? "SendPing blob exceeds maximum size." : "DhtSendRPC blob exceeds maximum size.");
    return false;
  }
  // A request is recorded only after Send accepts it, so a refused send leaves nothing to time
  // out.
  if (!Send(to, w.Bytes())) return false;
  stats_.sent_requests.Add(w.Size());
  r.addr = to;
  // When an id is expected, a reply with another id is rejected.
  r.require_id = expected_id != nullptr;
  if (expected_id) r.id = *expected_id;
  r.sent_ms = NowMs();
  r.callback = std::move(callback);
  requests_.push_back(std::move(r));
  return true;
}

bool DhtImpl::Send(const SockAddr& to, const std::string& bytes) {
  // The socket is picked by the destination's address family.
  socket_wrapper* socket = to.IsV4() ? socket_v4_ : socket_v6_;
  if (!enabled_ || !socket) return false;
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  if (packet_log_) packet_log_(data, bytes.size(), 0);
  boost::system::error_code ignored;  // a failed send is lost like any dropped datagram
  socket->send_to(ToEndpoint(to), data, bytes.size(), ignored);
  // The quota is charged even when the send failed; it may go negative, and HandleQuery then drops
  // queries.
  quota_ -= int64_t(bytes.size());
  return true;
}

void DhtImpl::HandleResponse(const DhtMessage& m) {
  // Only 4-byte transactions can be ones this node sent.
  if (m.transaction.size() != 4) {
    stats_.invalid.Add(0);
    return;
  }
  uint32_t n = 0;
  for (size_t i = 0; i < 4; ++i) n |= uint32_t(uint8_t(m.transaction[i])) << (8 * i);
  auto it = std::find_if(requests_.begin(), requests_.end(), [&](const Request& r) { return r.transaction == n; });
  // A reply must come from the address the request was sent to.
  if (it == requests_.end() || it->addr != m.from) {
    stats_.invalid.Add(0);
    return;
  }
  const uint8_t* id = Bytes20(m.body, "id");
  // A normal reply needs an id, matching the expected one where required; an error reply may lack
  // one.
  if (m.type == 'r' && (!id || (it->require_id && std::memcmp(id, it->id.data(), 20) != 0))) {
    stats_.invalid.Add(0);
    return;
  }
  // The request is removed before its callback runs, so the callback can send new requests.
  Request r = std::move(*it);
  requests_.erase(it);
  if (id && (!r.require_id || std::memcmp(id, r.id.data(), 20) == 0)) {
    const int64_t elapsed = int64_t(NowMs()) - int64_t(r.sent_ms);
    // The round-trip time is at least 1 ms: a reply timed at 0 ms or less gets 1, and large values
    // are capped at 0x7FFFFFFE.
    const int32_t rtt = elapsed > 0 ? int32_t(std::min<int64_t>(elapsed, 0x7FFFFFFE)) : 1;
    node_id_t responder;
    std::memcpy(responder.data(), id, 20);
    if (DhtPeer* p = table_.UpdateNode(responder, m.from, true, rtt, NowSeconds())) {
      std::memcpy(p->version.data(), m.version.data(), 4);
      p->version_length = 4;
    }
  }
  if (m.type == 'r') {
    const std::string_view reported = m.root.Find("ip").GetView();
    // 6 bytes is an IPv4 address with port, 18 bytes an IPv6 one; other lengths are ignored.
    if (reported.size() == 6 || reported.size() == 18)
      if (auto addr = SockAddr::FromCompact(reinterpret_cast<const uint8_t*>(reported.data()), reported.size()))
        VoteExternalAddress(*addr, m.from);
  }
  if (r.callback) r.callback(kDhtReplied, &m);
}

void DhtImpl::CheckTimeouts() {
  const uint64_t now = NowMs();
  for (auto it = requests_.begin(); it != requests_.end();) {
    // If the clock went backwards, the send time is reset to now and the age becomes 0.
    if (now < it->sent_ms) it->sent_ms = now;
    const uint64_t age = now - it->sent_ms;
    // A hard timeout removes the request and tells its callback; a soft timeout reports once and
    // keeps it.
    if (age >= uint64_t(kHardTimeoutMs)) {
      Request r = std::move(*it);
      it = requests_.erase(it);
      stats_.unanswered.Add(0);
      if (r.callback) r.callback(kDhtHardTimeout, nullptr);
      continue;
    }
    if (age >= uint64_t(kSoftTimeoutMs) && !it->soft_timed_out) {
      it->soft_timed_out = true;
      // The callback may send new requests: they are appended and visited later.
      if (it->callback) it->callback(kDhtSoftTimeout, nullptr);
    }
    ++it;
  }
}

void DhtImpl::OfferNode(const node_id_t& id, const SockAddr& address) {
  // Refuses when disabled, for non-IPv4 addresses, for port 0 and for the node's own id.
  if (!enabled_ || !address.IsV4() || address.port == 0 || id == id_) return;
  if (table_.Find(id, address) || !table_.HasRoomFor(id)) return;
  // An address that already has an outstanding request is not pinged again.
  if (std::any_of(requests_.begin(), requests_.end(), [&](const Request& r) { return r.addr == address; })) return;
  if (!ConsumeInsertionBudget()) return;
  // The reply enters the node through response handling, as a confirmed node.
  const std::string a = BencWriter().Dict().Key("id").Str(id_).End().Take();
  // No callback is given: the node enters the table only through a reply carrying the expected id.
  SendQuery(address, "ping", a, nullptr, &id);
}

void DhtImpl::PingRouter(const SockAddr& address) {
  const std::string a = BencWriter().Dict().Key("id").Str(id_).End().Take();
  // Counted before sending; on a refused send, OnRouterPing(kDhtFailed) takes the count back.
  ++outstanding_router_pings_;
  if (!SendQuery(
          address, "ping", a, [this, address](int flags, const DhtMessage*) { OnRouterPing(flags, address); },
          nullptr)) {
    OnRouterPing(kDhtFailed, address);
  }
}

void DhtImpl::PingRouters() {
  const auto routers = routers_;
  for (const auto& r : routers) PingRouter(r);
}

void DhtImpl::OnRouterPing(int flags, const SockAddr& router) {
  // A soft timeout leaves the ping outstanding, so the counter is not changed.
  if (flags & kDhtSoftTimeout) return;
  --outstanding_router_pings_;
  const bool replied = flags & kDhtReplied;
  if (reply_callback_) reply_callback_(replied, router);
  if (replied) {
    // A reply starts the bootstrap lookup only when not yet bootstrapped, when no lookup is
    // running and when the table has a node.
    if (bootstrap_state_ >= 0 && !bootstrap_lookup_running_ && table_.NodeCount() >= 1) {
      bootstrap_state_ = 0;
      bootstrap_lookup_running_ = true;
      node_id_t target = id_;
      // Own id with the lowest bit flipped: the lookup searches the region nearest to this node.
      target[19] ^= 1;
      StartFindNode(target, [this] { OnBootstrapComplete(); });
    }
    return;
  }
  // Backoff in ticks before the next router ping: 60, 120, 240, and so on up to 60<<10 = 61440,
  // then 86400 after more than 10 rounds.
  bootstrap_state_ = router_fail_rounds_ > 10 ? 86400 : 60 << router_fail_rounds_;
  ++router_fail_rounds_;
}

void DhtImpl::OnBootstrapComplete() {
  bootstrap_lookup_running_ = false;
  // With fewer than 8 nodes, the bootstrap is retried in 15 ticks.
  if (table_.NodeCount() < kMinBootstrapNodes) {
    bootstrap_state_ = 15;
    return;
  }
  bootstrap_state_ = -2;
  // Each node starts its pass at a bucket of its own: nodes that start together then
  // learn the far regions in different orders and can answer each other's lookups.
  maintenance_cursor_ = Random() % table_.Buckets().size();
  // The full pass refreshes each bucket once.
  full_refresh_left_ = table_.Buckets().size();
}

void DhtImpl::StartFindNode(const node_id_t& target, DhtDoneCallback done) {
  RunFindNode(*items_, target, nullptr, std::move(done));
}

void DhtImpl::Tick() {
  try {
    ++ticks_;
    // The quota grows by the rate each tick, clamped to [-rate, 3×rate]: with 1024 it stays
    // between -1024 and 3072.
    if (rate_ != 0) quota_ = std::clamp<int64_t>(quota_ + rate_, -int64_t(rate_), 3 * int64_t(rate_));
    insertion_budget_ = insertion_budget_per_tick_;
    if (ticks_ % kTokenRotationTicks == 0) {
      tokens_.Rotate(random_);
      ExpireStores();
    }
    // Setting 1 makes the next line count down to 0 and ping the routers in this same tick.
    if (ticks_ % kRebootstrapTicks == 0 && table_.NodeCount() < kMinBootstrapNodes) bootstrap_state_ = 1;
    if (enabled_ && bootstrap_state_ > 0 && --bootstrap_state_ == 0) PingRouters();
    // Timeouts are checked every tick, even while disabled.
    CheckTimeouts();
    if (enabled_ && bootstrap_state_ == -2) Maintain();
  } catch (const std::exception& e) {
    DhtLog("tick failed: %s", e.what());
  }
}

void DhtImpl::Maintain() {
  ++ticks_since_maintenance_;
  // The counter runs 6, 5 … 0 and back to 6, so normal maintenance happens once every 7 ticks.
  refresh_cycle_ = refresh_cycle_ == 0 ? kRefreshCycle : refresh_cycle_ - 1;
  // The full pass after bootstrap fills the far buckets that a mass restart leaves
  // empty: it refreshes two buckets every tick, so that a whole table is refreshed
  // within about 20 s; later maintenance keeps its spacing.
  const bool full_pass = full_refresh_left_ > 0;
  const int spacing = full_pass ? 1 : kMaintenanceSpacing;
  // Outside the full pass, work happens only when the counter is at 6 and at least 4 ticks have
  // passed since the last maintenance.
  if ((refresh_cycle_ != kRefreshCycle && !full_pass) || ticks_since_maintenance_ < spacing) return;
  ticks_since_maintenance_ = 0;
  for (int step = 0; step < (full_pass ? kFullPassBucketsPerTick : 1); ++step) {
    if (maintenance_cursor_ >= table_.Buckets().size()) maintenance_cursor_ = 0;
    MaintainBucket(maintenance_cursor_++);
    // The pass ends as soon as its last bucket is done, even mid-step.
    if (full_refresh_left_ > 0 && --full_refresh_left_ == 0) return;
  }
}

void DhtImpl::MaintainBucket(size_t index) {
  DhtBucket& b = table_.Buckets()[index];
  const int64_t now = NowSeconds();
  // Pings keep the bucket active but do not stand in for a refresh lookup: a bucket
  // that no lookup has refreshed for a while is refreshed however often it was pinged.
  if (full_refresh_left_ > 0 || now - b.last_refresh >= kBucketStaleSeconds) {
    b.last_activity = now;
    b.last_refresh = now;
    node_id_t target = b.prefix;
    // Bits 0 to span-1 of the prefix are replaced by random bits to form the lookup target.
    for (int bit = 0; bit < b.span; ++bit) SetIdBit(target, bit, Random() & 1);
    StartFindNode(target, nullptr);
    return;
  }
  b.last_activity = now;
  if (b.live.empty()) return;
  const DhtPeer* pick = nullptr;
  for (const auto& p : b.live) {
    // A node that never replied is pinged first; otherwise the one whose last reply is oldest.
    if (p.last_reply == 0) {
      pick = &p;
      break;
    }
    if (!pick || p.last_reply < pick->last_reply) pick = &p;
  }
  const node_id_t id = pick->id;
  const SockAddr addr = pick->addr;
  const std::string a = BencWriter().Dict().Key("id").Str(id_).End().Take();
  SendQuery(
      addr, "ping", a,
      [this, id, addr](int flags, const DhtMessage*) {
        // Only a hard timeout or a failure counts against the node; soft timeouts are ignored.
        if (flags & (kDhtHardTimeout | kDhtFailed)) table_.NodeFailed(id, addr);
      },
      &id);
}

bool DhtImpl::IsReady() const {
  // Ready needs bootstrapping done, at least 4 ticks since maintenance, and at least 32 nodes.
  return bootstrap_state_ == -2 && ticks_since_maintenance_ >= kMaintenanceSpacing && table_.NodeCount() >= 32;
}

void DhtImpl::Shutdown() {
  try {
    if (save_) {
      // The state is saved before disabling; the node sends nothing after this.
      const std::vector<uint8_t> state = EncodeState();
      save_(state.data(), state.size());
    }
  } catch (const std::exception& e) {
    DhtLog("failed to save DHT state: %s", e.what());
  }
  Enable(false, 0);
}

void DhtImpl::SetQueryHandler(DhtQuery::Method method, DhtQueryHandler handler) {
  // Precondition: method is no greater than Other, so the index stays within handlers_.
  handlers_[size_t(method)] = std::move(handler);
}

namespace {
std::string FormatBytes(uint64_t bytes) {
  static constexpr const char* kUnits[] = {"B", "kB", "MB", "GB", "TB"};
  double v = double(bytes);
  size_t unit = 0;
  // 500 gives "500 B", and 1536 gives "1.5 kB"; TB is the largest unit.
  while (v >= 1024.0 && unit + 1 < std::size(kUnits)) {
    v /= 1024.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", v, kUnits[unit]);
  return text;
}
}  // namespace

void DhtImpl::DumpStatistics() {
  const auto& s = stats_;
  // The invalid total also counts non-IPv4 and wrong-client datagrams.
  const uint64_t invalid = s.invalid.messages + s.not_ipv4.messages + s.wrong_client.messages;
  const uint64_t invalid_bytes = s.invalid.bytes + s.not_ipv4.bytes + s.wrong_client.bytes;
  DhtLog("Received: %llu requests (%s), %llu replies (%s), %llu no quota (%s), %llu invalid (%s)",
         (unsigned long long)s.received_requests.messages, FormatBytes(s.received_requests.bytes).c_str(),
         (unsigned long long)s.received_replies.messages, FormatBytes(s.received_replies.bytes).c_str(),
         (unsigned long long)s.no_quota.messages, FormatBytes(s.no_quota.bytes).c_str(), (unsigned long long)invalid,
         FormatBytes(invalid_bytes).c_str());
  DhtLog("Sent: %llu requests (%s), %llu replies (%s)", (unsigned long long)s.sent_requests.messages,
         FormatBytes(s.sent_requests.bytes).c_str(), (unsigned long long)s.sent_replies.messages,
         FormatBytes(s.sent_replies.bytes).c_str());
}

void DhtImpl::DumpTable() {
  const auto& buckets = table_.Buckets();
  DhtLog("Num buckets: %d. My DHT ID: %s", int(buckets.size()), IdToHex(id_).c_str());
  const int64_t now = NowSeconds();
  int live = 0, replacement = 0;
  for (size_t i = 0; i < buckets.size(); ++i) {
    const auto& b = buckets[i];
    uint32_t w[5];
    // The prefix is read as five big-endian words for hex printing.
    for (size_t k = 0; k < 5; ++k)
      w[k] = uint32_t(b.prefix[4 * k]) << 24 | uint32_t(b.prefix[4 * k + 1]) << 16 |
             uint32_t(b.prefix[4 * k + 2]) << 8 | b.prefix[4 * k + 3];
    DhtLog("Bucket %d: %.8X%.8X%.8X%.8X%.8X (nodes: %d replacement-nodes: %d, span: %d)", int(i), w[0], w[1], w[2],
           w[3], w[4], int(b.live.size()), int(b.replacement.size()), b.span);
    for (const auto& p : b.live) {
      // A node that never replied shows an age of 0.
      const int64_t age = p.last_reply ? now - p.last_reply : 0;
      DhtLog("  %s %s fail: %d rtt: %d", IdToHex(p.id).c_str(), p.addr.ToString().c_str(), p.fail_count, p.rtt);
      DhtLog("%dm %ds", int(age / 60), int(age % 60));
    }
    live += int(b.live.size());
    replacement += int(b.replacement.size());
  }
  DhtLog("Total peers: %d (in replacement cache %d)", live + replacement, replacement);
  // The number of outstanding requests of every kind.
  DhtLog("Outstanding add nodes: %d", int(requests_.size()));
  DumpStatistics();
}

}  // namespace libcommunicator
