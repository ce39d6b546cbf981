/*
 * Finds the per-user data folder and derives the fixed names of the files kept in it.
 */
#include "storage/app_paths.h"

#include <cstring>

#include "platform/app_data.h"
#include "platform/log.h"

namespace libcommunicator {

std::filesystem::path app_data_dir() {
  try {
    return tsy::app_data_dir_base();
  } catch (const std::filesystem::filesystem_error& e) {
    // On a filesystem_error the failure is logged and the error's first path is returned, so
    // callers still get a folder path even though it may not exist.
    tsy::log("failed to create directory \"%s\": (%d) %s\n", e.path1().c_str(), e.code().value(),
             e.code().message().c_str());
    return e.path1();
  }
}

// Each path is the folder joined with a fixed file name; nothing is created or checked here.
std::filesystem::path settings_path(const std::filesystem::path& dir) { return dir / "settings.dat"; }
std::filesystem::path settings_backup_path(const std::filesystem::path& dir) { return dir / "settings.dat.bak"; }
std::filesystem::path settings_lock_path(const std::filesystem::path& dir) { return dir / "settings.lock"; }
std::filesystem::path dht_state_path(const std::filesystem::path& dir) { return dir / "dht.dat"; }

}  // namespace libcommunicator
