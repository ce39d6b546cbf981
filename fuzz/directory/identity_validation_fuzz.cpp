// Identity texts as users type them; a canonical identity must stay valid when
// validated again (not always unchanged: a second trunk zero goes on the second pass).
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
    if (!libcommunicator::validate_identity(again)) std::abort();
  }
  return 0;
}
