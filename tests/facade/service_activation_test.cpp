// The service core itself: registered for the user through its DllInstall, created by
// class id from the registry, and its statistics calls reaching stats.dat.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "facade/tessary_service.h"
#include "win32/com_activation.h"
#include "win32/registry.h"

namespace win32 {
namespace {

// The service's class id, as the UI knows it.
const CLSID service_clsid = {0x6c1f3a52, 0x9d04, 0x4e7b, {0x8a, 0x31, 0x5f, 0x2e, 0x90, 0xc4, 0x7b, 0x1d}};
const IID service_iid = {0x2b8e7d10, 0x43a9, 0x4c55, {0x9e, 0x6f, 0x11, 0xd2, 0x3a, 0x87, 0xc0, 0x5e}};

using install_function = HRESULT (*)(BOOL, const wchar_t*);

TEST(ServiceActivation, RegisteredForTheUserCreatedByClassIdAndCountsUsage) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("tsy-service-activation-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir / "data");
  tsy::set_registry_dir(dir / "registry");
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  ::setenv("TESSARY_MASTER_KEY_FILE", (dir / "master.key").c_str(), 1);

  void* core = ::dlopen(TSY_SERVICE_CORE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(core, nullptr) << ::dlerror();
  const auto install = reinterpret_cast<install_function>(::dlsym(core, "DllInstall"));
  ASSERT_NE(install, nullptr);
  ASSERT_EQ(install(1, L"user"), S_OK);
  {
    tsy::registry_hive user(tsy::registry_scope::per_user);
    const std::string key = "Software\\Classes\\CLSID\\" + guid_text(service_clsid);
    EXPECT_EQ(user.get(key), "TessaryService Class");
    EXPECT_EQ(user.get(key + "\\InprocServer32"), std::filesystem::canonical(TSY_SERVICE_CORE).string());
    EXPECT_EQ(user.get(key + "\\InprocServer32", "ThreadingModel"), "Apartment");
    EXPECT_EQ(user.get(key + "\\Version"), "1.0");
    EXPECT_TRUE(user.key_exists(key + "\\Programmable"));
    // No type library file exists to be named; the object describes itself.
    EXPECT_FALSE(user.key_exists(key + "\\TypeLib"));
    EXPECT_FALSE(user.key_exists("Software\\Classes\\TypeLib"));
  }

  tsycore::ITessaryService* service = nullptr;
  ASSERT_EQ(CoCreateInstance(service_clsid, nullptr, CLSCTX_INPROC_SERVER, service_iid,
                             reinterpret_cast<void**>(&service)),
            S_OK);
  ASSERT_NE(service, nullptr);
  UINT type_infos = 0;
  EXPECT_EQ(service->GetTypeInfoCount(&type_infos), S_OK);
  EXPECT_EQ(type_infos, 1u);
  LONG id = -1, address = 0;
  ASSERT_EQ(service->GetStatsBuffer(&id, &address), S_OK);
  EXPECT_EQ(id, 0);
  auto* values = reinterpret_cast<int64_t*>(static_cast<uintptr_t>(address));
  for (int i = 0; i < 32; ++i) values[i] = 0;
  values[0] = 7;  // TimesLaunched
  EXPECT_EQ(service->SubmitStats(id, 32), S_OK);
  EXPECT_EQ(service->SubmitStats(id, 32), S_FALSE);  // already submitted
  EXPECT_EQ(service->SubmitStats(99, 1), S_FALSE);   // never issued
  service->Release();

  // No statistics server answers here: the batch stays in stats.dat.
  std::ifstream stats(dir / "data" / "Veyla" / "stats.dat", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(stats)), std::istreambuf_iterator<char>());
  // The UI's 24 counters in the first 192 bytes, the core's 10 behind them.
  ASSERT_EQ(bytes.size(), 272u);
  EXPECT_EQ(static_cast<uint8_t>(bytes[0]), 7);
  EXPECT_EQ(bytes.substr(192), std::string(80, '\0'));

  ASSERT_EQ(install(0, L"user"), S_OK);
  tsycore::ITessaryService* again = nullptr;
  EXPECT_EQ(CoCreateInstance(service_clsid, nullptr, CLSCTX_INPROC_SERVER, service_iid, reinterpret_cast<void**>(&again)),
            REGDB_E_CLASSNOTREG);
  tsy::set_registry_dir({});
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace win32
