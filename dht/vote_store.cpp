/*
 * Keeps vote counts per target in a map: Vote adds one rating and returns the counts, and Expire
 * drops each entry whose last vote is kVoteLifetimeSeconds old or older.
 */
#include "dht/vote_store.h"

namespace libcommunicator {

vote_counts_t VoteStore::Vote(const item_hash_t& target, int64_t rating, int64_t now) {
  if (rating < 1 || rating > 5) {
    auto it = entries_.find(target);
    // An out-of-range rating creates no entry; an unknown target gets all zeros.
    return it == entries_.end() ? vote_counts_t{} : it->second.counts;
  }
  Entry& e = entries_[target];
  // Rating 3 increments counts[2].
  ++e.counts[size_t(rating - 1)];
  e.last_vote = now;
  return e.counts;
}

void VoteStore::Expire(int64_t now) {
  std::erase_if(entries_, [&](const auto& kv) { return now - kv.second.last_vote >= kVoteLifetimeSeconds; });
}

}  // namespace libcommunicator
