// The registry's text form: any bytes are read or refused, and what is read writes
// back to a text that reads to the same hive.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "win32/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    const auto dir = std::filesystem::temp_directory_path() / "tsy-fuzz-registry";
    std::filesystem::create_directories(dir);
    std::filesystem::remove(dir / "user.reg");
    tsy::set_registry_dir(dir);
    return true;
  }();
  (void)ready;
  tsy::registry_hive hive(tsy::registry_scope::per_user);
  try {
    hive.parse(std::string(reinterpret_cast<const char*>(data), size), "fuzz");
  } catch (const std::runtime_error&) {
    return 0;
  }
  const std::string first = hive.text();
  hive.parse(first, "again");
  if (hive.text() != first) std::abort();
  return 0;
}
