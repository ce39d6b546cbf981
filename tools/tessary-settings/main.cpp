// tessary-settings: administration of the settings file of a data folder.
//
//   tessary-settings [--data-dir DIR] list | create NAME | public-key NAME |
//                    export NAME | import HEX | get str|int INDEX |
//                    set str|int INDEX VALUE
//
// Exit codes: 0 done; 1 no such identity / import refused; 2 bad arguments;
// 3 the settings file is locked, unreadable or could not be saved.
#include <sodium.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/app_data.h"
#include "platform/log.h"
#include "storage/account_text.h"
#include "storage/app_paths.h"
#include "storage/settings_file.h"
#include "storage/system_error.h"

namespace {

using libcommunicator::settings_file;

constexpr int exit_ok = 0;
constexpr int exit_not_found = 1;
constexpr int exit_usage = 2;
constexpr int exit_storage = 3;

// Returns exit_usage so callers can return usage(...) directly.
int usage(const char* problem) {
  std::fprintf(stderr,
               "tessary-settings: %s (usage: tessary-settings [--data-dir DIR] list | create NAME | public-key NAME | "
               "export NAME | import HEX | get str|int INDEX | set str|int INDEX VALUE)\n",
               problem);
  return exit_usage;
}

// Accepts an optional minus sign and digits only, with no '+' or whitespace, and the whole text
// must be consumed. "12a" stops at 'a' and fails. A value beyond int64 gives result_out_of_range
// and also fails.
std::optional<int64_t> parse_number(const std::string& text) {
  int64_t value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

struct slot {
  bool is_str;
  int index;
};

// The index must lie in [0, str_count) for "str" or [0, int_count) for "int". Any other kind word
// is rejected.
std::optional<slot> parse_slot(const std::string& kind, const std::string& index) {
  const auto number = parse_number(index);
  if (!number) return std::nullopt;
  if (kind == "str" && *number >= 0 && *number < settings_file::str_count) return slot{true, static_cast<int>(*number)};
  if (kind == "int" && *number >= 0 && *number < settings_file::int_count)
    return slot{false, static_cast<int>(*number)};
  return std::nullopt;
}

// args[0] is the command, and expected counts it too: "set int 2 7" is 4. All arguments are
// checked before the settings file is opened, so bad arguments never touch the file.
int run(const std::vector<std::string>& args) {
  if (args.empty()) return usage("no command");
  const std::string& command = args[0];
  const size_t expected =
      command == "list"                                                                                ? 1
      : (command == "create" || command == "public-key" || command == "export" || command == "import") ? 2
      : command == "get"                                                                               ? 3
      : command == "set"                                                                               ? 4
                                                                                                       : 0;
  if (expected == 0) return usage(("unknown command \"" + command + "\"").c_str());
  if (args.size() != expected) return usage(("wrong number of arguments for " + command).c_str());
  std::optional<slot> target;
  std::optional<int64_t> int_value;
  if (command == "get" || command == "set") {
    target = parse_slot(args[1], args[2]);
    if (!target) return usage("the slot is str 0-4 or int 0-5");
    if (command == "set" && !target->is_str) {
      int_value = parse_number(args[3]);
      // The range check makes the int32_t cast on the set path exact.
      if (!int_value || *int_value < INT32_MIN || *int_value > INT32_MAX)
        return usage("the value is not a 32-bit integer");
    }
  }

  settings_file settings;
  // Nothing is written when the file cannot be read, so an unreadable file is not overwritten.
  if (settings.unreadable()) {
    std::fprintf(stderr, "tessary-settings: the settings file in %s cannot be read (not sealed for this user?)\n",
                 libcommunicator::app_data_dir().c_str());
    return exit_storage;
  }
  int status = exit_ok;
  if (command == "list") {
    for (const auto& [name, record] : settings.all_identities())
      std::printf("%s %s\n", name.c_str(), libcommunicator::key_to_text(record.public_key).c_str());
  } else if (command == "create") {
    const auto keys = settings.get_or_create_keys(args[1], false);
    // An empty result from get_or_create_keys is reported as a reserved name. This returns before
    // save().
    if (!keys) return usage("that name is reserved");
    std::printf("%s\n", libcommunicator::key_to_text(keys->public_key).c_str());
  } else if (command == "public-key") {
    const auto keys = settings.find_keys(args[1]);
    if (keys)
      std::printf("%s\n", libcommunicator::key_to_text(keys->public_key).c_str());
    else
      status = exit_not_found;
  } else if (command == "export") {
    const libcommunicator::secure_bytes blob = settings.export_identity(args[1]);
    // An empty export blob is taken to mean no such identity.
    if (blob.empty()) {
      status = exit_not_found;
    } else {
      std::string text = libcommunicator::account_blob_to_text(blob);
      std::printf("%s\n", text.c_str());
      // Wipes the text form of the exported blob once it has been printed.
      sodium_memzero(text.data(), text.size());
    }
  } else if (command == "import") {
    const libcommunicator::secure_bytes blob = libcommunicator::account_text_to_blob(args[1]);
    // A refused import exits with 1 and prints its message on standard error.
    if (!settings.import_identities(blob.data(), blob.size())) {
      std::fprintf(stderr, "tessary-settings: the import blob is not complete\n");
      status = exit_not_found;
    }
  } else if (command == "get") {
    if (target->is_str)
      std::printf("%s\n", settings.get_str(target->index).c_str());
    else
      std::printf("%d\n", settings.get_int(target->index));
  } else {  // set
    if (target->is_str)
      settings.set_str(target->index, args[3]);
    else
      settings.set_int(target->index, static_cast<int32_t>(*int_value));
  }
  // Reached by every command that did not return early, including list, get and not-found cases. A
  // throw from save() becomes exit 3 in main.
  settings.save();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // Log lines are diagnostics: keep them off standard output, which carries results.
  tsy::set_log_sink(
      [](std::string_view line) { std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data()); });
  std::vector<std::string> args(argv + 1, argv + argc);
  // --data-dir is recognised only as the first argument. The folder is created with errors
  // ignored, and the override is set before run opens the settings file.
  if (args.size() >= 2 && args[0] == "--data-dir") {
    std::error_code ec;
    std::filesystem::create_directories(args[1], ec);
    tsy::set_app_data_dir_override(args[1]);
    args.erase(args.begin(), args.begin() + 2);
  } else if (!args.empty() && args[0] == "--data-dir") {
    return usage("--data-dir needs a folder");
  }
  try {
    return run(args);
  } catch (const std::system_error& e) {
    // A sharing violation gets its own message. Every storage failure still exits with 3.
    if (e.code() == libcommunicator::storage_errc::sharing_violation)
      std::fprintf(stderr, "tessary-settings: the settings file is locked by another program\n");
    else
      std::fprintf(stderr, "tessary-settings: cannot access the settings file: (%d) %s\n", e.code().value(),
                   e.code().message().c_str());
    return exit_storage;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tessary-settings: %s\n", e.what());
    return exit_storage;
  }
}
