// The key/value store, run against the backend this binary was built for: a SQLite file
// (store_test) or a PostgreSQL server started on loopback (store_postgres_test).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "tools/server-common/local_postgres.h"
#include "tools/server-common/store.h"

namespace {

using tsy::server::key_value;
using tsy::server::store;

// TSY_STORE_POSTGRES picks the backend at compile time. With PostgreSQL, one server is started per
// suite and its unique_ptr is released into a raw static that TearDownTestSuite deletes. The
// failure reason goes into why_not_, and every test is skipped when the start failed. With SQLite,
// each test gets a fresh directory named from the pid and a counter, so every test opens an empty
// file.
class StoreTest : public ::testing::Test {
 protected:
#ifdef TSY_STORE_POSTGRES
  static void SetUpTestSuite() { server_ = tsy::server::local_postgres::start(why_not_).release(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!server_) GTEST_SKIP() << "PostgreSQL server could not start: " << why_not_;
  }
  std::unique_ptr<store> open() { return tsy::server::open_store(server_->connection()); }
  static inline tsy::server::local_postgres* server_ = nullptr;
  static inline std::string why_not_;
#else
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() /
              ("tsy-store-" + std::to_string(::getpid()) + "-" + std::to_string(next_++));
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  std::unique_ptr<store> open() { return tsy::server::open_store("sqlite:" + (folder_ / "store.db").string()); }
  std::filesystem::path folder_;
  static inline int next_ = 0;
#endif
  // A table name of its own for every test (the PostgreSQL server is shared).
  std::string fresh_table(store& s) {
    // Derives the table name from the running test's name. Every character that is not
    // alphanumeric becomes '_', and the result is cut to 40 characters, prefix included. Example:
    // KeysAndValuesAreArbitraryBytes becomes t_keysandvaluesarearbitrarybytes, 32 characters. The
    // result is lower case and starts with a letter, so it passes the name rules checked in
    // BadTableNamesNeverReachTheDatabase.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = "t_";
    // The cast to unsigned char keeps bytes above 0x7f from reaching std::isalnum as negative
    // values.
    for (char c : std::string(info->name())) name.push_back(std::isalnum(static_cast<unsigned char>(c)) ? std::tolower(c) : '_');
    name = name.substr(0, 40);
    s.create_table(name);
    return name;
  }
};

// Builds a key from byte values 0 to 255. A value such as 0xff becomes that single byte, and 0 is
// kept as an embedded NUL.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// get distinguishes a missing key (empty result) from a present empty value. insert writes only
// when the key is absent and returns false without changing an existing value. erase returns
// whether a row was removed, so a second erase of the same key returns false.
TEST_F(StoreTest, KeysAndValuesAreArbitraryBytes) {
  auto s = open();
  const std::string table = fresh_table(*s);
  const std::string key = bytes({0, 0xff, 0, 'k'});
  const std::string value = bytes({0xff, 0, 0, 0x80});
  EXPECT_FALSE(s->get(table, key));
  s->put(table, key, value);
  EXPECT_EQ(s->get(table, key), value);
  s->put(table, key, "");
  EXPECT_EQ(s->get(table, key), "");
  EXPECT_FALSE(s->insert(table, key, "other"));
  EXPECT_EQ(s->get(table, key), "");
  EXPECT_TRUE(s->insert(table, "fresh", "x"));
  EXPECT_TRUE(s->erase(table, key));
  EXPECT_FALSE(s->erase(table, key));
  EXPECT_FALSE(s->get(table, key));
  EXPECT_EQ(s->get(table, "fresh"), "x");
}

TEST_F(StoreTest, RangesFollowUnsignedByteOrder) {
  auto s = open();
  const std::string table = fresh_table(*s);
  const std::vector<std::string> keys = {bytes({0}),    bytes({1}),       bytes({0x7f}), bytes({0x80}),
                                         bytes({0xff}), bytes({0xff, 0}), "a",           "ab"};
  for (const auto& k : keys) s->put(table, k, "v" + k);
  const auto all = s->range(table, "", "", 100);
  ASSERT_EQ(all.size(), keys.size());
  // Orders keys by unsigned bytes, where a shorter key sorts before its extensions: 0x00 < 0x01 <
  // 'a' (0x61) < "ab" < 0x7f < 0x80 < 0xff < 0xff 0x00. Empty bounds mean unbounded on that side,
  // and 100 is the row limit.
  const std::vector<std::string> ordered = {bytes({0}), bytes({1}), "a",  "ab", bytes({0x7f}),
                                            bytes({0x80}), bytes({0xff}), bytes({0xff, 0})};
  for (size_t i = 0; i < ordered.size(); ++i) EXPECT_EQ(all[i], key_value(ordered[i], "v" + ordered[i])) << i;

  // A prefix range holds the prefix itself and its extensions only.
  const auto under_ff = s->range(table, bytes({0xff}), tsy::server::prefix_end(bytes({0xff})), 100);
  ASSERT_EQ(under_ff.size(), 2u);
  EXPECT_EQ(s->count(table, "a", tsy::server::prefix_end("a")), 2);
  // The limit cuts the seven keys from 0x01 onward to the first three.
  EXPECT_EQ(s->range(table, bytes({1}), "", 3).size(), 3u);
  // Bounds that are not text in any encoding.
  const auto middle = s->range(table, bytes({0x7f}), bytes({0xff}), 100);
  // The start bound is inclusive and the end exclusive. [0x7f, 0xff) holds 0x7f and 0x80 but not
  // 0xff.
  ASSERT_EQ(middle.size(), 2u);
  EXPECT_EQ(middle[1].first, bytes({0x80}));
  // 0x7f, 0x80, 0xff and 0xff 0x00 are the four keys at or above 0x7f. After erasing "a" and "ab",
  // 6 of the 8 remain.
  EXPECT_EQ(s->count(table, bytes({0x7f}), ""), 4);
  EXPECT_EQ(s->erase_range(table, "a", tsy::server::prefix_end("a")), 2);
  EXPECT_EQ(s->count(table, "", ""), 6);
}

// The counters take no table name. Two connections add concurrently to the same "hits" counter:
// 150 × 1 + 150 × 2 = 450, read back by adding 0. A counter that does not exist counts from 0, so
// adding −5 yields −5.
TEST_F(StoreTest, CountersAddUpAcrossConnections) {
  auto first = open();
  auto second = open();
  constexpr int per_thread = 150;
  std::thread a([&] {
    for (int i = 0; i < per_thread; ++i) first->increment("hits", 1);
  });
  std::thread b([&] {
    for (int i = 0; i < per_thread; ++i) second->increment("hits", 2);
  });
  a.join();
  b.join();
  EXPECT_EQ(first->increment("hits", 0), 3 * per_thread);
  EXPECT_EQ(second->increment("misses", -5), -5);
}

TEST_F(StoreTest, TransactionsCommitOrRollBack) {
  auto s = open();
  auto other = open();
  const std::string table = fresh_table(*s);
  // A transaction whose callback returns normally commits, so a second connection sees the rows
  // right away.
  s->transaction([&] {
    s->put(table, "a", "1");
    s->put(table, "b", "2");
  });
  EXPECT_EQ(other->get(table, "b"), "2");
  // When the callback throws, both the put and the counter change are rolled back and the
  // exception reaches the caller. The other connection still reads "1", and the counter reads 0.
  EXPECT_THROW(s->transaction([&] {
    s->put(table, "a", "changed");
    s->increment("rolled_back", 1);
    throw std::runtime_error("abandon");
  }),
               std::runtime_error);
  EXPECT_EQ(other->get(table, "a"), "1");
  EXPECT_EQ(other->increment("rolled_back", 0), 0);
}

TEST_F(StoreTest, BadTableNamesNeverReachTheDatabase) {
  auto s = open();
  // The rejected names are empty, upper case, containing punctuation or blanks, starting with a
  // digit, and containing a hyphen. Both create_table and get throw std::invalid_argument for each
  // of them.
  for (const char* name : {"", "Users", "users; drop table x", "1abc", "a-b"}) {
    EXPECT_THROW(s->create_table(name), std::invalid_argument) << name;
    EXPECT_THROW(s->get(name, "k"), std::invalid_argument) << name;
  }
}

TEST(StoreLocation, UnknownSchemesAreRefused) {
  EXPECT_THROW(tsy::server::open_store("mysql://localhost/x"), tsy::server::store_error);
  // prefix_end drops trailing 0xff bytes and increments the last remaining byte, so {1, 0xff}
  // gives {2}. When every byte is 0xff nothing can be incremented, and the result is "", the
  // unbounded end.
  EXPECT_EQ(tsy::server::prefix_end(bytes({1, 0xff})), bytes({2}));
  EXPECT_EQ(tsy::server::prefix_end(bytes({0xff, 0xff})), "");
}

}  // namespace
