/*
 * Collects weighted votes for our external address in rounds and settles each round into IPv4 and
 * IPv6 winners. CastVote closes an overdue round before counting, counts each reporter once per
 * round, and tracks the leader of each family as the sums grow. Winner prefers settled winners
 * over the leaders of the open round.
 */
#include "dht/external_ip_voter.h"

namespace libcommunicator {

namespace {
constexpr int kRoundWeight = 50;
constexpr int64_t kRoundSeconds = 600;
}  // namespace

ExternalIPVoter::ExternalIPVoter(sha1_function sha1, wall_clock clock)
    : sha1_(std::move(sha1)), clock_(std::move(clock)) {}

void ExternalIPVoter::CloseRoundIfDue(int64_t now) {
  // A round_start_ of 0 means no round is open. Example: a round whose total reaches 51, or that
  // is 601 seconds old, closes on the next vote.
  if (round_start_ == 0 || (total_ <= kRoundWeight && now - round_start_ <= kRoundSeconds)) return;
  auto settle = [&](const std::optional<std::pair<SockAddr, int>>& best, Winning& last) {
    if (!best) return;
    if (!best->first.SameAddress(last.address) && observer_) observer_->on_ip_changed(best->first);
    last.address = best->first;
    last.weight = best->second;
  };
  settle(best_v4_, last_v4_);
  settle(best_v6_, last_v6_);
  votes_.clear();
  best_v4_.reset();
  best_v6_.reset();
  // The next round starts at this vote's time instead of waiting for a counted vote.
  round_start_ = now;
  total_ = 0;
  voters_.clear();
}

void ExternalIPVoter::CastVote(const SockAddr& reported, const SockAddr& reporter, int weight) {
  if (reporter.IsLocal()) return;
  const int64_t now = clock_();
  CloseRoundIfDue(now);
  if (!reporter.IsUnspecified()) {
    const sha1_hash h = sha1_(reporter.bytes.data() + 12, 4);
    // The reporter is marked even when the address it reports is then ignored.
    if (voters_.find(h)) return;
    voters_.set(h);
  }
  if (reported.IsUnspecified() || reported.IsLocal()) return;
  if (round_start_ == 0) round_start_ = now;
  CloseRoundIfDue(now);
  int& sum = votes_[reported];
  sum += weight;
  auto& best = reported.IsV4() ? best_v4_ : best_v6_;
  // The comparison is strict, so on a tie the earlier leader stays.
  if (!best || best->second < sum) best = std::make_pair(reported, sum);
  total_ += weight;
}

bool ExternalIPVoter::Winner(SockAddr& out) const {
  // Ties between settled winners go to IPv4; the open round's leaders count only when no round has
  // settled.
  if (last_v4_.weight >= last_v6_.weight && last_v4_.weight > 0) {
    out = last_v4_.address;
    return true;
  }
  if (last_v6_.weight > last_v4_.weight && last_v6_.weight > 0) {
    out = last_v6_.address;
    return true;
  }
  if (!best_v4_ && !best_v6_) return false;
  if (best_v4_ && (!best_v6_ || best_v4_->second >= best_v6_->second))
    out = best_v4_->first;
  else
    out = best_v6_->first;
  return true;
}

}  // namespace libcommunicator
