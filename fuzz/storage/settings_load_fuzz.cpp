// Arbitrary bytes as settings.dat: loading never crashes, and whatever loads saves and
// loads again to the same identities and slots.
#include <cstdlib>
#include <fstream>

#include "fuzz_folder.h"
#include "storage/settings_file.h"

using namespace libcommunicator;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // fuzz_folder makes the folder and sets the master key path once per process.
  const auto folder = fuzz_folder("settings");
  // Removed each run, so no backup from an earlier run stays beside the new input.
  std::filesystem::remove(folder / "settings.dat.bak");
  {
    // The input replaces settings.dat wholly; the closing brace closes the stream before it is
    // loaded.
    std::ofstream out(folder / "settings.dat", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::vector<std::pair<std::string, public_key_t>> names;
  std::array<int32_t, settings_file::int_count> ints{};
  {
    // This object is destroyed at the closing brace, before the second one opens the same folder.
    settings_file s(folder, 1000);
    for (const auto& [name, record] : s.all_identities()) names.emplace_back(name, record.public_key);
    for (int i = 0; i < settings_file::int_count; ++i) ints[i] = s.get_int(i);
    // Writes the onboarding slot back with its own value, so the stored slots should not change.
    s.set_int(settings_file::int_onboarding_state, ints[settings_file::int_onboarding_state]);
  }
  settings_file again(folder, 1000);
  std::vector<std::pair<std::string, public_key_t>> reloaded;
  for (const auto& [name, record] : again.all_identities()) reloaded.emplace_back(name, record.public_key);
  // Names and public keys must come back in the same order.
  if (reloaded != names) std::abort();
  for (int i = 0; i < settings_file::int_count; ++i)
    if (again.get_int(i) != ints[i]) std::abort();
  return 0;
}
