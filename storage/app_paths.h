// The application-data folder and the files the system keeps in it.
#pragma once

#include <filesystem>

namespace libcommunicator {

// The per-user data folder (tsy::app_data_dir_base: an override set by the host
// program, else $XDG_DATA_HOME/Veyla or ~/.local/share/Veyla), created when missing.
// A failure to create it is logged and the path is returned anyway.
std::filesystem::path app_data_dir();

std::filesystem::path settings_path(const std::filesystem::path& dir);         // settings.dat
std::filesystem::path settings_backup_path(const std::filesystem::path& dir);  // settings.dat.bak
std::filesystem::path settings_lock_path(const std::filesystem::path& dir);    // settings.lock
std::filesystem::path dht_state_path(const std::filesystem::path& dir);        // dht.dat

inline std::filesystem::path settings_path() { return settings_path(app_data_dir()); }
inline std::filesystem::path settings_lock_path() { return settings_lock_path(app_data_dir()); }
inline std::filesystem::path dht_state_path() { return dht_state_path(app_data_dir()); }

}  // namespace libcommunicator
