// The storage of our own servers (the registrar, the statistics server): named
// key/value tables of byte strings plus named 64-bit counters, behind one interface
// with two backends:
//   "sqlite:PATH"            one SQLite file (WAL mode), nothing to start; the default
//   "postgresql://..." or any libpq connection string ("host=... port=... ...")
//                            a PostgreSQL database shared by several server processes
//
// Contract:
// - Table names are [a-z][a-z0-9_]* (at most 40 characters); anything else throws
//   std::invalid_argument before reaching the database. Keys and values are arbitrary
//   bytes; keys order bytewise (unsigned), a prefix before its extensions.
// - Every operation is atomic on its own; `transaction` makes a group atomic and
//   rolls back when the body throws (the exception is passed on).
// - An object may be shared by the threads of one process: calls are serialized.
//   Several processes may open the same database.
// - Database failures throw store_error with the backend's text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tsy::server {

class store_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using key_value = std::pair<std::string, std::string>;

class store {
 public:
  virtual ~store() = default;

  // Creates the table when missing.
  virtual void create_table(std::string_view table) = 0;

  virtual std::optional<std::string> get(std::string_view table, std::string_view key) = 0;
  // Inserts or replaces.
  virtual void put(std::string_view table, std::string_view key, std::string_view value) = 0;
  // Inserts only when the key is absent; false when it was present (nothing changed).
  virtual bool insert(std::string_view table, std::string_view key, std::string_view value) = 0;
  // False when the key was absent.
  virtual bool erase(std::string_view table, std::string_view key) = 0;

  // Entries with from <= key < to in ascending key order, at most `limit`; an empty
  // `to` means no upper bound.
  virtual std::vector<key_value> range(std::string_view table, std::string_view from, std::string_view to,
                                       size_t limit) = 0;
  virtual int64_t count(std::string_view table, std::string_view from, std::string_view to) = 0;
  // Removes the entries of [from, to); returns how many.
  virtual int64_t erase_range(std::string_view table, std::string_view from, std::string_view to) = 0;

  // Adds `delta` to the named counter (missing counters start at 0) and returns the
  // new value; atomic across processes.
  virtual int64_t increment(std::string_view counter, int64_t delta) = 0;

  virtual void transaction(const std::function<void()>& body) = 0;

  // "sqlite" or "postgresql".
  virtual const char* backend() const = 0;
};

std::unique_ptr<store> open_sqlite_store(const std::string& path);
std::unique_ptr<store> open_postgres_store(const std::string& connection);
// "sqlite:PATH", or a PostgreSQL URL / connection string; throws store_error.
std::unique_ptr<store> open_store(const std::string& location);

// The first key after every key that starts with `prefix` (empty when there is none:
// the prefix is all 0xff bytes). Used as the `to` of a prefix range.
std::string prefix_end(std::string_view prefix);

// Throws std::invalid_argument unless `table` is a valid table name.
void check_table_name(std::string_view table);

}  // namespace tsy::server
