/*
 * Answers incoming get, put, get_peers, announce_peer and vote queries from the local item, peer
 * and vote stores, and serves as the host through which outgoing lookup chains send, hash, sign
 * and verify. Install registers the query handlers and starts the item period, and Expire ages all
 * three stores. Replies are built with BencWriter and trimmed to the sender's response limit: each
 * reply is first written without nodes and measured, then the compact node entries that would not
 * fit are dropped. Answers to outgoing queries are converted from DhtMessage into DhtReply before
 * the lookup processes see them.
 */
#include "dht/item_operations.h"

#include <cstring>

#include "dht/benc_writer.h"
#include "dht/dht_log.h"

namespace libcommunicator {
namespace {

constexpr size_t kCompactNodeSize = 26;
constexpr size_t kAnswerNodes = 8;

item_hash_t Hash20(const uint8_t* p) {
  item_hash_t h;
  std::memcpy(h.data(), p, 20);
  return h;
}

// A sender we can answer and record: IPv4 with a port.
bool Usable(const SockAddr& from) { return from.IsV4() && !from.IsUnspecified() && from.port != 0; }

compact_peer_t CompactPeer(const SockAddr& from, uint16_t port) {
  const uint32_t ip = from.V4();
  return {uint8_t(ip >> 24), uint8_t(ip >> 16), uint8_t(ip >> 8), uint8_t(ip), uint8_t(port >> 8), uint8_t(port)};
}

// Drops whole "nodes" entries until the answer fits.
void FitNodes(std::string& nodes, size_t fixed, size_t limit) {
  while (!nodes.empty() && fixed + nodes.size() > limit) nodes.resize(nodes.size() - kCompactNodeSize);
}

// Bytes every answer adds around "r": "d2:ip6:......1:rd" ... "e1:t" len ":" t "1:v4:....1:y1:re".
size_t EnvelopeSize(const DhtMessage& m, bool with_ip) {
  const size_t t = m.transaction.size();
  // Example: a two-byte transaction without ip gives 3+1+3+1+1+2+9+7 = 27 bytes; an IPv4 ip field
  // adds 12 more, for 39.
  return (with_ip ? 4 + 2 + (m.from.IsV4() ? 6 : 18) : 0) + 3 + 1 + 3 + std::to_string(t).size() + 1 + t + 9 + 7;
}

}  // namespace

DhtItemOperations::DhtItemOperations(DhtImpl& dht)
    : dht_(dht),
      items_([&dht](std::span<const uint8_t> d) { return dht.Sha1(d.data(), d.size()); },
             [&dht](const item_sig_t& sig, std::span<const uint8_t> msg, const item_key_t& key) {
               return dht.VerifyCallback()(sig, msg.data(), msg.size(), key);
             }),
      peers_([&dht](std::span<const uint8_t> d) { return dht.Sha1(d.data(), d.size()); }) {}

void DhtItemOperations::Install() {
  using M = DhtQuery::Method;
  dht_.SetQueryHandler(M::Get, [this](const DhtMessage& m, const DhtQuery& q) { OnGet(m, q); });
  dht_.SetQueryHandler(M::Put, [this](const DhtMessage& m, const DhtQuery& q) { OnPut(m, q); });
  dht_.SetQueryHandler(M::GetPeers, [this](const DhtMessage& m, const DhtQuery& q) { OnGetPeers(m, q); });
  dht_.SetQueryHandler(M::AnnouncePeer, [this](const DhtMessage& m, const DhtQuery& q) { OnAnnouncePeer(m, q); });
  dht_.SetQueryHandler(M::Vote, [this](const DhtMessage& m, const DhtQuery& q) { OnVote(m, q); });
  const int64_t now = dht_.NowSeconds();
  items_.StartPeriod(now);
}

void DhtItemOperations::Expire() {
  const int64_t now = dht_.NowSeconds();
  peers_.Expire(now);
  votes_.Expire(now);
  items_.Expire(now);
}

void DhtItemOperations::Unanswered(const DhtMessage& m) { dht_.MutableStats().unanswered.Add(m.transaction.size()); }

void DhtItemOperations::OnGet(const DhtMessage& m, const DhtQuery& q) {
  const item_hash_t target = Hash20(q.target);
  const GetOutcome got = items_.Get(target);
  const sha1_hash token = dht_.MakeToken(m.from);
  // A mutable item's value wins; otherwise the immutable value is used, or none, and then "v" is
  // left out.
  const std::vector<uint8_t>* value = got.mutable_item ? &got.mutable_item->value : got.immutable_value;
  // Everything but "nodes", to know how many entries fit.
  auto write = [&](const std::string& nodes) {
    BencWriter w;
    w.Dict().Key("id").Str(dht_.Id());
    if (got.mutable_item) w.Key("k").Str(got.mutable_item->key);
    w.Key("nodes").Str(nodes);
    // seq is written even without a mutable item, as 0.
    w.Key("seq").Int(got.mutable_item ? got.mutable_item->seq : 0);
    if (got.mutable_item) w.Key("sig").Str(got.mutable_item->sig);
    w.Key("token").Str(token);
    if (value) w.Key("v").Raw(value->data(), value->size());
    w.End();
    return w.Take();
  };
  std::string nodes = dht_.CompactNodes(target, kAnswerNodes, 0, 0);
  // Example: if the answer without nodes plus the envelope is 1400 bytes and the limit is 1500,
  // eight 26-byte entries (208 bytes) shrink to three (78 bytes).
  FitNodes(nodes, write({}).size() + EnvelopeSize(m, false), DhtImpl::ResponseLimit(m.from));
  dht_.SendReply(m.from, m.transaction, false, write(nodes));
}

void DhtItemOperations::OnPut(const DhtMessage& m, const DhtQuery& q) {
  // Only a sender with a valid token and an IPv4 address and port is stored; any other is counted
  // as unanswered and gets no reply.
  if (!dht_.TokenValid(q.token, m.from) || !Usable(m.from)) return Unanswered(m);
  PutArguments args;
  // An empty or missing "v" leaves raw_value empty.
  if (m.value_span.begin && m.value_span.end > m.value_span.begin)
    args.raw_value = std::span<const uint8_t>(m.value_span.begin, m.value_span.end);
  // The key and signature spans take a fixed 32 and 64 bytes from the parsed query.
  if (q.has_k) args.key = std::span<const uint8_t>(q.k, 32);
  if (q.has_sig) args.sig = std::span<const uint8_t>(q.sig, 64);
  size_t cas_length = 0;
  if (const uint8_t* cas = m.body.FindBytes("cas", &cas_length)) args.cas = std::span<const uint8_t>(cas, cas_length);
  args.seq = q.seq;
  const uint32_t ip = m.from.V4();
  // The store receives the sender's IPv4 address as four big-endian bytes.
  const uint8_t sender[4] = {uint8_t(ip >> 24), uint8_t(ip >> 16), uint8_t(ip >> 8), uint8_t(ip)};
  const PutOutcome out = items_.Put(args, sender, dht_.NowSeconds());
  switch (out.kind) {
    case PutOutcome::kAnswer:
      dht_.SendReply(m.from, m.transaction, false, BencWriter().Dict().Key("id").Str(dht_.Id()).End().Take());
      return;
    case PutOutcome::kError: dht_.SendError(m.from, m.transaction, out.error, DhtErrorText(out.error)); return;
    // kNoAnswer sends nothing back and only counts the transaction as unanswered.
    case PutOutcome::kNoAnswer: return Unanswered(m);
  }
}

void DhtItemOperations::OnGetPeers(const DhtMessage& m, const DhtQuery& q) {
  const item_hash_t info_hash = Hash20(q.info_hash);
  const GetPeersResult r = peers_.GetPeers(info_hash, q.noseed != 0, q.scrape != 0);
  const sha1_hash token = dht_.MakeToken(m.from);
  auto write = [&](const std::string& nodes, size_t values) {
    BencWriter w;
    w.Dict();
    if (r.has_scrape) w.Key("BFpe").Str(r.peers).Key("BFsd").Str(r.seeds);
    w.Key("id").Str(dht_.Id());
    if (r.known) w.Key("n").Str(r.name);
    w.Key("nodes").Str(nodes);
    w.Key("token").Str(token);
    if (values > 0) {
      w.Key("values").List();
      for (size_t i = 0; i < values; ++i) w.Str(r.values[i]);
      w.End();
    }
    w.End();
    return w.Take();
  };
  const size_t limit = DhtImpl::ResponseLimit(m.from);
  const size_t envelope = EnvelopeSize(m, true);
  size_t values = r.values.size();
  // Peers first, then as many nodes as still fit.
  while (values > 0 && write({}, values).size() + envelope > limit) --values;
  std::string nodes = dht_.CompactNodes(info_hash, kAnswerNodes, 0, 0);
  FitNodes(nodes, write({}, values).size() + envelope, limit);
  dht_.SendReply(m.from, m.transaction, true, write(nodes, values));
}

void DhtItemOperations::OnAnnouncePeer(const DhtMessage& m, const DhtQuery& q) {
  // A query needs either an explicit port or implied_port; with implied_port the UDP source port
  // replaces the given one.
  if (q.port < 0 && q.implied_port == 0) return Unanswered(m);
  if (!dht_.TokenValid(q.token, m.from) || !Usable(m.from)) return Unanswered(m);
  const int port = q.implied_port ? m.from.port : q.port;
  // Ports outside 1 to 65535 get no answer.
  if (port <= 0 || port > 0xFFFF) return Unanswered(m);
  peers_.Announce(Hash20(q.info_hash), std::string(q.name), CompactPeer(m.from, uint16_t(port)), q.seed != 0,
                  dht_.NowSeconds());
  dht_.SendReply(m.from, m.transaction, true, BencWriter().Dict().Key("id").Str(dht_.Id()).End().Take());
}

void DhtItemOperations::OnVote(const DhtMessage& m, const DhtQuery& q) {
  // A vote needs only a valid token, not an IPv4 sender; the reply lists every count the store
  // returns.
  if (!dht_.TokenValid(q.token, m.from)) return Unanswered(m);
  const vote_counts_t counts = votes_.Vote(Hash20(q.target), q.vote, dht_.NowSeconds());
  BencWriter w;
  w.Dict().Key("id").Str(dht_.Id()).Key("v").List();
  for (int64_t c : counts) w.Int(c);
  w.End().End();
  dht_.SendReply(m.from, m.transaction, true, w.Take());
}

bool DhtItemOperations::SendQuery(const node_id_t& id, const SockAddr& to, std::string_view method, BencEntity&& args,
                                  DhtRequestListenerFn listener) {
  const std::string a = EncodeToString(args);
  return dht_.SendQuery(
      to, method, a,
      [listener = std::move(listener)](int flags, const DhtMessage* message) {
        // Timeouts and other outcomes without a reply reach the listener with a null reply.
        if (!(flags & kDhtReplied) || !message) {
          listener(flags, nullptr);
          return;
        }
        DhtReply reply;
        reply.message = message->root;
        reply.error = message->type == 'e';
        if (!reply.error) reply.body = message->body;
        if (reply.error) {
          // The error code is the first element of "e", or 0 when absent.
          reply.error_code = int(message->root.FindList("e").AtInt64(0, 0));
        } else if (!reply.body) {
          reply.error = true;  // a response without "r" is no normal answer
        }
        if (message->value_span.begin && message->value_span.end > message->value_span.begin)
          reply.raw_value = std::span<const uint8_t>(message->value_span.begin, message->value_span.end);
        listener(flags, &reply);
      },
      &id);
}

void DhtItemOperations::NodeFailed(const node_id_t& id, const SockAddr& addr) { dht_.Table().NodeFailed(id, addr); }

std::vector<std::pair<node_id_t, SockAddr>> DhtItemOperations::ClosestNodes(const node_id_t& target, size_t count,
                                                                            int questionable_budget) {
  std::vector<std::pair<node_id_t, SockAddr>> out;
  for (const DhtPeer& p : dht_.Table().ClosestNodes(target, count, questionable_budget, 0, dht_.NowSeconds()))
    out.emplace_back(p.id, p.addr);
  return out;
}

bool DhtItemOperations::Verify(const item_sig_t& sig, std::span<const uint8_t> message, const item_key_t& key) {
  return dht_.VerifyCallback()(sig, message.data(), message.size(), key);
}

item_sig_t DhtItemOperations::Sign(std::span<const uint8_t> message, const item_secret_t& secret) {
  item_sig_t sig{};
  // The signing callback writes into sig, which starts zeroed.
  dht_.SignCallback()(sig, message.data(), message.size(), secret);
  return sig;
}

}  // namespace libcommunicator

namespace libcommunicator {

void DhtGetItem(IDht& dht, const item_hash_t& target, DhtGetCallback done) {
  // The IDht must be a DhtImpl. The returned manager is dropped, and outstanding requests keep the
  // chain running.
  RunGet(static_cast<DhtImpl&>(dht).ItemOperations(), target, std::move(done));
}

void DhtPutItem(IDht& dht, const item_key_t& key, const item_secret_t& secret, DhtItemPutCallback callback,
                DhtPutOptions options) {
  // An empty release function is passed, so when the put ends only options.done runs.
  RunPut(static_cast<DhtImpl&>(dht).ItemOperations(), key, secret, std::move(callback), {}, std::move(options));
}

}  // namespace libcommunicator
