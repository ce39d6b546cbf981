// tessary-settings as a user runs it: a real process over real data folders.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "storage/keys.h"
#include "storage/settings_file.h"
#include "storage_fixture.h"

namespace libcommunicator {
namespace {

using testing_support::make_certificate;
using testing_support::StorageTest;
namespace fs = std::filesystem;

struct outcome {
  int status;
  std::string out;
  std::string err;
};

class SettingsToolTest : public StorageTest {
 protected:
  // Builds a shell command from TSY_SETTINGS_TOOL with the folder passed as --data-dir and stderr
  // redirected into root()/stderr.txt, which each call overwrites. It reads stdout through popen
  // until EOF, then turns the pclose wait status into the exit code, or -1 if the process did not
  // exit normally. stderr is read only after pclose, once the child has finished writing it.
  outcome run(const fs::path& folder, const std::string& arguments) {
    const fs::path err = root() / "stderr.txt";
    const std::string command = std::string(TSY_SETTINGS_TOOL) + " --data-dir '" + folder.string() + "' " +
                                arguments + " 2>'" + err.string() + "'";
    outcome result{};
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, got);
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    const auto bytes = read_bytes(err);
    result.err.assign(bytes.begin(), bytes.end());
    return result;
  }
  // a() is the fixture's data folder; b() is a second folder under the root that this fixture
  // never creates itself.
  fs::path a() { return data(); }
  fs::path b() { return root() / "b"; }
};

TEST_F(SettingsToolTest, CreatesListsAndLooksUpIdentities) {
  const outcome created = run(a(), "create alice");
  ASSERT_EQ(created.status, 0) << created.err;
  // 64 hex characters for the key plus the trailing newline.
  ASSERT_EQ(created.out.size(), 65u);
  const std::string key = created.out.substr(0, 64);
  EXPECT_TRUE(key_from_text(key));
  // Creating an existing name prints the same line again rather than making a new key.
  EXPECT_EQ(run(a(), "create alice").out, created.out);
  const std::string zed = run(a(), "create zed").out;
  EXPECT_EQ(run(a(), "public-key alice").out, key + "\n");
  const outcome listed = run(a(), "list");
  EXPECT_EQ(listed.status, 0);
  // Each line is the name, a space and the key; zed's output already ends in a newline.
  EXPECT_EQ(listed.out, "alice " + key + "\nzed " + zed);
}

TEST_F(SettingsToolTest, MissingIdentityPrintsNothingAndCreatesNothing) {
  const outcome missing = run(a(), "public-key bob");
  // A missing name exits 1, and neither the lookup nor the export creates settings.dat.
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(missing.out.empty());
  EXPECT_FALSE(fs::exists(a() / "settings.dat"));
  EXPECT_EQ(run(a(), "export bob").status, 1);
  EXPECT_FALSE(fs::exists(a() / "settings.dat"));
}

TEST_F(SettingsToolTest, ExportImportMovesAnIdentityBetweenFolders) {
  std::vector<id_certificate> certs;
  public_key_t key{};
  {
    settings_file s(a(), 1000);
    key = s.get_or_create_keys("alice", false)->public_key;
    ASSERT_TRUE(s.add_certificate("alice", "email:alice@example.org", make_certificate(key, "email:alice@example.org")));
    ASSERT_TRUE(s.add_certificate("alice", "phone:+15551234", make_certificate(key, "phone:+15551234")));
    certs = s.certificates_of("alice");
  }
  const outcome exported = run(a(), "export alice");
  ASSERT_EQ(exported.status, 0) << exported.err;
  // Drops the trailing newline; the export must be lowercase hex only.
  const std::string hex = exported.out.substr(0, exported.out.size() - 1);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);

  // Cutting off two hex characters (one byte) must fail the import and leave b() without a
  // settings file.
  EXPECT_NE(run(b(), "import " + hex.substr(0, hex.size() - 2)).status, 0);
  EXPECT_FALSE(fs::exists(b() / "settings.dat"));
  const outcome imported = run(b(), "import " + hex);
  ASSERT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(run(b(), "public-key alice").out, key_to_text(key) + "\n");
  settings_file s(b(), 1000);
  EXPECT_EQ(s.certificates_of("alice"), certs);
}

// set and get are the argument strings after the verb; expected is the exact stdout of the get.
struct SlotCase {
  const char* name;
  std::string set;
  std::string get;
  std::string expected;
};

class SettingsToolSlots : public SettingsToolTest, public testing::WithParamInterface<SlotCase> {};

// The set and the get run as separate processes, so the value must reach the file.
TEST_P(SettingsToolSlots, SetThenGet) {
  const outcome set = run(a(), "set " + GetParam().set);
  ASSERT_EQ(set.status, 0) << set.err;
  const outcome got = run(a(), "get " + GetParam().get);
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Storage, SettingsToolSlots,
                         testing::Values(SlotCase{"turn_host", "str 0 turn.example", "str 0", "turn.example\n"},
                                         SlotCase{"relay_host", "str 1 127.0.0.1", "str 1", "127.0.0.1\n"},
                                         SlotCase{"relay_port", "int 1 12001", "int 1", "12001\n"},
                                         SlotCase{"negative", "int 3 -7", "int 3", "-7\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

class SettingsToolUsage : public SettingsToolTest, public testing::WithParamInterface<const char*> {};

// Every usage error exits 2 with empty stdout and exactly one stderr line prefixed
// "tessary-settings: ", and it must not create the settings file.
TEST_P(SettingsToolUsage, BadArgumentsExitTwoWithOneLine) {
  const outcome result = run(a(), GetParam());
  EXPECT_EQ(result.status, 2);
  EXPECT_TRUE(result.out.empty());
  EXPECT_EQ(result.err.rfind("tessary-settings: ", 0), 0u) << result.err;
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  EXPECT_FALSE(fs::exists(a() / "settings.dat"));
}

// Cases cover no verb, an unknown verb, slots out of range, non-numeric values, 2^32 as an int,
// missing arguments and an extra argument.
INSTANTIATE_TEST_SUITE_P(Storage, SettingsToolUsage,
                         testing::Values("", "frobnicate", "get int 6", "get str 5", "get int x", "set int 1 abc",
                                         "set int 1 4294967296", "create", "list extra", "set str 1"));

// Reading, creating and setting all exit 3 on content the tool cannot parse, and the file keeps
// its bytes with no .bak copy made.
TEST_F(SettingsToolTest, UnreadableFileIsReportedAndKept) {
  write_bytes(a() / "settings.dat", "\x01not settings");
  const auto before = read_bytes(a() / "settings.dat");
  for (const char* command : {"list", "create alice", "set int 1 5"}) {
    const outcome result = run(a(), command);
    EXPECT_EQ(result.status, 3) << command;
    EXPECT_NE(result.err.find("cannot be read"), std::string::npos) << result.err;
  }
  EXPECT_EQ(read_bytes(a() / "settings.dat"), before);
  EXPECT_FALSE(fs::exists(a() / "settings.dat.bak"));
}

TEST_F(SettingsToolTest, LockedFileFailsAfterTheRetries) {
  settings_file held(a(), 1000);
  const auto started = std::chrono::steady_clock::now();
  const outcome result = run(a(), "list");
  EXPECT_EQ(result.status, 3);
  EXPECT_NE(result.err.find("locked"), std::string::npos) << result.err;
  // The failure comes only after at least 4.9 seconds of retrying against the lock held by `held`.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(4900));
}

}  // namespace
}  // namespace libcommunicator
