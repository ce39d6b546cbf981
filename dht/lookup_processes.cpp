/*
 * Gives each process of a lookup chain its query arguments and answer handling. get and find_node
 * send the target, while get_peers and announce_peer send the info hash and options. Put, announce
 * and vote also send the write token each node gave earlier. Get answers fill the chain's found
 * item, and PutDhtProcess builds and signs its value from that item. Answers without errors to
 * put, announce and vote are counted in put_answers, and a put rejected with 301 or 302 is
 * reissued once.
 */
#include "dht/lookup_processes.h"

#include "dht/dht_lookups.h"
#include "platform/log.h"

namespace libcommunicator {
inline namespace dht_processes {
namespace {

std::string_view View(const uint8_t* p, size_t n) { return {reinterpret_cast<const char*>(p), n}; }
template <size_t N>
std::string_view View(const std::array<uint8_t, N>& a) {
  return View(a.data(), N);
}

// Bytes a put query adds around its argument dictionary:
// "d1:a" args "1:q3:put1:t4:" tid "1:v4:" version "1:y1:qe".
constexpr size_t kPutEnvelopeSize = 4 + 8 + 9 + 9 + 6 + 1;

}  // namespace

bool DecodeRawValue(std::span<const uint8_t> raw, BencEntity& out) {
  // The decoder only takes a list or dictionary at the top, so read the value as the
  // single element of a list and check that nothing else was there.
  std::vector<uint8_t> wrapped;
  wrapped.reserve(raw.size() + 2);
  wrapped.push_back('l');
  wrapped.insert(wrapped.end(), raw.begin(), raw.end());
  wrapped.push_back('e');
  BencEntity list;
  // For example, "i5e" becomes "li5ee". "i5ei6e" decodes to two elements and is refused, as is any
  // input that leaves bytes after the decoder's end.
  const uint8_t* end = Decode(wrapped.data(), list, wrapped.data() + wrapped.size());
  if (end != wrapped.data() + wrapped.size() || list.Count() != 1) return false;
  out = std::move(*list.At(0));
  return true;
}

bool FindNodeDhtProcess::Arguments(const DhtLookupNode&, BencEntity& args) {
  args.InsertBytes("target", View(nodes_.Target()));
  return true;
}

bool GetPeersDhtProcess::Arguments(const DhtLookupNode&, BencEntity& args) {
  args.InsertBytes("info_hash", View(nodes_.Target()));
  if (!args_.name.empty()) args.InsertBytes("name", args_.name);
  if (args_.noseed) args.InsertInt("noseed", 1);
  if (args_.scrape) args.InsertInt("scrape", 1);
  return true;
}

bool GetPeersDhtProcess::HandleAnswer(DhtLookupNode&, const DhtReply& reply) {
  // Only 6-byte compact peers are taken. The answer counts as useful when it carries nodes, or a
  // "values" list even if that list is empty.
  const bool had_nodes = MergeNodes(reply.body);
  const BencValue values = reply.body.FindList("values");
  if (values) {
    std::vector<compact_peer_t> peers;
    for (BencValue e = values.FirstChild(); e; e = e.NextSibling(values)) {
      size_t n = 0;
      const uint8_t* p = e.GetBytes(&n);
      if (!p || n != 6) continue;
      compact_peer_t peer;
      std::copy(p, p + 6, peer.begin());
      peers.push_back(peer);
    }
    if (!peers.empty() && peers_) peers_(peers);
  }
  return had_nodes || bool(values);
}

bool GetDhtProcess::Arguments(const DhtLookupNode&, BencEntity& args) {
  args.InsertBytes("target", View(nodes_.Target()));
  return true;
}

bool GetDhtProcess::HandleAnswer(DhtLookupNode& answered, const DhtReply& reply) {
  // Merging moves entries: find the answering node again afterwards.
  const node_id_t answered_id = answered.id;
  const bool had_nodes = MergeNodes(reply.body);
  DhtLookupNode* node = nodes_.Find(answered_id);
  // Without a value, the answer is useful only when it carried nodes.
  if (reply.raw_value.empty()) return had_nodes;
  const BencValue& r = reply.body;
  const uint8_t* k = r.FindBytesExact("k", 32);
  const uint8_t* sig = r.FindBytesExact("sig", 64);
  const BencValue seq_value = r.Find("seq");
  DhtFoundItem& item = chain_.item;
  // Missing k, sig or an integer seq means the answer is treated as immutable. The first value
  // whose hash equals the target is kept, and a mismatching value still counts as an answer.
  if (!k || !sig || !seq_value.IsInt()) {
    // An immutable item is known by its hash.
    if (!item.found && host_.Hash(reply.raw_value) == nodes_.Target()) {
      item.found = true;
      item.verified = true;
      item.seq = 0;
      item.value.assign(reply.raw_value.begin(), reply.raw_value.end());
    }
    return true;
  }
  const int64_t seq = seq_value.GetInt();
  const std::vector<uint8_t> signing_input = SigningInput(seq, reply.raw_value);
  // Each node's cas is taken before the seq and signature checks, so a later put sends every node
  // the hash of the value that node holds.
  if ((chain_.options & kDhtUseCas) && node) {
    node->cas = host_.Hash(signing_input);
    node->has_cas = true;
  }
  // An older seq than the verified item is ignored, while an equal seq is checked again and may
  // replace it.
  if (item.found && item.verified && seq < item.seq) return true;
  item_key_t key;
  item_sig_t signature;
  std::copy(k, k + 32, key.begin());
  std::copy(sig, sig + 64, signature.begin());
  // Only the key the target names may sign its item.
  if (host_.Hash(key) != nodes_.Target()) return true;
  if (!host_.Verify(signature, signing_input, key)) return true;
  item.found = true;
  item.verified = true;
  item.seq = seq;
  item.value.assign(reply.raw_value.begin(), reply.raw_value.end());
  item.key = key;
  item.sig = signature;
  return true;
}

bool AnnounceDhtProcess::Arguments(const DhtLookupNode& node, BencEntity& args) {
  // implied_port is always set. When args_.port is 0, port falls back to the bound port.
  args.InsertInt("implied_port", 1);
  args.InsertBytes("info_hash", View(nodes_.Target()));
  if (!args_.name.empty()) args.InsertBytes("name", args_.name);
  args.InsertInt("port", args_.port ? args_.port : host_.BoundPort());
  if (args_.seed) args.InsertInt("seed", 1);
  args.InsertBytes("token", View(node.token.data(), node.token.size()));
  return true;
}

void AnnounceDhtProcess::HandleAnswer(DhtLookupNode&, const DhtReply& reply) {
  if (!reply.error) ++chain_.put_answers;
}

void PutDhtProcess::Start() {
  DhtPutRequest& put = *chain_.put;
  const DhtFoundItem& item = chain_.item;
  // The seq comes from the request if it gives one; otherwise a verified found seq of 7 gives 8,
  // and nothing found gives 1.
  seq_ = put.seq ? *put.seq : (item.found && item.verified ? item.seq + 1 : 1);
  std::vector<uint8_t> buffer = item.found ? item.value : std::vector<uint8_t>{};
  // The callback sees the found value, or an empty buffer when none was found. An empty result is
  // then replaced by "0:", an empty byte string.
  if (put.callback) put.callback(buffer, seq_);
  if (buffer.empty()) buffer = {'0', ':'};
  if (!DecodeRawValue(buffer, value_)) {
    tsy::log("DHT: put value is not bencoded; nothing stored");
    Complete();
    return;
  }
  // Sign exactly the bytes that go on the wire.
  raw_value_ = EncodeToBytes([&] {
    BencEntity list;
    list.MakeEmptyList();
    list.Append(value_.Clone());
    return list;
  }());
  raw_value_ = std::vector<uint8_t>(raw_value_.begin() + 1, raw_value_.end() - 1);
  sig_ = host_.Sign(SigningInput(seq_, raw_value_), put.secret);
  ready_ = true;
  DhtBroadcastScheduler::Start();
}

bool PutDhtProcess::Arguments(const DhtLookupNode& node, BencEntity& args) {
  // No query is built before Start has decoded and signed the value.
  if (!ready_) return false;
  const DhtPutRequest& put = *chain_.put;
  // cas is sent only when the option is set and the node reported a nonzero value hash.
  if ((chain_.options & kDhtUseCas) && node.has_cas && node.cas != item_hash_t{})
    args.InsertBytes("cas", View(node.cas));
  args.InsertBytes("k", View(put.key));
  args.InsertInt64("seq", seq_);
  args.InsertBytes("sig", View(sig_));
  args.InsertBytes("token", View(node.token.data(), node.token.size()));
  args.Insert("v", value_.Clone());
  // The estimate is the encoded arguments plus the envelope bytes counted above.
  const size_t size = EncodeToBytes(args).size() + kPutEnvelopeSize;
  if (size > kMaxPutQuerySize) {
    tsy::log("DHT put blob exceeds %i byte maximum size! blk size: %lu", int(kMaxPutQuerySize),
             static_cast<unsigned long>(size));
    return false;
  }
  return true;
}

void PutDhtProcess::HandleAnswer(DhtLookupNode&, const DhtReply& reply) {
  if (!reply.error) {
    ++chain_.put_answers;
    return;
  }
  // reissued_ limits each process to one reissue, however many nodes answer 301 or 302.
  if ((reply.error_code == 301 || reply.error_code == 302) && !reissued_) {
    reissued_ = true;
    ReissuePut(host_, chain_.put);
  }
}

bool VoteDhtProcess::Arguments(const DhtLookupNode& node, BencEntity& args) {
  args.InsertBytes("target", View(nodes_.Target()));
  args.InsertBytes("token", View(node.token.data(), node.token.size()));
  args.InsertInt("vote", rating_);
  return true;
}

void VoteDhtProcess::HandleAnswer(DhtLookupNode&, const DhtReply& reply) {
  if (reply.error || !reply.body) return;
  ++chain_.put_answers;
  const BencValue v = reply.body.FindList("v");
  // Only a "v" list of 5 is read, and only the first such answer reaches the callback. A
  // non-integer element counts as 0.
  if (v.Count() != 5 || reported_ || !callback_) return;
  std::array<int64_t, 5> counts{};
  size_t i = 0;
  for (BencValue e = v.FirstChild(); e; e = e.NextSibling(v)) counts[i++] = e.IsInt() ? e.GetInt() : 0;
  reported_ = true;
  callback_(counts);
}

}  // namespace dht_processes
}  // namespace libcommunicator
