/*
 * Runs the two sending policies over the candidate list nodes_. Start marks every entry not asked
 * and calls Schedule. Each query's outcome comes back through OnOutcome, which sets the entry's
 * status, adjusts the counters and schedules more sends. In the lookup, in_flight_ counts queries
 * still waiting for a final outcome, and not_soft_ counts those of them not yet past the soft
 * timeout.
 */
#include "dht/lookup_scheduler.h"

namespace libcommunicator {
inline namespace dht_processes {

inline constexpr size_t kCompactNodeSize = 26;  // 20-byte id, 4-byte IPv4, 2-byte port
inline constexpr int kBroadcastInFlight = 4;

DhtLookupScheduler::DhtLookupScheduler(DhtProcessManager& manager, size_t k, int limit)
    : DhtProcessBase(manager), k_(k), limit_(limit) {}

void DhtLookupScheduler::Start() {
  for (DhtLookupNode& n : nodes_.Nodes()) n.status = kNotAsked;
  Schedule();
}

// Walks the list in order within a window of k_ entries. Each failed or uselessly answered entry
// widens the window by one, so K usable entries are still covered. c counts the window's queries
// that are in flight or soft timed out, and the process completes when nothing is in flight.
void DhtLookupScheduler::Schedule() {
  size_t window = k_;
  int c = 0;
  for (size_t i = 0; i < nodes_.Size() && i < window; ++i) {
    // Sending stops only when both counts reach the limit, so soft timed-out queries let extra
    // ones out. With limit 4 and four in flight, one of them soft timed out, c is 4 but not_soft_
    // is 3, so one more is sent.
    if (c >= limit_ && not_soft_ >= limit_) break;
    DhtLookupNode& n = nodes_[i];
    switch (n.status) {
      case kNotAsked:
        if (SendTo(n)) {
          n.status = kInFlight;
          ++in_flight_;
          ++not_soft_;
          ++c;
        } else {
          n.status = kFailed;
          host_.NodeFailed(n.id, n.addr);
          ++window;
        }
        break;
      case kInFlight:
      case kSoftTimedOut: ++c; break;
      case kFailed: ++window; break;
      case kAnswered:
        if (Useless(n)) ++window;
        break;
    }
  }
  CompleteIfIdle();
}

// Ignores the window and the limit, adding one query so that a stalled or failed one does not hold
// the lookup back.
void DhtLookupScheduler::SendExtra() {
  for (size_t i = 0; i < nodes_.Size(); ++i) {
    DhtLookupNode& n = nodes_[i];
    if (n.status != kNotAsked) continue;
    if (SendTo(n)) {
      n.status = kInFlight;
      ++in_flight_;
      ++not_soft_;
      return;
    }
    n.status = kFailed;
    host_.NodeFailed(n.id, n.addr);
  }
}

void DhtLookupScheduler::CompleteIfIdle() {
  if (in_flight_ == 0) Complete();
}

// A soft timeout has already lowered not_soft_, so it is lowered here only when was_soft is false.
void DhtLookupScheduler::Fail(DhtLookupNode& node, bool was_soft) {
  --in_flight_;
  if (!was_soft) --not_soft_;
  node.status = kFailed;
  host_.NodeFailed(node.id, node.addr);
}

void DhtLookupScheduler::OnOutcome(const node_id_t& id, int flags, const DhtReply* reply, bool was_soft) {
  DhtLookupNode* node = nodes_.Find(id);
  if (!node || (node->status != kInFlight && node->status != kSoftTimedOut)) {
    // The entry was dropped from a full list; only the counters need the outcome.
    if (flags & kDhtSoftTimeout) {
      if (!was_soft) --not_soft_;
      return;
    }
    --in_flight_;
    if (!was_soft) --not_soft_;
    Schedule();
    return;
  }
  if (flags & kDhtReplied) {
    if (!reply) return;
    --in_flight_;
    if (!was_soft) --not_soft_;
    // An error reply or an empty body leaves ok false, so the node is counted as failed.
    bool ok = false;
    if (!reply->error && reply->body) {
      node->answered_lookup = true;
      size_t token_length = 0;
      const uint8_t* token = reply->body.FindBytes("token", &token_length);
      // Tokens longer than 20 bytes are not kept.
      if (token && token_length <= 20) {
        node->has_token = true;
        node->token.assign(token, token + token_length);
      }
      if (reply->message) {
        size_t vlen = 0;
        const uint8_t* v = reply->message.FindBytes("v", &vlen);
        if (v && vlen <= 4) {
          std::copy(v, v + vlen, node->version.begin());
          node->version_length = uint8_t(vlen);
        }
        size_t iplen = 0;
        const uint8_t* ip = reply->message.FindBytes("ip", &iplen);
        if (ip) {
          if (auto a = SockAddr::FromCompact(ip, iplen)) node->reported_us = *a;
        }
      }
      const node_id_t answered_id = node->id;
      ok = HandleAnswer(*node, *reply);
      node = nodes_.Find(answered_id);  // merging may have moved it
    }
    if (node) {
      if (ok) {
        node->status = kAnswered;
        ++chain_.answered_nodes;
      } else {
        node->status = kFailed;
        // Cleared so that the broadcast phase's Accepts, which checks answered_lookup, skips this
        // node.
        node->answered_lookup = false;
        host_.NodeFailed(node->id, node->addr);
      }
    }
    Schedule();
    return;
  }
  if (flags & kDhtSoftTimeout) {
    if (was_soft) return;
    node->status = kSoftTimedOut;
    --not_soft_;
    SendExtra();
    CompleteIfIdle();
    return;
  }
  // A hard timeout frees the slot without sending a replacement query or rescheduling.
  if (flags & kDhtHardTimeout) {
    Fail(*node, was_soft);
    CompleteIfIdle();
    return;
  }
  if (flags & kDhtFailed) {
    Fail(*node, was_soft);
    SendExtra();
    CompleteIfIdle();
  }
}

bool DhtLookupScheduler::MergeNodes(const BencValue& body) {
  size_t length = 0;
  const uint8_t* p = body.FindBytes("nodes", &length);
  // Records are 26 bytes each. 52 bytes give two records, at offsets 0 and 26, while 50 bytes
  // reject the whole string.
  if (!p || length % kCompactNodeSize != 0) return false;
  for (size_t off = 0; off < length; off += kCompactNodeSize) {
    node_id_t id;
    std::copy(p + off, p + off + 20, id.begin());
    // Our own id is skipped, and so are entries with an unparsable address or port 0.
    if (id == host_.MyId()) continue;
    auto addr = SockAddr::FromCompact(p + off + 20, 6);
    if (!addr || addr->port == 0) continue;
    nodes_.Insert(id, *addr);
    host_.NodeSeen(id, *addr);
  }
  return true;
}

bool DhtLookupScheduler::HandleAnswer(DhtLookupNode&, const DhtReply& reply) {
  // An answer counts as valid when it carried a well-formed nodes string or a values list.
  const bool had_nodes = MergeNodes(reply.body);
  return had_nodes || bool(reply.body.FindList("values"));
}

DhtBroadcastScheduler::DhtBroadcastScheduler(DhtProcessManager& manager, size_t k) : DhtProcessBase(manager), k_(k) {}

void DhtBroadcastScheduler::Start() {
  for (DhtLookupNode& n : nodes_.Nodes()) n.status = kNotAsked;
  Schedule();
}

void DhtBroadcastScheduler::Schedule() {
  for (size_t i = 0; i < nodes_.Size(); ++i) {
    // Stops at 4 in flight, or once in-flight plus answered reach k_. With k_ 8, 5 answered and 3
    // in flight, nothing more is sent.
    if (in_flight_ >= kBroadcastInFlight || size_t(in_flight_) + answered_ >= k_) break;
    DhtLookupNode& n = nodes_[i];
    if (n.status != kNotAsked || !Accepts(n)) continue;
    if (SendTo(n)) {
      n.status = kInFlight;
      ++in_flight_;
    } else {
      n.status = kFailed;
    }
  }
  if (in_flight_ == 0) Complete();
}

void DhtBroadcastScheduler::OnOutcome(const node_id_t& id, int flags, const DhtReply* reply, bool) {
  // A soft timeout alone keeps the slot, and the broadcast waits for the final outcome.
  if (flags & kDhtSoftTimeout && !(flags & (kDhtReplied | kDhtHardTimeout | kDhtFailed))) return;
  DhtLookupNode* node = nodes_.Find(id);
  --in_flight_;
  if (flags & kDhtReplied && reply) {
    // Error replies count toward answered_ too and still reach HandleAnswer.
    ++answered_;
    if (node) {
      node->status = kAnswered;
      HandleAnswer(*node, *reply);
      if (reply->error && ErrorIsFailure()) host_.NodeFailed(node->id, node->addr);
    }
  } else if (node) {
    node->status = kFailed;
    host_.NodeFailed(node->id, node->addr);
  }
  Schedule();
}

}  // namespace dht_processes
}  // namespace libcommunicator
