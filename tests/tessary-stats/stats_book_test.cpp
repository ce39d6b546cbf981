// What the statistics endpoint keeps, on SQLite and (built with TSY_STATS_POSTGRES,
// label slow) on a throwaway PostgreSQL server.
#include <gtest/gtest.h>

#include <random>
#include <unistd.h>

#include <filesystem>

#include "stats_book.h"
#include "stats_event.h"
#include "tools/server-common/store.h"
#ifdef TSY_STATS_POSTGRES
#include "tools/server-common/local_postgres.h"
#endif

namespace tsy::stats {
namespace {

// Gives each test a store_: built with TSY_STATS_POSTGRES, one PostgreSQL server per suite with a
// store opened on it for each test; otherwise a SQLite file in a new temporary directory per test.
class StatsBookTest : public ::testing::Test {
 protected:
#ifdef TSY_STATS_POSTGRES
  // release passes the server to a static raw pointer so it outlives single tests, and
  // TearDownTestSuite deletes it; a failed start leaves it null with the reason in why_not_.
  static void SetUpTestSuite() { server_ = server::local_postgres::start(why_not_).release(); }
  static void TearDownTestSuite() { delete server_; }
  void SetUp() override {
    // A server that could not start skips each test instead of failing it.
    if (!server_) GTEST_SKIP() << "PostgreSQL server could not start: " << why_not_;
    store_ = server::open_store(server_->connection());
  }
  static inline server::local_postgres* server_ = nullptr;
  static inline std::string why_not_;
#else
  void SetUp() override {
    // The process id plus a random number keeps concurrent runs out of each other's directories.
    dir_ = std::filesystem::temp_directory_path() /
           ("tsy-stats-book-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir_);
    store_ = server::open_store("sqlite:" + (dir_ / "stats.db").string());
  }
  void TearDown() override {
    // The store is dropped before its directory is removed, so the database file is closed first.
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
#endif
  std::unique_ptr<server::store> store_;
};

TEST_F(StatsBookTest, DailyTotalsPerCounter) {
  stats_book book(*store_);
  const std::string tracking = R"({"eventName":"Tessary-tracking", "TimesLaunched":3, "TotalCalls":2, "UUID":"u"})";
  ASSERT_TRUE(book.record(*parse_event(tracking), tracking, "2026-12-13"));
  ASSERT_TRUE(book.record(*parse_event(tracking), tracking, "2026-12-14"));
  ASSERT_TRUE(book.record(*parse_event(tracking), tracking, "2026-12-14"));
  const std::string crash = R"({"eventName":"Tessary-crashing", "signal":"0xc0000005", "ip":"00"})";
  ASSERT_TRUE(book.record(*parse_event(crash), crash, "2026-12-14"));
  const std::string hostile = R"({"eventName":"Tessary-tracking", "bad name/../x":1})";
  // The key holding "/../" parses as an event, but record refuses it and does not count it, so
  // event_count stays at 4.
  EXPECT_FALSE(book.record(*parse_event(hostile), hostile, "2026-12-14"));
  EXPECT_EQ(book.event_count(), 4);

  std::vector<std::string> rows;
  for (const auto& t : book.totals("2026-12-14", "2026-12-14"))
    rows.push_back(t.day + " " + t.counter + " " + std::to_string(t.total));
  // Worked: the two tracking events on day 14 give TimesLaunched 3+3=6 and TotalCalls 2+2=4. Rows
  // come in byte order of counter name, uppercase before lowercase, and the UUID and ip texts add
  // no rows.
  EXPECT_EQ(rows, (std::vector<std::string>{"2026-12-14 Tessary-crashing 1", "2026-12-14 Tessary-tracking 2",
                                            "2026-12-14 TimesLaunched 6", "2026-12-14 TotalCalls 4",
                                            "2026-12-14 signal=0xc0000005 1"}));
  // An empty lower bound takes every day up to the 13th: its single tracking event gives three
  // rows, for the event name, TimesLaunched and TotalCalls.
  EXPECT_EQ(book.totals("", "2026-12-13").size(), 3u);
  // Both bounds empty: 3 rows for day 13 plus 5 for day 14.
  EXPECT_EQ(book.totals("", "").size(), 8u);
}

TEST_F(StatsBookTest, TwoServersShareOneStore) {
  // Two books on one store, as two server processes on one database.
  stats_book first(*store_);
  stats_book second(*store_);
  const std::string crash = R"({"eventName":"Tessary-crashing", "signal":"0xc0000094"})";
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(first.record(*parse_event(crash), crash, "2026-12-15"));
    ASSERT_TRUE(second.record(*parse_event(crash), crash, "2026-12-15"));
  }
  // Totals are summed in the store, not in a book: reading through first also sees second's five
  // records, so 5+5=10 for each counter.
  const auto totals = first.totals("2026-12-15", "2026-12-15");
  ASSERT_EQ(totals.size(), 2u);
  EXPECT_EQ(totals[0].counter, "Tessary-crashing");
  EXPECT_EQ(totals[0].total, 10);
  EXPECT_EQ(totals[1].counter, "signal=0xc0000094");
  EXPECT_EQ(totals[1].total, 10);
}

}  // namespace
}  // namespace tsy::stats
