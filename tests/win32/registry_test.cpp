// The file-backed registry and what a COM server writes into it.
#include <gtest/gtest.h>

#include <random>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>

#include "win32/com_registration.h"
#include "win32/com_server.h"
#include "win32/registry.h"

namespace tsy {
namespace {

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("tsy-registry-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir_);
    set_registry_dir(dir_);
  }
  void TearDown() override {
    set_registry_dir({});
    std::filesystem::remove_all(dir_);
  }
  // Reads the whole hive file of the given scope into one string.
  std::string file_text(registry_scope scope) {
    std::ifstream in(registry_path(scope));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::filesystem::path dir_;
};

TEST_F(RegistryTest, ValuesSurviveASaveAndKeysIgnoreCase) {
  {
    registry_hive hive(registry_scope::per_user);
    // Quotes, backslashes and a newline in values must come back unchanged after save and reload,
    // so writing and reading escape them the same way.
    hive.set("Software\\Classes\\CLSID\\{ABC}", "", "Default \"quoted\" \\ value");
    hive.set("Software\\Classes\\CLSID\\{ABC}\\InprocServer32", "ThreadingModel", "Apartment");
    hive.set("Software\\Classes\\CLSID\\{ABC}", "Multi", "line one\nline two");
    hive.save();
  }
  registry_hive hive(registry_scope::per_user);
  // Key paths and value names are compared without regard to case.
  EXPECT_EQ(hive.get("software\\classes\\clsid\\{abc}"), "Default \"quoted\" \\ value");
  EXPECT_EQ(hive.get("SOFTWARE\\Classes\\CLSID\\{ABC}\\inprocserver32", "threadingmodel"), "Apartment");
  EXPECT_EQ(hive.get("Software\\Classes\\CLSID\\{ABC}", "Multi"), "line one\nline two");
  // Setting a value on a deep key creates every key above it as well.
  EXPECT_TRUE(hive.key_exists("Software\\Classes"));  // the keys above exist too
  // subkeys lists only the direct children of the key.
  EXPECT_EQ(hive.subkeys("Software\\Classes\\CLSID"), std::vector<std::string>{"{ABC}"});
  EXPECT_FALSE(hive.get("Software\\Classes\\CLSID\\{ABC}", "Missing"));
  // Per machine is a hive of its own.
  registry_hive machine(registry_scope::per_machine);
  EXPECT_FALSE(machine.key_exists("Software\\Classes\\CLSID\\{ABC}"));
}

TEST_F(RegistryTest, DeleteTreeRemovesTheKeyAndWhatIsBelowOnly) {
  registry_hive hive(registry_scope::per_user);
  hive.set("A\\B", "", "1");
  hive.set("A\\B\\C", "", "2");
  hive.set("A\\BC", "", "3");
  // Deleting is case-insensitive and covers the key with all of its descendants, but not the
  // sibling A\BC whose name merely begins the same way.
  EXPECT_TRUE(hive.delete_tree("a\\b"));
  EXPECT_FALSE(hive.key_exists("A\\B\\C"));
  EXPECT_FALSE(hive.key_exists("A\\B"));
  EXPECT_EQ(hive.get("A\\BC"), "3");
  // The key is already gone, so a second delete reports false.
  EXPECT_FALSE(hive.delete_tree("A\\B"));
}

TEST_F(RegistryTest, TextFormIsReadBack) {
  registry_hive hive(registry_scope::per_user);
  // The second argument is the source name used in error messages. The text has a header line,
  // [key] sections, @= for the default value, quoted names with backslash escapes, and lines
  // starting with ; as comments.
  hive.parse("Tessary registry 1\n\n[Software\\Classes\\X]\n@=\"d\"\n\"N\"=\"v \\\"q\\\"\"\n; comment\n", "t");
  EXPECT_EQ(hive.get("Software\\Classes\\X"), "d");
  EXPECT_EQ(hive.get("Software\\Classes\\X", "n"), "v \"q\"");
  // Writing back puts out every ancestor key as its own section with a blank line between
  // sections, keeps the value name's case as it was parsed ("N"), and drops the comment.
  EXPECT_EQ(hive.text(),
            "Tessary registry 1\n\n[Software]\n\n[Software\\Classes]\n\n[Software\\Classes\\X]\n@=\"d\"\n\"N\"=\"v "
            "\\\"q\\\"\"\n");
}

TEST_F(RegistryTest, MalformedFilesAreRefusedWithFileAndLine) {
  // Errors read "source:line: reason". In the key case the C++ escapes leave [A\\B] in the text,
  // an empty name part between two separators.
  const std::pair<const char*, const char*> cases[] = {
      {"something else\n", "t:1: not a registry file"},
      {"Tessary registry 1\n@=\"x\"\n", "t:2: value outside a key"},
      {"Tessary registry 1\n[A]\n\"n\"=\"unterminated\n", "t:3: bad value"},
      {"Tessary registry 1\n[A]\n\"n\" \"v\"\n", "t:3: expected ="},
      {"Tessary registry 1\n[A\\\\B]\n", "t:2: bad key name"},
      {"Tessary registry 1\n[A]\n\"n\"=\"bad \\q escape\"\n", "t:3: bad value"},
      {"Tessary registry 1\n[A]\n\"\"=\"x\"\n", "t:3: bad value name"},
  };
  for (const auto& [text, reason] : cases) {
    registry_hive hive(registry_scope::per_user);
    hive.set("Kept", "", "1");
    try {
      hive.parse(text, "t");
      ADD_FAILURE() << "accepted: " << text;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), reason);
    }
    // The value set before parsing survives every refused text, so a parse either applies
    // completely or changes nothing.
    EXPECT_EQ(hive.get("Kept"), "1");  // a refused text changes nothing
  }
}

