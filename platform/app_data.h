// The per-user application-data folder: $XDG_DATA_HOME/Veyla, else ~/.local/share/Veyla.
#pragma once

#include <filesystem>

namespace tsy {

// Creates the folder (mode 0700) when missing; throws std::filesystem::filesystem_error.
std::filesystem::path default_app_data_dir();

// A folder a host program names instead of the default; empty means the default.
void set_app_data_dir_override(const std::filesystem::path& dir);
std::filesystem::path app_data_dir_base();

}  // namespace tsy
