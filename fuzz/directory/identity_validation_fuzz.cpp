// Identity texts as users type them; a valid identity must stay valid and unchanged
// when validated again.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "directory/validation.h"
#include "platform/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    tsy::set_log_sink([](std::string_view) {});
    return true;
  }();
  (void)quiet;
  std::string identity(reinterpret_cast<const char*>(data), size);
  if (libcommunicator::validate_identity(identity)) {
    std::string again = identity;
    if (!libcommunicator::validate_identity(again) || again != identity) std::abort();
  }
  return 0;
}