TEST_F(RegistryTest, AHiveIsLockedWhileItExists) {
  std::promise<void> second_done;
  std::future<void> done = second_done.get_future();
  std::thread other;
  {
    registry_hive hive(registry_scope::per_user);
    hive.set("K", "", "first");
    // The second hive is constructed on another thread and must wait for the first hive's lock
    // before it reads K.
    other = std::thread([&] {
      registry_hive late(registry_scope::per_user);
      late.set("K", "", late.get("K").value_or("") + "+second");
      late.save();
      second_done.set_value();
    });
    // 100 ms without the second thread finishing shows that it is blocked while the first hive is
    // alive.
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    // Saving and then leaving the scope releases the lock; the other thread then reads "first" and
    // appends "+second".
    hive.save();
  }
  other.join();
  registry_hive hive(registry_scope::per_user);
  EXPECT_EQ(hive.get("K"), "first+second");
}

// Fields in order: class id, display name, threading model, type library id and version, as the
// registration checks below read them back.
const class_registration test_class{"{0B6B7D2E-2F4C-4E55-9A53-6E1F0C5D7A11}", "Test Class", "Apartment",
                                    "{5E3F1C22-8D1B-4F6A-A2C4-1F9E7D3B0C44}", "1.0"};
// Library id, name, version, the locale subkey name, and the interfaces that are registered with
// it as pairs of id and name.
const type_library_registration test_library{"{5E3F1C22-8D1B-4F6A-A2C4-1F9E7D3B0C44}",
                                             "TestLib",
                                             "1.0",
                                             "409",
                                             {{"{7A0D2B33-1C4E-4B8F-9D61-2E5A8F0C1B55}", "ITest"}}};

