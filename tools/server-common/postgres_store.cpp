// The PostgreSQL backend over libpq: one connection per object, statements prepared
// once per connection, bytea keys and values passed and read in binary form (bytea
// compares bytewise, shorter first on a tie). Table "t" is "kv_t".
#include <libpq-fe.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

#include "tools/server-common/store.h"

namespace tsy::server {
namespace {

// A result that clears itself.
class result {
 public:
  // Takes ownership of the libpq result; the destructor clears it, and a moved-from object holds
  // nullptr, which PQclear accepts.
  explicit result(PGresult* r) : r_(r) {}
  ~result() { PQclear(r_); }
  result(result&& other) noexcept : r_(std::exchange(other.r_, nullptr)) {}
  result(const result&) = delete;
  result& operator=(const result&) = delete;
  PGresult* get() const { return r_; }
  int rows() const { return PQntuples(r_); }
  std::string bytes(int row, int column) const {
    // Copies with the explicit length so that binary bytea values holding zero bytes come through
    // whole.
    return std::string(PQgetvalue(r_, row, column), static_cast<size_t>(PQgetlength(r_, row, column)));
  }
  // Parses the value as decimal text, so it fits only results fetched in text format, as count and
  // increment fetch them; a non-numeric value yields 0.
  int64_t number(int row, int column) const { return std::strtoll(PQgetvalue(r_, row, column), nullptr, 10); }

 private:
  PGresult* r_;
};

// Format codes as libpq uses them for parameters and results: 0 is text, 1 is binary.
constexpr int text_format = 0;
constexpr int binary_format = 1;

class postgres_store final : public store {
 public:
  // PQconnectdb returns null only when libpq cannot allocate; otherwise the status tells whether
  // the connection succeeded, and even a failed connection object must be finished before
  // throwing.
  explicit postgres_store(const std::string& connection) : conn_(PQconnectdb(connection.c_str())) {
    if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
      std::string reason = conn_ ? PQerrorMessage(conn_) : "out of memory";
      PQfinish(conn_);
      throw store_error("cannot connect to PostgreSQL: " + trimmed(reason));
    }
    // The result is freed without being checked; lowering client_min_messages keeps the NOTICE
    // that CREATE TABLE IF NOT EXISTS raises for an existing table from being reported.
    result quiet(PQexec(conn_, "SET client_min_messages = warning"));
    create_if_missing("CREATE TABLE IF NOT EXISTS tsy_counters (name text PRIMARY KEY, value bigint NOT NULL)");
  }

  ~postgres_store() override { PQfinish(conn_); }

  void create_table(std::string_view table) override {
    check_table_name(table);
    std::lock_guard guard(lock_);
    // The name is validated before it is pasted into the SQL, since a table name cannot be bound
    // as a parameter.
    create_if_missing("CREATE TABLE IF NOT EXISTS kv_" + std::string(table) +
                      " (k bytea PRIMARY KEY, v bytea NOT NULL)");
  }

  std::optional<std::string> get(std::string_view table, std::string_view key) override {
    std::lock_guard guard(lock_);
    // The key is sent as binary bytea and the value read back in binary, so arbitrary bytes
    // round-trip unchanged.
    result r = run("SELECT v FROM kv_" + name(table) + " WHERE k = $1", {key}, binary_format);
    if (r.rows() == 0) return std::nullopt;
    return r.bytes(0, 0);
  }

  void put(std::string_view table, std::string_view key, std::string_view value) override {
    std::lock_guard guard(lock_);
    // text_format here is only the result format; with no text parameters, key and value both go
    // as binary.
    run("INSERT INTO kv_" + name(table) + " (k, v) VALUES ($1, $2) ON CONFLICT (k) DO UPDATE SET v = excluded.v",
        {key, value}, text_format);
  }

  bool insert(std::string_view table, std::string_view key, std::string_view value) override {
    std::lock_guard guard(lock_);
    result r = run("INSERT INTO kv_" + name(table) + " (k, v) VALUES ($1, $2) ON CONFLICT (k) DO NOTHING", {key, value},
                   text_format);
    // The command's row count is 0 when ON CONFLICT DO NOTHING skipped the row, which makes the
    // return false for an existing key.
    return affected(r) > 0;
  }

