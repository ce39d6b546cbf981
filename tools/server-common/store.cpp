/*
 * Validates table names, computes the exclusive upper key of a prefix range, and picks a store
 * backend from the prefix of a location string.
 */
#include "tools/server-common/store.h"

namespace tsy::server {

void check_table_name(std::string_view table) {
  bool ok = !table.empty() && table.size() <= 40 && table[0] >= 'a' && table[0] <= 'z';
  for (char c : table) ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_');
  if (!ok) throw std::invalid_argument("bad table name \"" + std::string(table) + "\"");
}

// Example: "ab\xff" drops the 0xff and bumps 'b', giving "ac"; "\xff\xff" gives an empty string,
// meaning no upper bound.
std::string prefix_end(std::string_view prefix) {
  std::string end(prefix);
  while (!end.empty()) {
    // Handled as unsigned so that 0xff compares as 255 and the increment stays within 0..255.
    auto& last = reinterpret_cast<unsigned char&>(end.back());
    if (last != 0xff) {
      ++last;
      return end;
    }
    end.pop_back();
  }
  return end;
}

std::unique_ptr<store> open_store(const std::string& location) {
  constexpr std::string_view sqlite_scheme = "sqlite:";
  if (location.compare(0, sqlite_scheme.size(), sqlite_scheme) == 0)
    return open_sqlite_store(location.substr(sqlite_scheme.size()));
  // Any string containing '=' is taken as a libpq key=value connection string.
  if (location.rfind("postgresql://", 0) == 0 || location.rfind("postgres://", 0) == 0 ||
      location.find('=') != std::string::npos)
    return open_postgres_store(location);
  throw store_error("unknown store \"" + location + "\" (expected sqlite:PATH or postgresql://...)");
}

}  // namespace tsy::server
