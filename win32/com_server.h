// The self-registration entry points of an in-process server, as the ATL module
// carries them: each server describes its class and type library once and forwards
// its exported DllRegisterServer, DllUnregisterServer and DllInstall here.
//
// - register: with the thread's locale set to the system default for the duration,
//   run the module script (nothing of ours), register the class, then the type library.
// - unregister: the reverse, in reverse order: the class, the type library, then the
//   module script in unregister mode.
// - install(install, command line): "user" (any case) switches to per-user
//   registration first; installing registers and, when that fails, unregisters again
//   and returns the failure; uninstalling unregisters.
// A library with an empty libid is none: nothing is registered or unregistered for it.
// Failures are returned as HRESULTs (SELFREG_E_CLASS, SELFREG_E_TYPELIB).
#pragma once

#include <string>

#include "win32/com.h"
#include "win32/com_registration.h"

namespace win32 {

constexpr HRESULT SELFREG_E_TYPELIB = static_cast<HRESULT>(0x80040200u);
constexpr HRESULT SELFREG_E_CLASS = static_cast<HRESULT>(0x80040201u);

struct com_server_description {
  tsy::class_registration server_class;
  tsy::type_library_registration library;
};

HRESULT register_server(const com_server_description& server, tsy::registry_scope scope,
                        const std::string& module_path);
HRESULT unregister_server(const com_server_description& server, tsy::registry_scope scope);
HRESULT install_server(const com_server_description& server, BOOL install, const wchar_t* command_line,
                       const std::string& module_path);

}  // namespace win32