  bool erase(std::string_view table, std::string_view key) override {
    std::lock_guard guard(lock_);
    result r = run("DELETE FROM kv_" + name(table) + " WHERE k = $1", {key}, text_format);
    return affected(r) > 0;
  }

  std::vector<key_value> range(std::string_view table, std::string_view from, std::string_view to,
                               size_t limit) override {
    std::lock_guard guard(lock_);
    // LIMIT takes a signed bigint, so the size_t is clamped: SIZE_MAX becomes 9223372036854775807.
    // The limit is the one text parameter, cast in the SQL.
    const std::string limit_text = std::to_string(std::min<size_t>(limit, INT64_MAX));
    // The two SQL texts are distinct keys in statements_, each prepared with its own parameter
    // count.
    result r = to.empty()
                   ? run("SELECT k, v FROM kv_" + name(table) + " WHERE k >= $1 ORDER BY k LIMIT $2::bigint",
                         {from, limit_text}, binary_format, 1)
                   : run("SELECT k, v FROM kv_" + name(table) + " WHERE k >= $1 AND k < $2 ORDER BY k LIMIT $3::bigint",
                         {from, to, limit_text}, binary_format, 1);
    std::vector<key_value> rows;
    rows.reserve(static_cast<size_t>(r.rows()));
    for (int i = 0; i < r.rows(); ++i) rows.emplace_back(r.bytes(i, 0), r.bytes(i, 1));
    return rows;
  }

  int64_t count(std::string_view table, std::string_view from, std::string_view to) override {
    std::lock_guard guard(lock_);
    result r = to.empty() ? run("SELECT count(*) FROM kv_" + name(table) + " WHERE k >= $1", {from}, text_format)
                          : run("SELECT count(*) FROM kv_" + name(table) + " WHERE k >= $1 AND k < $2", {from, to},
                                text_format);
    // count(*) returns exactly one row, so row 0 is present.
    return r.number(0, 0);
  }

  int64_t erase_range(std::string_view table, std::string_view from, std::string_view to) override {
    std::lock_guard guard(lock_);
    result r = to.empty() ? run("DELETE FROM kv_" + name(table) + " WHERE k >= $1", {from}, text_format)
                          : run("DELETE FROM kv_" + name(table) + " WHERE k >= $1 AND k < $2", {from, to}, text_format);
    return affected(r);
  }

  int64_t increment(std::string_view counter, int64_t delta) override {
    std::lock_guard guard(lock_);
    const std::string delta_text = std::to_string(delta);
    result r =
        run("INSERT INTO tsy_counters (name, value) VALUES ($1, $2::bigint) "
            "ON CONFLICT (name) DO UPDATE SET value = tsy_counters.value + excluded.value RETURNING value",
            {counter, delta_text}, text_format, 2);
    if (r.rows() != 1) throw store_error("counter update returned nothing");
    return r.number(0, 0);
  }

  // The recursive mutex lets body call other methods of this object on the same thread while the
  // lock stays held for the whole transaction.
  void transaction(const std::function<void()>& body) override {
    std::lock_guard guard(lock_);
    // A nested call runs inside the outer transaction; an exception from it reaches the outer
    // call, which rolls everything back.
    if (depth_ > 0) {
      body();
      return;
    }
    command("BEGIN");
    ++depth_;
    try {
      body();
    } catch (...) {
      // depth_ is lowered before ROLLBACK so the object is usable afterwards; the rollback's own
      // result is ignored so the body's exception is the one rethrown.
      --depth_;
      result rollback(PQexec(conn_, "ROLLBACK"));
      throw;
    }
    --depth_;
    command("COMMIT");
  }

  const char* backend() const override { return "postgresql"; }

 private:
  static std::string name(std::string_view table) {
    check_table_name(table);
    return std::string(table);
  }

  static std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }

