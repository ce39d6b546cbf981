/*
 * Resolves the application-data folder: an override set by a host program and held under a mutex
 * wins, otherwise the XDG or HOME default is used. Every lookup creates the folder, so each call
 * may throw std::filesystem::filesystem_error.
 */
#include "platform/app_data.h"

#include <cstdlib>
#include <mutex>

namespace tsy {
namespace {

std::mutex override_lock;
std::filesystem::path& override_dir() {
  static std::filesystem::path dir;
  return dir;
}

std::filesystem::path ensure(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace

std::filesystem::path default_app_data_dir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) return ensure(std::filesystem::path(xdg) / "Veyla");
  const char* home = std::getenv("HOME");
  // Without HOME, the folder falls under /tmp.
  return ensure(std::filesystem::path(home && *home ? home : "/tmp") / ".local" / "share" / "Veyla");
}

void set_app_data_dir_override(const std::filesystem::path& dir) {
  std::lock_guard guard(override_lock);
  override_dir() = dir;
}

std::filesystem::path app_data_dir_base() {
  {
    std::lock_guard guard(override_lock);
    if (!override_dir().empty()) return ensure(override_dir());
  }
  return default_app_data_dir();
}

}  // namespace tsy