TEST_F(RegistryTest, ClassRegistrationRoundTrip) {
  for (const auto scope : {registry_scope::per_user, registry_scope::per_machine}) {
    {
      registry_hive hive(scope);
      // A stale subkey under the class and an unrelated class are written first, to show that
      // registering replaces only this class's key.
      hive.set("Software\\Classes\\CLSID\\" + test_class.clsid + "\\Stale", "", "old");
      hive.set("Software\\Classes\\CLSID\\{OTHER}", "", "another class");
      hive.save();
    }
    register_class(scope, test_class, "/opt/test/libtest.so");
    register_type_library(scope, test_library, "/opt/test/libtest.so");
    {
      registry_hive hive(scope);
      const std::string key = "Software\\Classes\\CLSID\\" + test_class.clsid;
      EXPECT_EQ(hive.get(key), "Test Class");
      EXPECT_FALSE(hive.key_exists(key + "\\Stale"));  // removed and rewritten
      EXPECT_TRUE(hive.key_exists(key + "\\Programmable"));
      EXPECT_EQ(hive.get(key + "\\InprocServer32"), "/opt/test/libtest.so");
      EXPECT_EQ(hive.get(key + "\\InprocServer32", "ThreadingModel"), "Apartment");
      EXPECT_EQ(hive.get(key + "\\TypeLib"), test_class.libid);
      EXPECT_EQ(hive.get(key + "\\Version"), "1.0");
      const std::string lib = "Software\\Classes\\TypeLib\\" + test_library.libid + "\\1.0";
      EXPECT_EQ(hive.get(lib), "TestLib");
      EXPECT_EQ(hive.get(lib + "\\409\\win32"), "/opt/test/libtest.so");
      // HELPDIR is the directory part of the module path: /opt/test from /opt/test/libtest.so.
      EXPECT_EQ(hive.get(lib + "\\HELPDIR"), "/opt/test");
      const std::string iface = "Software\\Classes\\Interface\\{7A0D2B33-1C4E-4B8F-9D61-2E5A8F0C1B55}";
      EXPECT_EQ(hive.get(iface), "ITest");
      // Each interface of the library is tied to the automation marshaller and to the library's
      // version.
      EXPECT_EQ(hive.get(iface + "\\ProxyStubClsid32"), automation_marshaller_clsid);
      EXPECT_EQ(hive.get(iface + "\\TypeLib", "Version"), "1.0");
    }
    unregister_class(scope, test_class);
    unregister_type_library(scope, test_library);
    registry_hive hive(scope);
    EXPECT_FALSE(hive.key_exists("Software\\Classes\\CLSID\\" + test_class.clsid));
    EXPECT_FALSE(hive.key_exists("Software\\Classes\\TypeLib\\" + test_library.libid));
    EXPECT_FALSE(hive.key_exists("Software\\Classes\\Interface\\{7A0D2B33-1C4E-4B8F-9D61-2E5A8F0C1B55}"));
    // Unregistering removes only this class's, library's and interface's keys; the shared CLSID
    // parent and other classes stay.
    EXPECT_TRUE(hive.key_exists("Software\\Classes\\CLSID"));  // kept
    EXPECT_EQ(hive.get("Software\\Classes\\CLSID\\{OTHER}"), "another class");
  }
}

TEST_F(RegistryTest, ClassesRootPrefersTheUsersHive) {
  register_class(registry_scope::per_machine, test_class, "/machine/lib.so");
  // The key is relative to the classes root, with no Software\Classes prefix; read_classes_value
  // combines both hives.
  const std::string key = "CLSID\\" + test_class.clsid + "\\InprocServer32";
  EXPECT_EQ(read_classes_value(key), "/machine/lib.so");
  register_class(registry_scope::per_user, test_class, "/user/lib.so");
  // When both hives hold the value, the per-user entry wins; once it is removed, the per-machine
  // entry shows through again.
  EXPECT_EQ(read_classes_value(key), "/user/lib.so");
  unregister_class(registry_scope::per_user, test_class);
  EXPECT_EQ(read_classes_value(key), "/machine/lib.so");
  unregister_class(registry_scope::per_machine, test_class);
  // With neither hive holding the key, the result is empty.
  EXPECT_FALSE(read_classes_value(key));
}

TEST_F(RegistryTest, AServerWithoutATypeLibraryNamesNone) {
  class_registration plain = test_class;
  plain.libid.clear();
  // An empty library id together with an empty type library list: the class is registered without
  // any type library.
  const win32::com_server_description server{plain, {}};
  ASSERT_EQ(win32::register_server(server, registry_scope::per_user, "/opt/test/libtest.so"), win32::S_OK);
  {
    registry_hive hive(registry_scope::per_user);
    const std::string key = "Software\\Classes\\CLSID\\" + plain.clsid;
    EXPECT_EQ(hive.get(key + "\\InprocServer32"), "/opt/test/libtest.so");
    EXPECT_EQ(hive.get(key + "\\Version"), "1.0");
    // No TypeLib subkey is written for the class, and no TypeLib or Interface keys are created at
    // all, although Version is still written.
    EXPECT_FALSE(hive.key_exists(key + "\\TypeLib"));
    EXPECT_FALSE(hive.key_exists("Software\\Classes\\TypeLib"));
    EXPECT_FALSE(hive.key_exists("Software\\Classes\\Interface"));
  }
  ASSERT_EQ(win32::unregister_server(server, registry_scope::per_user), win32::S_OK);
  registry_hive hive(registry_scope::per_user);
  EXPECT_FALSE(hive.key_exists("Software\\Classes\\CLSID\\" + plain.clsid));
}

}  // namespace
}  // namespace tsy
