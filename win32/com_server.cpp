/*
 * Implements the register, unregister and install entry points over the functions of
 * com_registration, turning their exceptions into SELFREG HRESULTs. register_server writes the
 * class and then, when the library has a libid, the type library. The thread's locale is set to
 * the system default while it runs. install_server picks the registry scope from the command line
 * and then either registers or unregisters.
 */
#include "win32/com_server.h"

#include <locale.h>

#include <cwctype>

namespace win32 {
namespace {

// The thread's locale set to the system default until destruction.
class system_default_locale {
 public:
  system_default_locale() {
    // An empty name takes the locale from the environment, with "C" as the fallback; if both fail,
    // the thread's locale is left alone.
    system_ = ::newlocale(LC_ALL_MASK, "", static_cast<locale_t>(0));
    if (!system_) system_ = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    if (system_) previous_ = ::uselocale(system_);
  }
  ~system_default_locale() {
    // Puts back the locale that was current before, then frees the one made here.
    if (previous_) ::uselocale(previous_);
    if (system_) ::freelocale(system_);
  }
  system_default_locale(const system_default_locale&) = delete;
  system_default_locale& operator=(const system_default_locale&) = delete;

 private:
  locale_t system_ = static_cast<locale_t>(0);
  locale_t previous_ = static_cast<locale_t>(0);
};

bool asks_per_user(const wchar_t* command_line) {
  if (!command_line) return false;
  const wchar_t* expected = L"user";
  // Compares case-insensitively one character at a time and stops at the first difference, which
  // includes the command line ending early: L"User" matches, L"us" and L"users" do not.
  for (; *expected; ++expected, ++command_line)
    if (std::towlower(static_cast<wint_t>(*command_line)) != static_cast<wint_t>(*expected)) return false;
  return *command_line == L'\0';
}

}  // namespace

HRESULT register_server(const com_server_description& server, tsy::registry_scope scope,
                        const std::string& module_path) {
  system_default_locale locale;
  try {
    tsy::register_class(scope, server.server_class, module_path);
  } catch (const std::exception&) {
    // A failed class registration stops before the type library is tried.
    return SELFREG_E_CLASS;
  }
  if (server.library.libid.empty()) return S_OK;
  try {
    tsy::register_type_library(scope, server.library, module_path);
  } catch (const std::exception&) {
    return SELFREG_E_TYPELIB;
  }
  return S_OK;
}

HRESULT unregister_server(const com_server_description& server, tsy::registry_scope scope) {
  HRESULT result = S_OK;
  try {
    tsy::unregister_class(scope, server.server_class);
  } catch (const std::exception&) {
    // Unregistering goes on after a failure so the library is still removed; when both fail, the
    // class error is the one returned.
    result = SELFREG_E_CLASS;
  }
  if (server.library.libid.empty()) return result;
  try {
    tsy::unregister_type_library(scope, server.library);
  } catch (const std::exception&) {
    if (result == S_OK) result = SELFREG_E_TYPELIB;
  }
  return result;
}

HRESULT install_server(const com_server_description& server, BOOL install, const wchar_t* command_line,
                       const std::string& module_path) {
  const auto scope = asks_per_user(command_line) ? tsy::registry_scope::per_user : tsy::registry_scope::per_machine;
  if (!install) return unregister_server(server, scope);
  const HRESULT result = register_server(server, scope, module_path);
  // A failed install is rolled back; the result of that cleanup is ignored and the registration
  // failure is returned.
  if (FAILED(result)) unregister_server(server, scope);
  return result;
}

}  // namespace win32
