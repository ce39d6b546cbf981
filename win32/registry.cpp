/*
 * Keeps one hive as a text file and in memory as a map from case-folded key path to an entry
 * holding the path as first written and its values, keyed by folded name. The constructor takes an
 * exclusive flock on a ".lock" file beside the hive and parses the file, and holds that lock until
 * destruction, so a read, change and save by one object cannot interleave with another process's.
 * text() and parse() are inverse forms; save() writes text() to a temporary file and renames it
 * over the hive. read_classes_value opens each hive in turn.
 */
#include "win32/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace tsy {
namespace {

// parse rejects any file whose first line is not exactly this.
constexpr std::string_view header_line = "Tessary registry 1";

// The override lives in the environment so that every module of the process (a
// server loaded with dlopen carries its own copy of this code) sees the same registry.
constexpr const char* dir_variable = "TESSARY_REGISTRY_DIR";
std::mutex dir_lock;

// An empty XDG_CONFIG_HOME or HOME counts as unset; with neither, the per-user hive falls under
// /tmp.
std::filesystem::path user_config_dir() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) return xdg;
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home) / ".config";
  return "/tmp";
}

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

// Reads a quoted string at `pos`; returns false on a malformed one.
bool unquote(std::string_view line, size_t& pos, std::string& out) {
  if (pos >= line.size() || line[pos] != '"') return false;
  out.clear();
  for (++pos; pos < line.size(); ++pos) {
    const char c = line[pos];
    if (c == '"') {
      ++pos;
      return true;
    }
    if (c == '\\') {
      if (++pos >= line.size()) return false;
      const char e = line[pos];
      if (e == 'n')
        out += '\n';
      else if (e == '\\' || e == '"')
        out += e;
      else
        return false;
    } else {
      out += c;
    }
  }
  return false;
}

[[noreturn]] void malformed(const std::string& source, int line, const char* reason) {
  throw std::runtime_error(source + ":" + std::to_string(line) + ": " + reason);
}

}  // namespace

void set_registry_dir(const std::filesystem::path& dir) {
  std::lock_guard guard(dir_lock);
  if (dir.empty())
    ::unsetenv(dir_variable);
  else
    ::setenv(dir_variable, dir.c_str(), 1);
}

std::filesystem::path registry_path(registry_scope scope) {
  std::lock_guard guard(dir_lock);
  if (const char* dir = std::getenv(dir_variable); dir && *dir)
    return std::filesystem::path(dir) / (scope == registry_scope::per_user ? "user.reg" : "machine.reg");
  if (scope == registry_scope::per_user) return user_config_dir() / "tessary" / "registry";
  return "/etc/tessary/registry";
}

// Lowercases byte by byte, so the result has the same length as the input; subkeys relies on that
// to cut the original path at a folded offset.
std::string registry_hive::fold(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A leading or trailing '\' is stripped, so "\Software\Classes\" becomes "Software\Classes"; an
// empty key or two '\' in a row (an empty name) throws std::invalid_argument.
std::string registry_hive::normalise(std::string_view key) {
  while (!key.empty() && key.front() == '\\') key.remove_prefix(1);
  while (!key.empty() && key.back() == '\\') key.remove_suffix(1);
  if (key.empty() || key.find("\\\\") != std::string_view::npos)
    throw std::invalid_argument("bad registry key \"" + std::string(key) + "\"");
  return std::string(key);
}

registry_hive::registry_hive(registry_scope scope) : file_(registry_path(scope)) {
  std::error_code ec;
  // Failure is ignored here; it shows up as the open of the lock file failing.
  std::filesystem::create_directories(file_.parent_path(), ec);
  const std::string lock_path = file_.string() + ".lock";
  lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock_fd_ < 0) throw std::system_error(errno, std::generic_category(), "open " + lock_path);
  // Blocks until any other holder closes its descriptor. The descriptor is closed by hand on
  // failure because a constructor that throws runs no destructor.
  while (::flock(lock_fd_, LOCK_EX) != 0) {
    if (errno != EINTR) {
      const int error = errno;
      ::close(lock_fd_);
      throw std::system_error(error, std::generic_category(), "lock " + lock_path);
    }
  }
  std::ifstream in(file_, std::ios::binary);
  // A missing or unreadable file is an empty hive, still with the lock held.
  if (!in) return;  // an empty hive
  std::stringstream text;
  text << in.rdbuf();
  try {
    parse(text.str(), file_.string());
  } catch (...) {
    ::close(lock_fd_);
    throw;
  }
}

