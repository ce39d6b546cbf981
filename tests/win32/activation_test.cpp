// Registration through the exported entry points and creation by class id, against a
// real in-process server module loaded from its registered path.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fstream>
#include <random>
#include <unistd.h>

#include "win32/com_activation.h"
#include "win32/com_server.h"
#include "win32/registry.h"
#include "test_com_server.h"

namespace win32 {
namespace {

using install_function = HRESULT (*)(BOOL, const wchar_t*);
using plain_function = HRESULT (*)();

class ActivationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id plus a random number gives each run and each test its own directory, so
    // parallel or repeated runs never share hive files.
    dir_ = std::filesystem::temp_directory_path() /
           ("tsy-activation-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir_);
    // Registry hives are read from and written to this temporary directory, so registration during
    // the test stays inside it.
    tsy::set_registry_dir(dir_);
    // RTLD_NOW resolves every symbol at load time, so an incomplete module fails here with the
    // dlerror text instead of later inside a test.
    module_ = ::dlopen(TSY_TEST_COM_SERVER, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module_, nullptr) << ::dlerror();
  }
  void TearDown() override {
    tsy::set_registry_dir({});
    std::filesystem::remove_all(dir_);
  }
  // Looks up an exported entry point by name and casts the raw address to F, which must match the
  // export's real signature.
  template <typename F>
  F entry(const char* name) {
    return reinterpret_cast<F>(::dlsym(module_, name));
  }
  // Activation goes only through the registry: CoCreateInstance has to find the class id there
  // before it can reach the module.
  HRESULT create(ITestValue** object) {
    return CoCreateInstance(CLSID_TestObject, nullptr, CLSCTX_INPROC_SERVER, IID_ITestValue,
                            reinterpret_cast<void**>(object));
  }

  std::filesystem::path dir_;
  void* module_ = nullptr;
};

TEST_F(ActivationTest, UnregisteredClassIsNotCreated) {
  // A non-null garbage value shows that a failed creation writes null to the out pointer rather
  // than leaving it untouched.
  ITestValue* object = reinterpret_cast<ITestValue*>(0x1);
  EXPECT_EQ(create(&object), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(object, nullptr);
}

TEST_F(ActivationTest, RegisteredPerMachineThenCreatedByClassId) {
  ASSERT_EQ(entry<plain_function>("DllRegisterServer")(), S_OK);
  ITestValue* object = nullptr;
  ASSERT_EQ(create(&object), S_OK);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->Value(), 42);
  // While the created object lives, the module reports that it cannot be unloaded; releasing it
  // drops that hold.
  EXPECT_EQ(entry<plain_function>("DllCanUnloadNow")(), S_FALSE);  // an object lives
  object->Release();
  EXPECT_EQ(entry<plain_function>("DllCanUnloadNow")(), S_OK);

  // After unregistering, creation fails again and both the class key and the type library key are
  // gone from the per-machine hive.
  ASSERT_EQ(entry<plain_function>("DllUnregisterServer")(), S_OK);
  EXPECT_EQ(create(&object), REGDB_E_CLASSNOTREG);
  tsy::registry_hive machine(tsy::registry_scope::per_machine);
  EXPECT_FALSE(machine.key_exists("Software\\Classes\\CLSID\\" + guid_text(CLSID_TestObject)));
  EXPECT_FALSE(machine.key_exists("Software\\Classes\\TypeLib\\" + guid_text(LIBID_TestLib)));
}

TEST_F(ActivationTest, InstallForTheUserOnlyWritesTheUsersHive) {
  const auto install = entry<install_function>("DllInstall");
  // The command line is matched without regard to case, and a true first argument installs into
  // the per-user hive only.
  ASSERT_EQ(install(1, L"UsEr"), S_OK);
  {
    tsy::registry_hive user(tsy::registry_scope::per_user);
    tsy::registry_hive machine(tsy::registry_scope::per_machine);
    const std::string key = "Software\\Classes\\CLSID\\" + guid_text(CLSID_TestObject) + "\\InprocServer32";
    // The registered server path is the canonical form of the module path, which is why the
    // expectation canonicalizes it as well.
    EXPECT_EQ(user.get(key), std::filesystem::canonical(TSY_TEST_COM_SERVER).string());
    EXPECT_EQ(user.get(key, "ThreadingModel"), "Apartment");
    EXPECT_FALSE(machine.key_exists(key));
  }
  ITestValue* object = nullptr;
  ASSERT_EQ(create(&object), S_OK);
  EXPECT_EQ(object->Value(), 42);
  object->Release();
  // A false first argument with the same command line removes the per-user registration, so
  // creation fails again.
  ASSERT_EQ(install(0, L"user"), S_OK);
  EXPECT_EQ(create(&object), REGDB_E_CLASSNOTREG);
}

TEST_F(ActivationTest, FailedInstallIsRolledBack) {
  // A malformed per-machine hive: registering fails and nothing is left behind.
  {
    // The per-machine hive file is overwritten with text that is not in the registry format, so
    // loading it must fail.
    std::ofstream bad(tsy::registry_path(tsy::registry_scope::per_machine));
    bad << "not a registry\n";
  }
  // An empty command line makes the install reach the per-machine hive; its malformed file makes
  // registration fail with SELFREG_E_CLASS.
  EXPECT_EQ(entry<install_function>("DllInstall")(1, L""), SELFREG_E_CLASS);
  std::filesystem::remove(tsy::registry_path(tsy::registry_scope::per_machine));
  ITestValue* object = nullptr;
  EXPECT_EQ(create(&object), REGDB_E_CLASSNOTREG);
}

TEST_F(ActivationTest, ModuleThatCannotBeLoadedIsReported) {
  {
    tsy::registry_hive user(tsy::registry_scope::per_user);
    // Only the per-user hive holds this class, and its server path names a file that does not
    // exist in the test directory.
    user.set("Software\\Classes\\CLSID\\" + guid_text(CLSID_TestObject) + "\\InprocServer32", "",
             (dir_ / "missing.so").string());
    user.save();
  }
  ITestValue* object = nullptr;
  // Registration is found, but loading the named module fails, and that is reported as
  // CO_E_DLLNOTFOUND rather than as an unregistered class.
  EXPECT_EQ(create(&object), CO_E_DLLNOTFOUND);
}

TEST(GuidText, RoundTripsAndRefusesMalformedText) {
  // guid_text writes upper-case hex inside braces, while parse_guid also accepts lower case.
  EXPECT_EQ(guid_text(CLSID_TestObject), "{0B6B7D2E-2F4C-4E55-9A53-6E1F0C5D7A11}");
  EXPECT_EQ(parse_guid("{0b6b7d2e-2f4c-4e55-9a53-6e1f0c5d7a11}"), CLSID_TestObject);
  // Refused forms: empty text, a last group one digit short, missing braces, a wrong separator,
  // and a non-hex digit.
  for (const char* bad : {"", "{0B6B7D2E-2F4C-4E55-9A53-6E1F0C5D7A1}", "0B6B7D2E-2F4C-4E55-9A53-6E1F0C5D7A11",
                          "{0B6B7D2E+2F4C-4E55-9A53-6E1F0C5D7A11}", "{0B6B7D2E-2F4C-4E55-9A53-6E1F0C5D7A1G}"})
    EXPECT_FALSE(parse_guid(bad)) << bad;
}

}  // namespace
}  // namespace win32
