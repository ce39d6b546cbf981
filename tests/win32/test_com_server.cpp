// A small in-process COM server for the activation tests: one class whose object
// answers ITestValue::Value with 42, self-registering through the platform layer.
#include "win32/com.h"
#include "win32/com_server.h"
#include "test_com_server.h"

namespace {

using namespace win32;

class test_object final : public counted_object<test_object, ITestValue> {
 public:
  // The object is handed out through QueryInterface's reference; the Release then drops the
  // reference taken at construction, so a failed query frees the object.
  static HRESULT create_instance(REFIID riid, void** object) {
    auto* made = new test_object;
    const HRESULT hr = made->QueryInterface(riid, object);
    made->Release();
    return hr;
  }

  LONG Value() override { return 42; }

 private:
  friend counted_object;
  // The module lock lives exactly as long as an object, so DllCanUnloadNow answers S_FALSE while
  // any object exists.
  test_object() : counted_object(IID_ITestValue) { module_lock(); }
  ~test_object() { module_unlock(); }
};

class_factory<test_object> factory;

const com_server_description description{
    {guid_text(CLSID_TestObject), "TestObject Class", "Apartment", guid_text(LIBID_TestLib), "1.0"},
    {guid_text(LIBID_TestLib), "TestLib", "1.0", "409", {{guid_text(IID_ITestValue), "ITestValue"}}},
};

// Uses the address of a function in this module to find the file the module was loaded from, which
// registration records.
std::string own_path() { return tsy::module_path_of(reinterpret_cast<const void*>(&own_path)); }

}  // namespace

extern "C" {

__attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (!(clsid == CLSID_TestObject)) return CLASS_E_CLASSNOTAVAILABLE;
  return factory.QueryInterface(iid, object);
}

__attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
  return module_lock_count() == 0 ? S_OK : S_FALSE;
}

__attribute__((visibility("default"))) HRESULT DllRegisterServer() {
  return register_server(description, tsy::registry_scope::per_machine, own_path());
}

__attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
  return unregister_server(description, tsy::registry_scope::per_machine);
}

__attribute__((visibility("default"))) HRESULT DllInstall(BOOL install, const wchar_t* command_line) {
  return install_server(description, install, command_line, own_path());
}

}
