/*
 * Runs iterative find_node lookups. SeedLookup fills a DhtLookupNodeList from the routing table.
 * DhtLookupScheduler then queries the closest entries, merges each answer's "nodes" back into that
 * shared list and schedules again, until nothing is in flight. Every query's callback holds a
 * shared_ptr to the scheduler, which keeps the process alive until its last outcome arrives.
 * OnOutcome sorts soft timeouts, replies and failures, and Complete runs the done callback at most
 * once. FindNodeDhtProcess adds only the method name and the id and target arguments.
 */
#include "dht/lookup_find_node.h"

#include <algorithm>
#include <cstring>

#include "dht/benc_writer.h"

namespace libcommunicator {

namespace {
constexpr size_t kSeedQuestionable = 8;
constexpr size_t kSeedTotal = 32;
constexpr size_t kCompactNodeSize = 26;
}  // namespace

bool DhtLookupNodeList::Insert(const node_id_t& id, const SockAddr& addr) {
  if (Find(id)) return false;
  // The insertion point is the first entry the new id is closer to than, which keeps the list
  // sorted by distance.
  auto at = std::find_if(entries_.begin(), entries_.end(),
                         [&](const DhtLookupEntry& e) { return CloserTo(target_, id, e.id); });
  // A full list of 64 rejects a node that is farther than all of its entries.
  if (at == entries_.end() && entries_.size() >= kCapacity) return false;
  DhtLookupEntry entry;
  entry.id = id;
  entry.addr = addr;
  entries_.insert(at, entry);
  // A closer node pushes the farthest entry out, so the list never exceeds 64.
  if (entries_.size() > kCapacity) entries_.pop_back();
  return true;
}

DhtLookupEntry* DhtLookupNodeList::Find(const node_id_t& id) {
  for (auto& e : entries_)
    if (e.id == id) return &e;
  return nullptr;
}

void SeedLookup(DhtImpl& dht, DhtLookupNodeList& nodes) {
  auto fill = [&] {
    const int64_t now = dht.NowSeconds();
    // The first pass asks for 8 nodes with a budget of 8 questionable ones. The second asks for 32
    // with none allowed and stops once the list holds 32; Insert skips ids the first pass already
    // added.
    for (const auto& p : dht.Table().ClosestNodes(nodes.Target(), kSeedQuestionable, int(kSeedQuestionable), 0, now))
      nodes.Insert(p.id, p.addr);
    for (const auto& p : dht.Table().ClosestNodes(nodes.Target(), kSeedTotal, 0, 0, now)) {
      if (nodes.Entries().size() >= kSeedTotal) break;
      nodes.Insert(p.id, p.addr);
    }
  };
  fill();
  // When the list is still empty after this second try, the scheduler completes at once on Start,
  // because Schedule finds nothing in flight.
  if (nodes.Entries().empty()) {
    dht.PingRouters();
    fill();
  }
}

DhtLookupScheduler::DhtLookupScheduler(DhtImpl& dht, std::shared_ptr<DhtLookupNodeList> nodes, size_t k, int limit,
                                       DhtDoneCallback done)
    : dht_(dht), nodes_(std::move(nodes)), k_(k), limit_(limit), done_(std::move(done)) {}

void DhtLookupScheduler::Start() { Schedule(); }

bool DhtLookupScheduler::SendTo(DhtLookupEntry& entry) {
  const node_id_t id = entry.id;
  // The captured shared_ptr keeps the scheduler alive until this request's callbacks have run.
  auto self = shared_from_this();
  // soft is per-request lambda state, passed by reference, so a later hard outcome knows this
  // request already left not_soft_in_flight_.
  const bool sent = dht_.SendQuery(
      entry.addr, Method(), Arguments(entry),
      [self, id, soft = false](int flags, const DhtMessage* reply) mutable { self->OnOutcome(id, soft, flags, reply); },
      &entry.id);
  if (!sent) {
    // A failed send marks the entry kFailed, so Schedule widens its window past it.
    entry.status = DhtLookupEntry::kFailed;
    return false;
  }
  entry.status = DhtLookupEntry::kInFlight;
  ++in_flight_;
  ++not_soft_in_flight_;
  return true;
}

void DhtLookupScheduler::Schedule() {
  if (completed_) return;
  auto& entries = nodes_->Entries();
  // The window starts at k, and each failed or useless entry extends it by one. With k 8 and
  // entries 0 and 3 failed, the scan reaches index 9.
  size_t window = k_;
  int c = 0;
  for (size_t i = 0; i < entries.size() && i < window; ++i) {
    // The scan stops only when both counts reach the limit. With limit 4, four in flight and two
    // of those soft-timed-out, not_soft_in_flight_ is 2, so new queries still go out.
    if (c >= limit_ && not_soft_in_flight_ >= limit_) break;
    DhtLookupEntry& e = entries[i];
    switch (e.status) {
      case DhtLookupEntry::kNew:
        if (SendTo(e))
          ++c;
        else
          ++window;
        break;
      case DhtLookupEntry::kInFlight:
      case DhtLookupEntry::kSoftTimedOut:
        ++c;
        break;
      case DhtLookupEntry::kFailed:
        ++window;
        break;
      case DhtLookupEntry::kAnswered:
        if (Useless(e)) ++window;
        break;
    }
  }
  // The lookup ends once a scheduling pass leaves nothing in flight.
  if (in_flight_ == 0) Complete();
}

void DhtLookupScheduler::SendExtra() {
  // The extra query goes to the first unasked entry in distance order, even one outside the
  // window.
  for (auto& e : nodes_->Entries())
    if (e.status == DhtLookupEntry::kNew && SendTo(e)) return;
  if (in_flight_ == 0) Complete();
}

bool DhtLookupScheduler::MergeNodes(const DhtMessage& reply) {
  size_t length = 0;
  const uint8_t* nodes = reply.body ? reply.body->FindBytes("nodes", &length) : nullptr;
  // Each compact node is 26 bytes: a 20-byte id followed by a 6-byte address. Any other total
  // length rejects the whole string.
  if (!nodes || length % kCompactNodeSize != 0) return false;
  for (size_t off = 0; off + kCompactNodeSize <= length; off += kCompactNodeSize) {
    node_id_t id;
    std::memcpy(id.data(), nodes + off, 20);
    // The node's own id and addresses with port 0 are left out.
    if (id == dht_.Id()) continue;
    auto addr = SockAddr::FromCompact(nodes + off + 20, 6);
    if (addr && addr->port != 0) nodes_->Insert(id, *addr);
  }
  return true;
}

bool DhtLookupScheduler::OnAnswer(DhtLookupEntry&, const DhtMessage& reply) { return MergeNodes(reply); }

void DhtLookupScheduler::OnOutcome(const node_id_t& id, bool& soft, int flags, const DhtMessage* reply) {
  DhtLookupEntry* entry = nodes_->Find(id);
  // A soft timeout keeps the request in in_flight_, because a reply may still come. Only the
  // not-soft count drops, and one extra query is sent to make up for it.
  if (flags & kDhtSoftTimeout) {
    if (entry && entry->status == DhtLookupEntry::kInFlight) entry->status = DhtLookupEntry::kSoftTimedOut;
    soft = true;
    --not_soft_in_flight_;
    SendExtra();
    return;
  }
  --in_flight_;
  if (!soft) --not_soft_in_flight_;
  if (flags & kDhtReplied) {
    // An error reply counts as a failure: the entry becomes kFailed and the table hears
    // NodeFailed.
    const bool error = reply->type == 'e';
    const bool useful = entry && !error && OnAnswer(*entry, *reply);
    // Inserts made while merging can shift or pop entries, which would leave the earlier pointer
    // dangling.
    entry = nodes_->Find(id);  // merging may have moved or dropped it
    if (entry) {
      entry->status = useful ? DhtLookupEntry::kAnswered : DhtLookupEntry::kFailed;
      // A 6-byte "ip" in the reply records the address the node saw us at.
      const BencEntity* ip = reply->root.Find("ip");
      if (ip && ip->GetView().size() == 6)
        if (auto a = SockAddr::FromCompact(reinterpret_cast<const uint8_t*>(ip->GetView().data()), 6))
          entry->reported = *a;
      if (!useful) dht_.Table().NodeFailed(entry->id, entry->addr);
    }
    Schedule();
    return;
  }
  if (entry) {
    entry->status = DhtLookupEntry::kFailed;
    dht_.Table().NodeFailed(entry->id, entry->addr);
  }
  // After a failure another node is tried; after any other hard outcome the lookup only completes,
  // once nothing is in flight.
  if (flags & kDhtFailed)
    SendExtra();
  else if (in_flight_ == 0)
    Complete();
}

void DhtLookupScheduler::Complete() {
  if (completed_) return;
  completed_ = true;
  // done_ is moved out before the call, and completed_ stops any later run, so done runs at most
  // once.
  if (auto done = std::move(done_)) done();
}

std::string FindNodeDhtProcess::Arguments(const DhtLookupEntry&) const {
  return BencWriter().Dict().Key("id").Str(dht_.Id()).Key("target").Str(nodes_->Target()).End().Take();
}

void FindNodeDhtProcess::Start(DhtImpl& dht, const node_id_t& target, DhtDoneCallback done) {
  auto nodes = std::make_shared<DhtLookupNodeList>(target);
  SeedLookup(dht, *nodes);
  // Up to 4 requests in flight within a window of the 8 closest entries.
  auto process = std::make_shared<FindNodeDhtProcess>(dht, nodes, kK, kInFlight, std::move(done));
  // The qualified call reaches the scheduler's Start, which the static Start of this class hides.
  process->DhtLookupScheduler::Start();
}

}  // namespace libcommunicator
