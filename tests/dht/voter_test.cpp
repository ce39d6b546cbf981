// External-address voter: rounds, one vote per reporter, local filters, weights, the
// winner before and after a round closes, and the observer.
#include "dht/external_ip_voter.h"

#include <gtest/gtest.h>

#include "dht/dht.h"

namespace libcommunicator {
namespace {

struct RecordingObserver : ip_change_observer {
  std::vector<SockAddr> changes;
  // Records every notified address, so tests can count notifications and check their order.
  void on_ip_changed(const SockAddr& a) override { changes.push_back(a); }
};

// Packs the octets most significant first; the port defaults to 0.
SockAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port = 0) {
  return SockAddr::FromV4(uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | d, port);
}

SockAddr V6(uint8_t first, uint16_t port) {
  // An 18-byte compact IPv6 form: 16 address bytes whose first byte is chosen by the caller, then
  // the port high byte first. value() throws if parsing fails.
  uint8_t bytes[18] = {first, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, uint8_t(port >> 8), uint8_t(port)};
  return SockAddr::FromCompact(bytes, 18).value();
}

// Distinct public reporters 1.0.x.y.
SockAddr Reporter(int n) { return V4(1, 0, uint8_t(n >> 8), uint8_t(n), 6881); }

class VoterTest : public ::testing::Test {
 protected:
  // The clock lambda reads now on each call, so tests advance time by changing now. The members
  // are built in declaration order, so observer exists before the voter receives its address.
  VoterTest() : voter(DhtSha1, [this] { return now; }) { voter.SetObserver(&observer); }
  int64_t now = 1'800'000'000;
  RecordingObserver observer;
  ExternalIPVoter voter;
};

TEST_F(VoterTest, NoVotesNoWinner) {
  SockAddr w;
  EXPECT_FALSE(voter.Winner(w));
}

// With weight 1 per reporter, 51 votes make the round due, but only the 52nd vote closes it and
// notifies. After that, 60 more reporters close another round.
TEST_F(VoterTest, FiftyReportsKeepTheRoundOpenTheNextVoteClosesIt) {
  const SockAddr ours = V4(203, 0, 113, 7, 40000);
  for (int i = 0; i < 50; ++i) voter.CastVote(ours, Reporter(i), 1);
  EXPECT_TRUE(observer.changes.empty());
  voter.CastVote(ours, Reporter(50), 1);  // total 51: due at the next vote
  EXPECT_TRUE(observer.changes.empty());
  voter.CastVote(ours, Reporter(51), 1);
  ASSERT_EQ(observer.changes.size(), 1u);
  EXPECT_EQ(observer.changes[0], ours);
  SockAddr w;
  ASSERT_TRUE(voter.Winner(w));
  EXPECT_EQ(w, ours);
  // The next round settles on the same address: the observer is not told again.
  for (int i = 100; i < 160; ++i) voter.CastVote(ours, Reporter(i), 1);
  EXPECT_EQ(observer.changes.size(), 1u);
}

// The second vote repeats the reporter, and the third comes from the same reporter for a different
// address. Neither adds to the total.
TEST_F(VoterTest, ReporterCountsOncePerRound) {
  voter.CastVote(V4(203, 0, 113, 7, 1), Reporter(1), 1);
  voter.CastVote(V4(203, 0, 113, 7, 1), Reporter(1), 1);
  voter.CastVote(V4(198, 51, 100, 1, 1), Reporter(1), 1);
  EXPECT_EQ(voter.Total(), 1);
}

struct IgnoredCase {
  const char* name;
  SockAddr reported;
  SockAddr reporter;
};

class IgnoredVotes : public VoterTest, public ::testing::WithParamInterface<IgnoredCase> {};

TEST_P(IgnoredVotes, HaveNoEffect) {
  // Weight 50 is given so that a filtered vote would visibly change Total if it were counted.
  voter.CastVote(GetParam().reported, GetParam().reporter, 50);
  EXPECT_EQ(voter.Total(), 0);
  SockAddr w;
  EXPECT_FALSE(voter.Winner(w));
}

INSTANTIATE_TEST_SUITE_P(
    Voter, IgnoredVotes,
    ::testing::Values(IgnoredCase{"PrivateReporter", V4(203, 0, 113, 7, 1), V4(192, 168, 1, 20, 6881)},
                      IgnoredCase{"LoopbackReporter", V4(203, 0, 113, 7, 1), V4(127, 0, 0, 1, 6881)},
                      IgnoredCase{"PrivateReported", V4(10, 1, 2, 3, 1), Reporter(1)},
                      IgnoredCase{"LinkLocalReported", V4(169, 254, 1, 1, 1), Reporter(1)},
                      IgnoredCase{"UnspecifiedReported", SockAddr::FromV4(0, 0), Reporter(1)}),
    [](const ::testing::TestParamInfo<IgnoredCase>& info) { return info.param.name; });

// The weight-50 vote plus one weight-1 vote make 51. The next vote closes the round even though it
// names a different address, and ours still wins 51 to 1.
TEST_F(VoterTest, RelayReportPlusOneDhtReportClosesAtTheNextVote) {
  const SockAddr ours = V4(203, 0, 113, 7, 40000);
  voter.CastVote(ours, V4(198, 51, 100, 9, 3478), 50);
  voter.CastVote(ours, Reporter(1), 1);
  EXPECT_EQ(voter.Total(), 51);
  EXPECT_TRUE(observer.changes.empty());
  voter.CastVote(V4(198, 51, 100, 200, 1), Reporter(2), 1);
  ASSERT_EQ(observer.changes.size(), 1u);
  EXPECT_EQ(observer.changes[0], ours);
  SockAddr w;
  ASSERT_TRUE(voter.Winner(w));
  EXPECT_EQ(w, ours);
}

// Exactly 600 seconds after the first vote does not close the round; one second more does.
TEST_F(VoterTest, RoundClosesAfterSixHundredSeconds) {
  const SockAddr ours = V4(203, 0, 113, 7, 40000);
  voter.CastVote(ours, Reporter(1), 1);
  now += 600;
  voter.CastVote(ours, Reporter(2), 1);
  EXPECT_TRUE(observer.changes.empty());
  now += 1;
  voter.CastVote(ours, Reporter(3), 1);
  EXPECT_EQ(observer.changes.size(), 1u);
}

// Before any round closes, Winner reports whichever address leads so far, and the answer changes
// as votes arrive.
TEST_F(VoterTest, WinnerBeforeAnyRoundClosedIsTheCurrentLeader) {
  voter.CastVote(V6(0x20, 5000), Reporter(1), 1);
  voter.CastVote(V6(0x20, 5000), Reporter(2), 1);
  SockAddr w;
  ASSERT_TRUE(voter.Winner(w));
  EXPECT_EQ(w, V6(0x20, 5000));
  voter.CastVote(V4(203, 0, 113, 7, 1), Reporter(3), 1);
  voter.CastVote(V4(203, 0, 113, 7, 1), Reporter(4), 1);
  ASSERT_TRUE(voter.Winner(w));
  EXPECT_EQ(w, V4(203, 0, 113, 7, 1));  // ties go to IPv4
}

// Each round is won by the same IP with a different port. The winner follows the new port, but the
// observer count stays at 1.
TEST_F(VoterTest, PortChangeUpdatesWinnerWithoutNotice) {
  voter.CastVote(V4(203, 0, 113, 7, 1000), V4(198, 51, 100, 9, 3478), 51);
  voter.CastVote(V4(198, 51, 100, 1, 1), Reporter(1), 1);  // closes round 1
  ASSERT_EQ(observer.changes.size(), 1u);
  voter.CastVote(V4(203, 0, 113, 7, 2000), V4(198, 51, 100, 9, 3478), 51);
  voter.CastVote(V4(198, 51, 100, 1, 1), Reporter(2), 1);  // closes round 2
  EXPECT_EQ(observer.changes.size(), 1u);
  SockAddr w;
  ASSERT_TRUE(voter.Winner(w));
  EXPECT_EQ(w, V4(203, 0, 113, 7, 2000));
}

}  // namespace
}  // namespace libcommunicator
