// The subscription table's scheduling with a fake clock and a recording announce hook.
#include "presence/subscription.h"

#include "../communicator/log_capture.h"

#include <gtest/gtest.h>

namespace {

using namespace libcommunicator;

// Same tick unit as the publisher tests, so periods below are written in seconds.
constexpr int64_t second = ticks_per_second;

// Each announce reports itself finished at once, so scheduling runs synchronously and `announced`
// lists contact names in the order announced.
class Table : public ::testing::Test {
 protected:
  int64_t now = 5000 * second;
  subscription_table table{[this] { return uint64_t(now); }};
  std::vector<std::string> announced;
  log_capture log;

  void SetUp() override {
    table.set_announce_hook([this](subscription& s, std::function<void()> completion, int flags) {
      announced.push_back(s.contact_name);
      s.announced = true;
      // `s.removing` is passed through, because the table drops a subscription only when a
      // removing announce finishes (see OnlyTheRemovingAnnounceDropsTheSubscription).
      table.announce_finished(s.contact_key, completion, flags, s.removing);
    });
  }

  // `i` goes into the first two bytes, so keys differ for i up to 65535, and the last byte is
  // fixed at 1.
  static public_key_t key(int i) {
    public_key_t k{};
    k[0] = uint8_t(i);
    k[1] = uint8_t(i >> 8);
    k[31] = 1;
    return k;
  }
  subscription request(int i, int64_t expiry) {
    subscription r;
    r.contact_key = key(i);
    r.contact_name = key_to_text(r.contact_key);
    r.expiry = expiry;
    r.dialog_id = "d";
    return r;
  }
  // Each add announces at once, so `announced` is cleared afterwards and counts only what the
  // scheduler does. Every subscription expires an hour ahead.
  void fill(int n) {
    for (int i = 0; i < n; ++i) table.AddOrUpdateSubscription(request(i, now + 3600 * second));
    announced.clear();
  }
};

struct due_case {
  const char* name;
  int subscriptions;
  int seconds;
  size_t announced;
};

class AnnounceDue : public Table, public ::testing::WithParamInterface<due_case> {};

// Expected counts match n * elapsed / 1200 rounded down: 40*30/1200 = 1, 10*30/1200 = 0,
// 10*120/1200 = 1. For 3 after 2400 s the formula gives 6 but 3 are expected, so one run announces
// each subscription at most once.
TEST_P(AnnounceDue, SpreadsAnnouncesOverThePeriod) {
  const auto& c = GetParam();
  fill(c.subscriptions);
  now += c.seconds * second;
  table.AnnounceDue();
  EXPECT_EQ(announced.size(), c.announced);
}

INSTANTIATE_TEST_SUITE_P(Cases, AnnounceDue,
                         ::testing::Values(due_case{"forty_after_30s", 40, 30, 1},
                                           due_case{"ten_after_30s", 10, 30, 0},
                                           due_case{"ten_after_120s", 10, 120, 1},
                                           due_case{"forty_after_one_period", 40, 1200, 40},
                                           due_case{"three_after_two_periods", 3, 2400, 3},
                                           due_case{"none", 0, 5000, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// 10*100/1200 = 0, so the first run announces nothing and must not move the reference time. Twenty
// seconds later, 10*120/1200 = 1 is due.
TEST_F(Table, WithNothingDueThePreviousRunKeepsItsTime) {
  fill(10);
  now += 100 * second;
  table.AnnounceDue();
  EXPECT_TRUE(announced.empty());
  now += 20 * second;  // 120 s since the run that last announced
  table.AnnounceDue();
  EXPECT_EQ(announced.size(), 1u);
}

// Each 300 s step gives 4*300/1200 = 1 announce, so eight steps visit `all()` in order twice.
TEST_F(Table, RoundRobinWrapsAndVisitsEverySubscription) {
  fill(4);
  std::vector<std::string> expected;
  for (const auto& s : table.all()) expected.push_back(s->contact_name);
  for (int i = 0; i < 8; ++i) {
    now += 300 * second;  // 4 * 300 / 1200 = 1 each time
    table.AnnounceDue();
  }
  ASSERT_EQ(announced.size(), 8u);
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(announced[i], expected[i % 4]) << i;
}

// After 600 s, 4*600/1200 = 2 are announced. Removing the first, already announced, must leave the
// cursor on the third. Then 3*400/1200 = 1 announces exactly that one.
TEST_F(Table, RemovingKeepsTheCursorOnTheSameNextSubscription) {
  fill(4);
  std::vector<std::string> names;
  for (const auto& s : table.all()) names.push_back(s->contact_name);
  now += 600 * second;  // two announced: cursor at the third
  table.AnnounceDue();
  table.RemoveSubscription(*table.find_by_name(names[0]));
  announced.clear();
  now += 400 * second;  // 3 * 400 / 1200 = 1
  table.AnnounceDue();
  EXPECT_EQ(announced, std::vector<std::string>{names[2]});
  EXPECT_EQ(log.count("3 subscriptions left (not subscribed)"), 1);
}

// A repeated subscribe 119 s after the last announce is absorbed, while 121 s after it announces
// again.
TEST_F(Table, RepeatedSubscribeWithinTwoMinutesDoesNotAnnounce) {
  table.AddOrUpdateSubscription(request(1, now + 600 * second));
  EXPECT_EQ(announced.size(), 1u);
  now += 119 * second;
  table.AddOrUpdateSubscription(request(1, now + 600 * second));
  EXPECT_EQ(announced.size(), 1u);
  now += 2 * second;
  table.AddOrUpdateSubscription(request(1, now + 600 * second));
  EXPECT_EQ(announced.size(), 2u);
}

// An ended subscribe for a contact not in the table still announces once, then returns null and
// adds nothing.
TEST_F(Table, EndedSubscribeForAnUnknownContactAnnouncesOnceAndLeaves) {
  EXPECT_EQ(table.AddOrUpdateSubscription(request(7, no_time)), nullptr);
  EXPECT_EQ(announced.size(), 1u);
  EXPECT_EQ(table.size(), 0u);
}

// Only the subscription whose expiry has passed is withdrawn, with one announce, and removed.
TEST_F(Table, PurgeWithdrawsExpiredSubscriptions) {
  table.AddOrUpdateSubscription(request(1, now + 100 * second));
  table.AddOrUpdateSubscription(request(2, now + 1000 * second));
  announced.clear();
  now += 200 * second;
  table.PurgeExpired();
  EXPECT_EQ(announced.size(), 1u);
  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(log.count("purged 1 subscriptions"), 1);
}

// This hook never finishes announces, so the test finishes them out of order by hand.
TEST_F(Table, OnlyTheRemovingAnnounceDropsTheSubscription) {
  struct pending_put {
    public_key_t contact;
    int flags;
    bool removing;
  };
  std::vector<pending_put> puts;
  table.set_announce_hook([&](subscription& s, std::function<void()>, int flags) {
    puts.push_back({s.contact_key, flags, s.removing});
  });
  table.AddOrUpdateSubscription(request(1, now + 600 * second));  // put A in flight
  table.withdraw_all(nullptr, 0);                                  // put B removes
  ASSERT_EQ(puts.size(), 2u);
  // A non-removing put finishing after the removing one started must leave the subscription in
  // place.
  table.announce_finished(puts[0].contact, nullptr, puts[0].flags, puts[0].removing);
  EXPECT_EQ(table.size(), 1u) << "an earlier announce finishing late dropped the subscription";
  table.announce_finished(puts[1].contact, nullptr, puts[1].flags, puts[1].removing);
  EXPECT_EQ(table.size(), 0u);

  // Sleep: the removing announce keeps it.
  table.AddOrUpdateSubscription(request(2, now + 600 * second));
  // Flags 1 is the case the comment calls sleep. Even its removing announce finishing keeps the
  // subscription.
  table.withdraw_all(nullptr, 1);
  table.announce_finished(puts[2].contact, nullptr, puts[2].flags, puts[2].removing);
  table.announce_finished(puts[3].contact, nullptr, puts[3].flags, puts[3].removing);
  EXPECT_EQ(table.size(), 1u);
}

// On an empty table, flags 2 runs the completion at once, and flags 0 does not run it.
TEST_F(Table, WithdrawAllWithCompletionOnAnEmptyTableCompletesAtOnce) {
  int completions = 0;
  table.withdraw_all([&] { ++completions; }, 2);
  EXPECT_EQ(completions, 1);
  table.withdraw_all([&] { ++completions; }, 0);
  EXPECT_EQ(completions, 1);
}

}  // namespace
