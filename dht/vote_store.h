// Vote counts per target (the "vote" query): five counts for ratings 1 to 5 and the time
// of the last vote; an entry expires 7200 seconds after its last vote. A rating outside
// 1..5 (0 asks only for the counts) changes nothing but still gets the counts.
#pragma once

#include <array>
#include <cstdint>
#include <map>

#include "dht/signing_input.h"

namespace libcommunicator {

inline constexpr int64_t kVoteLifetimeSeconds = 7200;

using vote_counts_t = std::array<int64_t, 5>;

class VoteStore {
 public:
  vote_counts_t Vote(const item_hash_t& target, int64_t rating, int64_t now);
  void Expire(int64_t now);
  size_t Size() const { return entries_.size(); }

 private:
  struct Entry {
    vote_counts_t counts{};
    int64_t last_vote = 0;
  };
  std::map<item_hash_t, Entry> entries_;
};

}  // namespace libcommunicator
