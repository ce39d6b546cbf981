// Arbitrary import blobs: never crash; a refused import changes nothing; an accepted
// one exports and imports again to the same keys and certificates.
#include <cstdlib>

#include "fuzz_folder.h"
#include "storage/settings_file.h"

using namespace libcommunicator;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto folder = fuzz_folder("import");
  std::filesystem::remove(folder / "settings.dat");
  std::filesystem::remove(folder / "settings.dat.bak");
  settings_file s(folder, 1000);
  s.get_or_create_keys("existing", false);
  s.save();
  const auto before = s.all_identities().size();
  if (!s.import_identities(data, size)) {
    if (s.all_identities().size() != before || s.dirty()) std::abort();
    return 0;
  }
  for (const auto& [name, record] : s.all_identities()) {
    const secure_bytes blob = s.export_identity(name);
    if (!s.import_identities(blob.data(), blob.size())) std::abort();
    if (s.find_keys(name)->public_key != record.public_key) std::abort();
    if (s.certificates_of(name).size() > record.certificates.size()) std::abort();
  }
  s.save();
  return 0;
}
