/*
 * Writes and removes the registry keys of an in-process COM class and its type library, each
 * placed below the classes key by classes(). Every function opens the hive for the given scope and
 * deletes the tree it is about to rewrite, so no stale subkeys or values survive. It then applies
 * its changes and ends with save. module_path_of supplies the path that the register functions
 * store.
 */
#include "win32/com_registration.h"

#include <dlfcn.h>

#include <filesystem>

namespace tsy {
namespace {

std::string classes(const std::string& key) { return std::string(classes_key) + "\\" + key; }

}  // namespace

void register_class(registry_scope scope, const class_registration& entry, const std::string& module_path) {
  registry_hive hive(scope);
  const std::string key = classes("CLSID\\" + entry.clsid);
  hive.delete_tree(key);
  hive.set(key, "", entry.description);
  hive.create_key(key + "\\Programmable");
  hive.set(key + "\\InprocServer32", "", module_path);
  hive.set(key + "\\InprocServer32", "ThreadingModel", entry.threading_model);
  if (!entry.libid.empty()) hive.set(key + "\\TypeLib", "", entry.libid);
  hive.set(key + "\\Version", "", entry.version);
  hive.save();
}

void unregister_class(registry_scope scope, const class_registration& entry) {
  registry_hive hive(scope);
  hive.delete_tree(classes("CLSID\\" + entry.clsid));
  hive.save();
}

void register_type_library(registry_scope scope, const type_library_registration& library,
                           const std::string& module_path) {
  registry_hive hive(scope);
  const std::string key = classes("TypeLib\\" + library.libid + "\\" + library.version);
  hive.delete_tree(key);
  hive.set(key, "", library.name);
  hive.set(key + "\\FLAGS", "", "0");
  // HELPDIR is the module's folder: a module at a/b/server.so gives a/b.
  hive.set(key + "\\HELPDIR", "", std::filesystem::path(module_path).parent_path().string());
  hive.set(key + "\\" + library.lcid + "\\win32", "", module_path);
  // Each interface key is rebuilt the same way, pointing at the automation marshaller for proxies
  // and back at this library and version.
  for (const auto& [iid, name] : library.interfaces) {
    const std::string interface_key = classes("Interface\\" + iid);
    hive.delete_tree(interface_key);
    hive.set(interface_key, "", name);
    hive.set(interface_key + "\\ProxyStubClsid32", "", automation_marshaller_clsid);
    hive.set(interface_key + "\\TypeLib", "", library.libid);
    hive.set(interface_key + "\\TypeLib", "Version", library.version);
  }
  hive.save();
}

void unregister_type_library(registry_scope scope, const type_library_registration& library) {
  registry_hive hive(scope);
  const std::string library_key = classes("TypeLib\\" + library.libid);
  // Only this version's key is removed; other versions of the same library stay.
  hive.delete_tree(library_key + "\\" + library.version);
  // The library's own key goes once no version is left under it.
  if (hive.key_exists(library_key) && hive.subkeys(library_key).empty()) hive.delete_tree(library_key);
  for (const auto& interface : library.interfaces) hive.delete_tree(classes("Interface\\" + interface.first));
  hive.save();
}

std::string module_path_of(const void* address) {
  Dl_info info{};
  // dladdr finds the loaded object that holds the address; an address in none of them gives an
  // empty path.
  if (::dladdr(address, &info) == 0 || !info.dli_fname) return {};
  std::error_code ec;
  const auto path = std::filesystem::canonical(info.dli_fname, ec);
  // canonical gives an absolute path with symlinks resolved; when it cannot, the name the loader
  // reported is returned as it is.
  return ec ? std::string(info.dli_fname) : path.string();
}

}  // namespace tsy
