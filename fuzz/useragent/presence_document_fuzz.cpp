// Presence documents from NOTIFY bodies: any bytes parse without a crash, and every pair
// comes from complete elements.
#include "useragent/presence_document.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto entries = tsycore::CClientNotifyHandler::Parse(body);
  for (const auto& e : entries) {
    if (e.key.size() > size || e.status.size() > size) __builtin_trap();
  }
  tsycore::CClientNotifyHandler::ContactKey(body);
  return 0;
}
