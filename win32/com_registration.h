// What an in-process COM server writes into the registry (win32/registry.h) when it
// registers, and takes out again when it unregisters: its class under
// CLSID\{clsid} and its type library under TypeLib\{libid}, with the interfaces the
// library describes under Interface\{iid}. All under the classes key of the hive that
// the scope names (per machine, or per user as "DllInstall ... user" asks).
//
//   CLSID\{clsid}                     @ = description          (removed and rewritten)
//     Programmable                                               (removed and rewritten)
//     InprocServer32                  @ = module path, ThreadingModel
//     TypeLib                         @ = {libid}
//     Version                         @ = version
//   TypeLib\{libid}\<version>         @ = library name
//     FLAGS                           @ = "0"
//     HELPDIR                         @ = the module's folder
//     <lcid>\win32                    @ = module path
//   Interface\{iid}                   @ = interface name
//     ProxyStubClsid32                @ = the automation marshaller
//     TypeLib                         @ = {libid}, Version = version
//
// A class without a type library (an empty libid) gets no TypeLib subkey, and a server
// whose library has an empty libid registers no library (win32/com_server.h). The key
// CLSID itself is never removed.
#pragma once

#include <string>
#include <vector>

#include "win32/registry.h"

namespace tsy {

struct class_registration {
  std::string clsid;  // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
  std::string description;
  std::string threading_model;
  std::string libid;
  std::string version;
};

struct type_library_registration {
  std::string libid;
  std::string name;
  std::string version;                                          // "1.0"
  std::string lcid;                                             // hexadecimal without prefix, "409"
  std::vector<std::pair<std::string, std::string>> interfaces;  // {iid}, name
};

// The automation marshaller's class, proxy and stub of dual and dispatch interfaces.
constexpr const char* automation_marshaller_clsid = "{00020424-0000-0000-C000-000000000046}";

// Each throws std::exception on a registry failure; what it wrote before stays.
void register_class(registry_scope scope, const class_registration& entry, const std::string& module_path);
void unregister_class(registry_scope scope, const class_registration& entry);
void register_type_library(registry_scope scope, const type_library_registration& library,
                           const std::string& module_path);
void unregister_type_library(registry_scope scope, const type_library_registration& library);

// The module (shared library) that holds `address`: its full path.
std::string module_path_of(const void* address);

}  // namespace tsy
