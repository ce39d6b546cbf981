// Creating an object by its class id, as CoCreateInstance does for an in-process
// server: the classes root of the registry (win32/registry.h) names the module under
// CLSID\{clsid}\InprocServer32; the module is loaded (and kept loaded, as COM keeps it
// until it is told it may unload), its exported DllGetClassObject gives the class
// factory, and the factory creates the object with the interface asked for.
//
// Results: S_OK; REGDB_E_CLASSNOTREG when the class is not registered;
// CO_E_DLLNOTFOUND when the module cannot be loaded; CO_E_ERRORINDLL when it has no
// DllGetClassObject; else what the module's factory answered.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "win32/com.h"

namespace win32 {

constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);
constexpr HRESULT CO_E_DLLNOTFOUND = static_cast<HRESULT>(0x8004015Cu);
constexpr HRESULT CO_E_ERRORINDLL = static_cast<HRESULT>(0x800401F9u);

// The exported entry point of an in-process server.
using DllGetClassObjectFunction = HRESULT (*)(REFCLSID clsid, REFIID iid, void** object);

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** object);
constexpr DWORD CLSCTX_INPROC_SERVER = 1;

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case, and back (any case).
std::string guid_text(const GUID& guid);
std::optional<GUID> parse_guid(std::string_view text);

}  // namespace win32
