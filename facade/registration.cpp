// The registration entry points of the service core: what TSYServiceCore writes into
// the registry for its one class, per machine or, with "DllInstall ... user", per user.
//
// No type library is registered: there is no library file for a TypeLib entry to name,
// nor a loader that would read one. The object describes ITessaryService itself
// (IDispatch::GetTypeInfo, made from its dispatch table), and a client binds to the
// identities in tessary_service.h.
#include "facade/tessary_service.h"
#include "win32/com_activation.h"
#include "win32/com_server.h"

namespace tsycore {
namespace {

const com_server_description& description() {
  static const com_server_description d{
      {guid_text(CLSID_TessaryService), "TessaryService Class", "Apartment", "", "1.0"},
      {},
  };
  return d;
}

std::string module_path() { return tsy::module_path_of(reinterpret_cast<const void*>(&module_path)); }

}  // namespace
}  // namespace tsycore

extern "C" win32::HRESULT DllRegisterServer() {
  return win32::register_server(tsycore::description(), tsy::registry_scope::per_machine, tsycore::module_path());
}

extern "C" win32::HRESULT DllUnregisterServer() {
  return win32::unregister_server(tsycore::description(), tsy::registry_scope::per_machine);
}

extern "C" win32::HRESULT DllInstall(win32::BOOL install, const wchar_t* command_line) {
  return win32::install_server(tsycore::description(), install, command_line, tsycore::module_path());
}
