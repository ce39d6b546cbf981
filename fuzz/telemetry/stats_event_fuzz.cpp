// The statistics endpoint's event parser: any body is parsed or refused, never more.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "stats_event.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto event = tsy::stats::parse_event(std::string_view(reinterpret_cast<const char*>(data), size));
  if (event && event->name.empty()) std::abort();
  return 0;
}