registry_hive::~registry_hive() {
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

bool registry_hive::key_exists(std::string_view key) const { return keys_.count(fold(normalise(key))) != 0; }

void registry_hive::create_key(std::string_view key) {
  const std::string path = normalise(key);
  // Every key above it exists as well.
  for (size_t end = path.find('\\');; end = path.find('\\', end + 1)) {
    const std::string part = end == std::string::npos ? path : path.substr(0, end);
    auto& entry = keys_[fold(part)];
    // An empty path means operator[] has just made the entry, so only the first spelling is kept.
    if (entry.path.empty()) entry.path = part;
    if (end == std::string::npos) break;
  }
}

std::optional<std::string> registry_hive::get(std::string_view key, std::string_view name) const {
  const auto found = keys_.find(fold(normalise(key)));
  if (found == keys_.end()) return std::nullopt;
  const auto value = found->second.values.find(fold(name));
  if (value == found->second.values.end()) return std::nullopt;
  return value->second.second;
}

void registry_hive::set(std::string_view key, std::string_view name, std::string_view value) {
  create_key(key);
  auto& values = keys_[fold(normalise(key))].values;
  // The first spelling of a name is kept; the default value's name stays empty.
  auto& slot = values[fold(name)];
  if (slot.first.empty()) slot.first = std::string(name);
  slot.second = std::string(value);
}

bool registry_hive::delete_value(std::string_view key, std::string_view name) {
  const auto found = keys_.find(fold(normalise(key)));
  return found != keys_.end() && found->second.values.erase(fold(name)) != 0;
}

bool registry_hive::delete_tree(std::string_view key) {
  const std::string folded = fold(normalise(key));
  const bool existed = keys_.erase(folded) != 0;
  const std::string below = folded + "\\";
  // Descendants share the folded path plus '\' and sort right after it, so they form one run from
  // lower_bound; the '\' keeps "A\Bc" from matching "A\B". The result reports only the key itself.
  for (auto it = keys_.lower_bound(below); it != keys_.end() && it->first.compare(0, below.size(), below) == 0;)
    it = keys_.erase(it);
  return existed;
}

std::vector<std::string> registry_hive::subkeys(std::string_view key) const {
  const std::string below = fold(normalise(key)) + "\\";
  std::vector<std::string> names;
  for (auto it = keys_.lower_bound(below); it != keys_.end() && it->first.compare(0, below.size(), below) == 0; ++it) {
    const std::string rest = it->second.path.substr(below.size());
    // Only direct children are kept: a remainder with a further '\' is a deeper key.
    if (rest.find('\\') == std::string::npos) names.push_back(rest);
  }
  return names;
}

std::string registry_hive::text() const {
  std::string out(header_line);
  out += '\n';
  for (const auto& [folded, entry] : keys_) {
    out += "\n[" + entry.path + "]\n";
    for (const auto& [name_folded, value] : entry.values)
      out += (value.first.empty() ? std::string("@") : quote(value.first)) + "=" + quote(value.second) + "\n";
  }
  return out;
}

void registry_hive::parse(std::string_view text, const std::string& source) {
  // Built apart and moved in only at the end, so a malformed text throws and leaves the hive as it
  // was; an empty text gives an empty hive.
  std::map<std::string, key_entry> parsed;
  std::string current;  // folded path of the key being read
  int number = 0;
  bool header_seen = false;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Handles a last line without a line break.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!header_seen) {
      if (line != header_line) malformed(source, number, "not a registry file");
      header_seen = true;
      continue;
    }
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      // Rejects "[]" and a line without its closing ']'.
      if (line.back() != ']' || line.size() < 3) malformed(source, number, "bad key line");
      std::string path;
      try {
        path = normalise(line.substr(1, line.size() - 2));
      } catch (const std::invalid_argument&) {
        malformed(source, number, "bad key name");
      }
      // The keys above it exist as well.
      for (size_t cut = path.find('\\');; cut = path.find('\\', cut + 1)) {
        const std::string part = cut == std::string::npos ? path : path.substr(0, cut);
        auto& entry = parsed[fold(part)];
        if (entry.path.empty()) entry.path = part;
        if (cut == std::string::npos) break;
      }
      current = fold(path);
      continue;
    }
    if (current.empty()) malformed(source, number, "value outside a key");
    size_t pos = 0;
    std::string name;
    if (line.front() == '@') {
      pos = 1;
    } else if (!unquote(line, pos, name) || name.empty()) {
      malformed(source, number, "bad value name");
    }
    std::string value;
    if (pos >= line.size() || line[pos] != '=') malformed(source, number, "expected =");
    ++pos;
    // Nothing may follow the closing quote of the value.
    if (!unquote(line, pos, value) || pos != line.size()) malformed(source, number, "bad value");
    auto& slot = parsed[current].values[fold(name)];
    // A later line with the same folded name replaces the earlier one, spelling included.
    slot = {name, value};
  }
  keys_ = std::move(parsed);
}

void registry_hive::save() {
  // The temporary sits beside the hive so the rename replaces it in one step; readers see either
  // the old file or the new one.
  const std::filesystem::path temporary = file_.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text();
    out.flush();
    // The stream may leave errno at 0, in which case EIO is reported.
    if (!out) throw std::system_error(errno ? errno : EIO, std::generic_category(), "write " + temporary.string());
  }
  std::error_code ec;
  std::filesystem::rename(temporary, file_, ec);
  if (ec) throw std::system_error(ec, "rename " + temporary.string());
}

std::optional<std::string> read_classes_value(std::string_view key, std::string_view name) {
  const std::string full = std::string(classes_key) + "\\" + std::string(key);
  for (const auto scope : {registry_scope::per_user, registry_scope::per_machine}) {
    // Each hive is locked only while it is read, and a malformed hive throws instead of falling
    // through to the machine's.
    registry_hive hive(scope);
    if (auto value = hive.get(full, name)) return value;
  }
  return std::nullopt;
}

}  // namespace tsy
