// The SQLite backend: one file, WAL journal so that readers never wait for the writer,
// a busy timeout so that several processes can share it. Table "t" is "kv_t" with a
// BLOB primary key (SQLite compares BLOBs bytewise, shorter first on a tie).
#include <sqlite3.h>

#include <map>
#include <mutex>

#include "tools/server-common/store.h"

namespace tsy::server {
namespace {

constexpr int busy_timeout_ms = 10000;

class sqlite_store final : public store {
 public:
  explicit sqlite_store(const std::string& path) {
    // SQLITE_OPEN_FULLMUTEX makes SQLite serialize use of the handle on its own, in addition to
    // lock_.
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
      // sqlite3_open_v2 normally returns a handle even on failure, carrying the error message; it
      // is null only when allocation failed, and it is closed either way.
      std::string reason = db_ ? sqlite3_errmsg(db_) : "out of memory";
      sqlite3_close(db_);
      throw store_error("cannot open SQLite database \"" + path + "\": " + reason);
    }
    // Calls wait up to busy_timeout_ms for locks held by other processes instead of failing at
    // once with SQLITE_BUSY.
    sqlite3_busy_timeout(db_, busy_timeout_ms);
    exec("PRAGMA journal_mode=WAL");
    // NORMAL syncs to disk less often than FULL in WAL mode.
    exec("PRAGMA synchronous=NORMAL");
    exec("CREATE TABLE IF NOT EXISTS tsy_counters (name TEXT PRIMARY KEY, value INTEGER NOT NULL)");
  }

  ~sqlite_store() override {
    // Cached statements are finalized first, because sqlite3_close fails while unfinalized
    // statements remain.
    for (auto& [sql, statement] : statements_) sqlite3_finalize(statement);
    sqlite3_close(db_);
  }

  void create_table(std::string_view table) override {
    check_table_name(table);
    std::lock_guard guard(lock_);
    exec("CREATE TABLE IF NOT EXISTS kv_" + std::string(table) +
         " (k BLOB PRIMARY KEY NOT NULL, v BLOB NOT NULL) WITHOUT ROWID");
  }

  std::optional<std::string> get(std::string_view table, std::string_view key) override {
    std::lock_guard guard(lock_);
    statement s(prepare("SELECT v FROM kv_" + name(table) + " WHERE k = ?1"));
    bind(s, 1, key);
    // SQLITE_DONE with no row means the key is absent.
    if (step(s) != SQLITE_ROW) return std::nullopt;
    return column(s, 0);
  }

  void put(std::string_view table, std::string_view key, std::string_view value) override {
    std::lock_guard guard(lock_);
    // On a duplicate key OR REPLACE deletes the old row and inserts the new one.
    statement s(prepare("INSERT OR REPLACE INTO kv_" + name(table) + " (k, v) VALUES (?1, ?2)"));
    bind(s, 1, key);
    bind(s, 2, value);
    step(s);
  }

  bool insert(std::string_view table, std::string_view key, std::string_view value) override {
    std::lock_guard guard(lock_);
    statement s(prepare("INSERT OR IGNORE INTO kv_" + name(table) + " (k, v) VALUES (?1, ?2)"));
    bind(s, 1, key);
    bind(s, 2, value);
    step(s);
    // sqlite3_changes counts rows changed by the latest INSERT, UPDATE or DELETE on this
    // connection, so an ignored insert gives 0; the lock keeps other calls from running between
    // the step and this read.
    return sqlite3_changes(db_) > 0;
  }

  bool erase(std::string_view table, std::string_view key) override {
    std::lock_guard guard(lock_);
    statement s(prepare("DELETE FROM kv_" + name(table) + " WHERE k = ?1"));
    bind(s, 1, key);
    step(s);
    return sqlite3_changes(db_) > 0;
  }

  std::vector<key_value> range(std::string_view table, std::string_view from, std::string_view to,
                               size_t limit) override {
    std::lock_guard guard(lock_);
    // Example: an empty to gives "WHERE k >= ?1 ORDER BY k LIMIT ?3", leaving ?2 unused, so the
    // limit keeps index 3 in both forms.
    statement s(prepare("SELECT k, v FROM kv_" + name(table) + " WHERE k >= ?1" + upper(to) + " ORDER BY k LIMIT ?3"));
    bind(s, 1, from);
    if (!to.empty()) bind(s, 2, to);
    // Clamped because a size_t above INT64_MAX would turn negative, and SQLite treats a negative
    // LIMIT as no limit.
    sqlite3_bind_int64(s.get(), 3, static_cast<sqlite3_int64>(std::min<size_t>(limit, INT64_MAX)));
    std::vector<key_value> rows;
    while (step(s) == SQLITE_ROW) rows.emplace_back(column(s, 0), column(s, 1));
    return rows;
  }

