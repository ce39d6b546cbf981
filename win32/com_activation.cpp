/*
 * Turns a class id into the registry key CLSID\{clsid}\InprocServer32, reads the module path
 * stored there, loads that module with dlopen, and asks its exported DllGetClassObject for an
 * IClassFactory that then creates the requested object. guid_text gives the braced text used in
 * the key and parse_guid reads it back. Each step that fails returns its own HRESULT instead of
 * going on.
 */
#include "win32/com_activation.h"

#include <dlfcn.h>

#include <cstdio>

#include "win32/registry.h"

namespace win32 {

std::string guid_text(const GUID& guid) {
  // The 38 characters of braces, hex digits and dashes plus the terminator fit in 40.
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1, guid.Data2,
                guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                guid.Data4[6], guid.Data4[7]);
  return text;
}

std::optional<GUID> parse_guid(std::string_view text) {
  // {8-4-4-4-12}
  constexpr size_t length = 38;
  if (text.size() != length || text.front() != '{' || text.back() != '}') return std::nullopt;
  uint8_t bytes[16];
  size_t count = 0;
  // Walks the 36 characters between the braces: positions 9, 14, 19 and 24 must be dashes and
  // every other pair of hex digits becomes one byte, so "{01234567-89AB-CDEF-0123-456789ABCDEF}"
  // yields 16 bytes in text order.
  for (size_t i = 1; i + 1 < length;) {
    if (i == 9 || i == 14 || i == 19 || i == 24) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    int value = 0;
    for (int half = 0; half < 2; ++half, ++i) {
      const char c = text[i];
      int digit;
      if (c >= '0' && c <= '9')
        digit = c - '0';
      else if (c >= 'a' && c <= 'f')
        digit = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        digit = c - 'A' + 10;
      else
        return std::nullopt;
      value = value * 16 + digit;
    }
    if (count == sizeof bytes) return std::nullopt;
    bytes[count++] = static_cast<uint8_t>(value);
  }
  if (count != sizeof bytes) return std::nullopt;
  GUID guid{};
  // The bytes are read in text order, high byte first: the example gives Data1 0x01234567, Data2
  // 0x89AB and Data3 0xCDEF, and Data4 takes the last eight bytes as they stand.
  guid.Data1 = static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
               static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
  guid.Data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
  guid.Data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
  for (int i = 0; i < 8; ++i) guid.Data4[i] = bytes[8 + i];
  return guid;
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  // Only in-process activation is served; a context without that bit is reported as an
  // unregistered class.
  if (!(context & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
  std::optional<std::string> module;
  // A registry failure while reading counts as the class not being registered.
  try {
    module = tsy::read_classes_value("CLSID\\" + guid_text(clsid) + "\\InprocServer32");
  } catch (const std::exception&) {
    return REGDB_E_CLASSNOTREG;
  }
  if (!module || module->empty()) return REGDB_E_CLASSNOTREG;
  // Loaded once and never unloaded: objects and factories point into it.
  void* handle = ::dlopen(module->c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return CO_E_DLLNOTFOUND;
  const auto get_class_object = reinterpret_cast<DllGetClassObjectFunction>(::dlsym(handle, "DllGetClassObject"));
  if (!get_class_object) return CO_E_ERRORINDLL;
  IClassFactory* factory = nullptr;
  HRESULT hr = get_class_object(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return hr;
  if (!factory) return E_FAIL;
  hr = factory->CreateInstance(outer, iid, object);
  // The factory is needed only to create the object; its reference is dropped once CreateInstance
  // has answered, whether it succeeded or not.
  factory->Release();
  return hr;
}

}  // namespace win32
