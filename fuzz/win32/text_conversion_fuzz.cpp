// The text of a received message, as a peer chose its bytes, through the narrow-to-wide
// conversion and back: never a crash, the result always encodes, and well-formed input
// comes back unchanged.
#include "win32/com.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::wstring wide = win32::narrow_to_wide(input);
  const std::string narrow = win32::wide_to_narrow(wide);
  // What came out is well-formed: converting it again changes nothing.
  if (win32::wide_to_narrow(win32::narrow_to_wide(narrow)) != narrow) std::abort();
  // No replacement was needed, so the input was well-formed and must survive unchanged.
  if (wide.find(wchar_t(0xFFFD)) == std::wstring::npos && narrow != input) std::abort();
  win32::bstr_ptr text(win32::narrow_to_bstr(input));
  if (!text || win32::bstr_to_narrow(text.get()) != narrow) std::abort();
  return 0;
}