  int64_t count(std::string_view table, std::string_view from, std::string_view to) override {
    std::lock_guard guard(lock_);
    statement s(prepare("SELECT count(*) FROM kv_" + name(table) + " WHERE k >= ?1" + upper(to)));
    bind(s, 1, from);
    if (!to.empty()) bind(s, 2, to);
    step(s);
    // count(*) yields one row, read here before the statement is reset.
    return sqlite3_column_int64(s.get(), 0);
  }

  int64_t erase_range(std::string_view table, std::string_view from, std::string_view to) override {
    std::lock_guard guard(lock_);
    statement s(prepare("DELETE FROM kv_" + name(table) + " WHERE k >= ?1" + upper(to)));
    bind(s, 1, from);
    if (!to.empty()) bind(s, 2, to);
    step(s);
    return sqlite3_changes(db_);
  }

  int64_t increment(std::string_view counter, int64_t delta) override {
    std::lock_guard guard(lock_);
    statement s(
        prepare("INSERT INTO tsy_counters (name, value) VALUES (?1, ?2) "
                "ON CONFLICT (name) DO UPDATE SET value = value + excluded.value RETURNING value"));
    // The name binds as TEXT to match the TEXT key column; SQLITE_TRANSIENT makes SQLite copy it.
    sqlite3_bind_text(s.get(), 1, counter.data(), static_cast<int>(counter.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(s.get(), 2, delta);
    if (step(s) != SQLITE_ROW) throw store_error("counter update returned nothing");
    return sqlite3_column_int64(s.get(), 0);
  }

  void transaction(const std::function<void()>& body) override {
    std::lock_guard guard(lock_);
    if (depth_ > 0) {
      body();
      return;
    }
    // IMMEDIATE takes the write lock at BEGIN, so a competing process waits here under the busy
    // timeout instead of failing partway through the body.
    exec("BEGIN IMMEDIATE");
    ++depth_;
    try {
      body();
    } catch (...) {
      --depth_;
      // The rollback status is ignored so that the body's exception is the one rethrown.
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
    --depth_;
    exec("COMMIT");
  }

  const char* backend() const override { return "sqlite"; }

 private:
  // A cached statement, reset and unbound when the use ends.
  class statement {
   public:
    // The statement stays owned by statements_; this wrapper only borrows it for one use.
    explicit statement(sqlite3_stmt* s) : s_(s) {}
    ~statement() {
      // Resetting lets the cached statement run again and ends any read it left open; clearing the
      // bindings keeps one call's values from reaching the next.
      sqlite3_reset(s_);
      sqlite3_clear_bindings(s_);
    }
    statement(const statement&) = delete;
    statement& operator=(const statement&) = delete;
    sqlite3_stmt* get() const { return s_; }

   private:
    sqlite3_stmt* s_;
  };

  static std::string name(std::string_view table) {
    check_table_name(table);
    return std::string(table);
  }
  static std::string upper(std::string_view to) { return to.empty() ? "" : " AND k < ?2"; }

  // Reads the connection's latest error message, so it must be called before any other call on
  // db_.
  [[noreturn]] void fail(const std::string& what) { throw store_error(what + ": " + sqlite3_errmsg(db_)); }

  void exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      std::string reason = message ? message : "unknown error";
      sqlite3_free(message);
      throw store_error("SQLite: " + reason);
    }
  }

  // Statements are cached by their full SQL text, table name included, and live until the
  // destructor.
  sqlite3_stmt* prepare(const std::string& sql) {
    auto found = statements_.find(sql);
    if (found != statements_.end()) return found->second;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &s, nullptr) != SQLITE_OK)
      fail("SQLite prepare");
    statements_.emplace(sql, s);
    return s;
  }

  void bind(statement& s, int index, std::string_view bytes) {
    // A zero-length BLOB must not bind as NULL: give it a valid pointer.
    static const char empty = 0;
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view need not outlive the call.
    if (sqlite3_bind_blob64(s.get(), index, bytes.empty() ? &empty : bytes.data(), bytes.size(), SQLITE_TRANSIENT) !=
        SQLITE_OK)
      fail("SQLite bind");
  }

  int step(statement& s) {
    const int rc = sqlite3_step(s.get());
    // Any other code, including SQLITE_BUSY once the timeout runs out, throws.
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) fail("SQLite");
    return rc;
  }

  static std::string column(statement& s, int index) {
    const void* bytes = sqlite3_column_blob(s.get(), index);
    const int length = sqlite3_column_bytes(s.get(), index);
    // sqlite3_column_blob returns null for a zero-length value, which maps to an empty string.
    return bytes ? std::string(static_cast<const char*>(bytes), static_cast<size_t>(length)) : std::string();
  }

  sqlite3* db_ = nullptr;
  std::recursive_mutex lock_;
  int depth_ = 0;
  std::map<std::string, sqlite3_stmt*> statements_;
};

}  // namespace

std::unique_ptr<store> open_sqlite_store(const std::string& path) { return std::make_unique<sqlite_store>(path); }

}  // namespace tsy::server
