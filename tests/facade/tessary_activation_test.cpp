// The tessary program makes its service object by class id through the user's registry,
// registering the core it runs with when the registry names none, or another.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>

#include "facade/tessary_service.h"
#include "win32/com_activation.h"
#include "win32/registry.h"

namespace {

struct registry_case {
  const char* name;
  const char* registered_module;  // nullptr: nothing registered before the program runs
};

class TessaryActivation : public testing::TestWithParam<registry_case> {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("tsy-tessary-activation-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir_);
    tsy::set_registry_dir(dir_ / "registry");  // inherited by the program through the environment
    ::setenv("TESSARY_MASTER_KEY_FILE", (dir_ / "master.key").c_str(), 1);
  }
  void TearDown() override {
    tsy::set_registry_dir({});
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
};

std::string server_key() { return "Software\\Classes\\CLSID\\" + win32::guid_text(tsycore::CLSID_TessaryService) + "\\InprocServer32"; }

TEST_P(TessaryActivation, RegistersItsOwnCoreAndRuns) {
  if (const char* module = GetParam().registered_module) {
    tsy::registry_hive user(tsy::registry_scope::per_user);
    user.set(server_key(), {}, module);
    user.save();
  }
  const std::string command = std::string(TSY_TESSARY_PROGRAM) + " --data-dir " + (dir_ / "data").string() +
                              " init dora > " + (dir_ / "out").string() + " 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  tsy::registry_hive user(tsy::registry_scope::per_user);
  EXPECT_EQ(user.get(server_key()), std::filesystem::canonical(TSY_SERVICE_CORE).string());
}

INSTANTIATE_TEST_SUITE_P(Registry, TessaryActivation,
                         testing::Values(registry_case{"Empty", nullptr},
                                         registry_case{"MissingModule", "/nonexistent/libTSYServiceCore.so"},
                                         registry_case{"AnotherCore", TSY_OTHER_MODULE}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