  // PQcmdTuples gives the affected-row count as text, or an empty string for commands that report
  // none, which parses as 0.
  static int64_t affected(const result& r) { return std::strtoll(PQcmdTuples(r.get()), nullptr, 10); }

  // Used for statements with neither parameters nor result rows, such as BEGIN and COMMIT.
  void command(const char* sql) {
    result r(PQexec(conn_, sql));
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK)
      throw store_error(std::string("PostgreSQL: ") + trimmed(PQerrorMessage(conn_)));
  }

  // Concurrent CREATE TABLE IF NOT EXISTS from two processes can still collide on the
  // catalog; the loser finds the table there on its second try.
  void create_if_missing(const std::string& sql) {
    for (int attempt = 0;; ++attempt) {
      result r(PQexec(conn_, sql.c_str()));
      if (PQresultStatus(r.get()) == PGRES_COMMAND_OK) return;
      if (attempt > 0) throw store_error("PostgreSQL: " + trimmed(PQerrorMessage(conn_)));
    }
  }

  // Runs a statement, preparing it on first use. Parameters up to `text_params` (a
  // count from the end) are text; the others are binary bytea.
  result run(const std::string& sql, std::initializer_list<std::string_view> params, int result_format,
             int text_params = 0) {
    const std::string& statement_name = prepared(sql, static_cast<int>(params.size()));
    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats;
    // Example: range with an upper bound passes {from, to, limit_text} with text_params 1, so
    // first_text is 2 and only the limit goes as text.
    const int first_text = static_cast<int>(params.size()) - text_params;
    int index = 0;
    std::vector<std::string> text_copies;
    text_copies.reserve(params.size());
    for (std::string_view p : params) {
      if (index >= first_text) {
        // Text parameters must be NUL-terminated, which a string_view need not be, so they are
        // copied; the reserve keeps later copies from moving earlier ones and invalidating their
        // c_str pointers.
        text_copies.emplace_back(p);
        values.push_back(text_copies.back().c_str());
        // libpq ignores the lengths of text parameters.
        lengths.push_back(0);
        formats.push_back(text_format);
      } else {
        // A null value pointer would send SQL NULL, so an empty default view is replaced by "" to
        // send a zero-length bytea instead.
        values.push_back(p.data() ? p.data() : "");
        lengths.push_back(static_cast<int>(p.size()));
        formats.push_back(binary_format);
      }
      ++index;
    }
    result r(PQexecPrepared(conn_, statement_name.c_str(), static_cast<int>(values.size()), values.data(),
                            lengths.data(), formats.data(), result_format));
    const auto status = PQresultStatus(r.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      const std::string reason = trimmed(PQerrorMessage(conn_));
      // Prepared statements belong to the session, so after a lost connection is reset the cache
      // is cleared and the next call prepares again.
      if (PQstatus(conn_) != CONNECTION_OK) {
        PQreset(conn_);
        statements_.clear();
      }
      throw store_error("PostgreSQL: " + reason);
    }
    return r;
  }

  const std::string& prepared(const std::string& sql, int param_count) {
    auto found = statements_.find(sql);
    if (found != statements_.end()) return found->second;
    // Names follow the cache size: tsy_0, tsy_1 and so on; after a reset the cache is empty and
    // the new session numbers again from tsy_0.
    std::string statement_name = "tsy_" + std::to_string(statements_.size());
    result r(PQprepare(conn_, statement_name.c_str(), sql.c_str(), param_count, nullptr));
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK)
      throw store_error("PostgreSQL prepare: " + trimmed(PQerrorMessage(conn_)));
    // std::map references stay valid across later insertions, so the caller can keep using the
    // returned name.
    return statements_.emplace(sql, std::move(statement_name)).first->second;
  }

  PGconn* conn_;
  std::recursive_mutex lock_;
  int depth_ = 0;
  // Maps each SQL text to its server-side statement name.
  std::map<std::string, std::string> statements_;
};

}  // namespace

std::unique_ptr<store> open_postgres_store(const std::string& connection) {
  return std::make_unique<postgres_store>(connection);
}

}  // namespace tsy::server
