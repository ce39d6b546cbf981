// A small registry of our own, kept in files: the stand-in for the Windows registry
// where COM registration lives. Two hives: per user (HKEY_CURRENT_USER) and per
// machine (HKEY_LOCAL_MACHINE). The classes root (HKEY_CLASSES_ROOT) is the view of
// "Software\Classes" of both, the user's entries first.
//
// Keys are paths of names separated by '\', compared without regard to case (the case
// first written is kept). A key holds named string values; the name "" is the key's
// default value.
//
// Files: per user $XDG_CONFIG_HOME/tessary/registry (else ~/.config/tessary/registry),
// per machine /etc/tessary/registry; set_registry_dir (or the environment variable
// TESSARY_REGISTRY_DIR, which it sets, so that every module of the process agrees)
// puts both in one folder ("user.reg" and "machine.reg"). The text form:
//
//   Tessary registry 1
//   [Software\Classes\CLSID\{...}]
//   @="TessaryService Class"
//   "ThreadingModel"="Apartment"
//
// Names and values are quoted; '\' and '"' inside them are escaped with '\', and a
// line break is "\n". A registry_hive holds the hive's lock (a lock file beside it)
// from construction to destruction, so a read-change-save is atomic across processes;
// save() replaces the file through a temporary name.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tsy {

enum class registry_scope { per_user, per_machine };

// Puts both hives' files in `dir`; an empty path restores the default places.
void set_registry_dir(const std::filesystem::path& dir);
std::filesystem::path registry_path(registry_scope scope);

// The key under which a hive keeps its classes.
constexpr std::string_view classes_key = "Software\\Classes";

class registry_hive {
 public:
  // Locks and reads the hive (a missing file is an empty hive). Throws
  // std::runtime_error with the file, line and reason when the file is malformed, and
  // std::system_error when it cannot be read or locked.
  explicit registry_hive(registry_scope scope);
  ~registry_hive();
  registry_hive(const registry_hive&) = delete;
  registry_hive& operator=(const registry_hive&) = delete;

  bool key_exists(std::string_view key) const;
  void create_key(std::string_view key);
  std::optional<std::string> get(std::string_view key, std::string_view name = {}) const;
  // Creates the key (and the keys above it) when missing.
  void set(std::string_view key, std::string_view name, std::string_view value);
  bool delete_value(std::string_view key, std::string_view name);
  // Removes the key and every key below it; false when there was none.
  bool delete_tree(std::string_view key);
  // The names of the keys directly below `key`.
  std::vector<std::string> subkeys(std::string_view key) const;

  // Writes the hive back; throws std::system_error on failure.
  void save();

  // The text form, and reading it (for the file and for tests).
  std::string text() const;
  void parse(std::string_view text, const std::string& source);

 private:
  struct key_entry {
    std::string path;                                                   // as first written
    std::map<std::string, std::pair<std::string, std::string>> values;  // folded name -> (name, value)
  };

  static std::string fold(std::string_view text);
  static std::string normalise(std::string_view key);

  std::filesystem::path file_;
  int lock_fd_ = -1;
  std::map<std::string, key_entry> keys_;  // folded path -> key
};

// A value under the classes root: the user's hive, then the machine's.
std::optional<std::string> read_classes_value(std::string_view key, std::string_view name = {});

}  // namespace tsy
