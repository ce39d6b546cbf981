/*
 * Creates the service object through COM activation by class id, first making sure the registry's
 * in-process server entry for that class names the core module this program was linked with, and
 * registering that core for the current user through its DllInstall export when it does not. After
 * creation the object's code is traced back to its module, and a mismatch releases the object and
 * tries once more.
 */
#include "tools/tessary/service_object.h"

#include <cstdio>

#include "win32/com_activation.h"
#include "win32/com_registration.h"
#include "win32/registry.h"

extern "C" win32::HRESULT DllInstall(win32::BOOL install, const wchar_t* command_line);

namespace tessary_tool {
namespace {

using namespace win32;

const std::string& own_core() {
  // Computed once: the file path of the module holding DllInstall, which is the core linked into
  // this program.
  static const std::string path = tsy::module_path_of(reinterpret_cast<const void*>(&DllInstall));
  return path;
}

std::string server_key() { return "CLSID\\" + guid_text(tsycore::CLSID_TessaryService) + "\\InprocServer32"; }

bool registered_core_is_ours() {
  try {
    // A thrown read error counts as not ours, so the caller registers.
    return tsy::read_classes_value(server_key()) == own_core();
  } catch (const std::exception&) {
    return false;
  }
}

// Whether the object's code lives in the core this program was built with.
bool from_own_core(tsycore::ITessaryService* service) {
  // The first pointer-sized word of a COM interface is its vtable pointer, so its module is where
  // the object's methods live.
  return tsy::module_path_of(*reinterpret_cast<const void* const*>(service)) == own_core();
}

}  // namespace

tsycore::ITessaryService* create_service_object(std::string& reason) {
  // A second try covers another program registering its own core in between.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!registered_core_is_ours() && FAILED(DllInstall(TRUE, L"user"))) {
      reason = "cannot register the service core for this user";
      return nullptr;
    }
    tsycore::ITessaryService* service = nullptr;
    const HRESULT hr = CoCreateInstance(tsycore::CLSID_TessaryService, nullptr, CLSCTX_INPROC_SERVER,
                                        tsycore::IID_ITessaryService, reinterpret_cast<void**>(&service));
    if (FAILED(hr) || !service) {
      char code[16];
      std::snprintf(code, sizeof code, "%08x", static_cast<unsigned>(hr));
      reason = std::string("cannot create the service object (0x") + code + ")";
      return nullptr;
    }
    if (from_own_core(service)) return service;
    service->Release();
  }
  reason = "the registry names another service core";
  return nullptr;
}

}  // namespace tessary_tool
