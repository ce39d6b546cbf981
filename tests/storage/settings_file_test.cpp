/*
 * Tests settings_file, which opens settings.dat in a folder under a lock file and exposes numbered
 * int and string slots plus identities. Changes are written when the object goes out of scope, and
 * nothing is written when it is clean. Saves are sealed, keep the previous generation as
 * settings.dat.bak and leave no .tmp file. A missing main file falls back to the backup, while a
 * file that fails to unseal is neither loaded nor overwritten. Later tests hold the lock from
 * another thread or a forked process, and kill a writer in the middle of saving.
 */
#include "storage/settings_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "bencode/bencode.h"
#include "platform/deployment.h"
#include "storage/app_paths.h"
#include "storage/system_error.h"
#include "storage_fixture.h"

namespace libcommunicator {
namespace {

using testing_support::StorageTest;
using SettingsFileTest = StorageTest;
namespace fs = std::filesystem;

constexpr int64_t now = 1765600000;

// The current deployment's authority key as text; get_str(str_authority_key) must return it
// whatever was stored.
std::string authority_text() {
  const auto& key = tsy::current_deployment().authority_public_key;
  return std::string(key.begin(), key.end());
}

// A run of one repeated character, 32 long by default, used as a fake secret key of the required
// size.
std::string secret_of(char fill, size_t size = 32) { return std::string(size, fill); }

TEST_F(SettingsFileTest, FirstStartUsesDefaultsAndWritesNothing) {
  {
    settings_file s(data(), now);
    EXPECT_EQ(s.get_int(settings_file::int_relay_port), 12000);
    EXPECT_EQ(s.get_int(settings_file::int_relay_ping_period), 100);
    EXPECT_EQ(s.get_int(settings_file::int_creation_time), now);
    EXPECT_EQ(s.get_int(settings_file::int_turn_port), 0);
    EXPECT_EQ(s.get_str(settings_file::str_relay_host), tsy::current_deployment().relay_host);
    EXPECT_EQ(s.get_str(settings_file::str_authority_key), authority_text());
    // The generated id is checked as a lowercase version-4 UUID: 36 characters, four hyphens, '4'
    // at index 14, and one of 8, 9, a or b at index 19.
    const std::string& id = s.get_str(settings_file::str_installation_id);
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    EXPECT_EQ(std::count(id.begin(), id.end(), '-'), 4);
    EXPECT_TRUE(std::none_of(id.begin(), id.end(), [](char c) { return c >= 'A' && c <= 'Z'; }));
    EXPECT_TRUE(s.all_identities().empty());
    EXPECT_FALSE(s.dirty());
  }
  // Defaults alone leave the object clean, so no settings file is written, but the lock file is
  // created when opening.
  EXPECT_FALSE(fs::exists(data() / "settings.dat"));
  EXPECT_TRUE(fs::exists(data() / "settings.lock"));
}

TEST_F(SettingsFileTest, SavedValuesAndKeysSurviveReload) {
  public_key_t key{};
  std::string installation;
  {
    settings_file s(data(), now);
    s.set_str(settings_file::str_turn_host, "turn.local");
    s.set_int(settings_file::int_turn_port, 3478);
    // Stored but not honoured: after the reload the authority key still reads as the deployment's.
    s.set_str(settings_file::str_authority_key, "stored key has no effect");
    key = s.get_or_create_keys("alice", false)->public_key;
    installation = s.get_str(settings_file::str_installation_id);
  }
  EXPECT_TRUE(fs::exists(data() / "settings.dat"));
  EXPECT_FALSE(fs::exists(data() / "settings.dat.bak"));
  EXPECT_FALSE(fs::exists(data() / "settings.dat.tmp"));
  // A later creation time is passed in, but the stored one wins.
  settings_file s(data(), now + 100);
  EXPECT_EQ(s.get_str(settings_file::str_turn_host), "turn.local");
  EXPECT_EQ(s.get_int(settings_file::int_turn_port), 3478);
  EXPECT_EQ(s.get_int(settings_file::int_relay_port), 12000);
  EXPECT_EQ(s.get_int(settings_file::int_creation_time), now);
  EXPECT_EQ(s.get_str(settings_file::str_installation_id), installation);
  EXPECT_EQ(s.get_str(settings_file::str_authority_key), authority_text());
  ASSERT_TRUE(s.find_keys("alice"));
  EXPECT_EQ(s.find_keys("alice")->public_key, key);
  EXPECT_FALSE(s.dirty());
}

TEST_F(SettingsFileTest, ConsecutiveSavesKeepThePreviousGenerationAsBackup) {
  // Each of three sessions saves once. settings.dat then holds generation 3 and the backup holds
  // 2, which is what loads once the main file is removed.
  for (int generation = 1; generation <= 3; ++generation) {
    settings_file s(data(), now);
    s.set_int(settings_file::int_onboarding_state, generation);
  }
  EXPECT_EQ(settings_file(data(), now).get_int(settings_file::int_onboarding_state), 3);
  fs::remove(data() / "settings.dat");
  EXPECT_EQ(settings_file(data(), now).get_int(settings_file::int_onboarding_state), 2);
}

TEST_F(SettingsFileTest, PlainFileLoadsAndIsSealedOnNextSave) {
  const std::string plain = "d5:alice" "d3:ids" "le" "7:private32:" + secret_of('k') + "e" +
                            "12:settings_intli1ei2ei3ei4ei5ei6ee" "12:settings_strl1:a1:b1:c1:d1:eee";
  write_bytes(data() / "settings.dat", plain);
  {
    settings_file s(data(), now);
    // Unsealing fails but the plain parse succeeds, so the object is dirty and reseals when
    // closed. The failure is logged with code 13 and the invalid_data message.
    EXPECT_TRUE(s.dirty());
    EXPECT_TRUE(logged("settings::read_bencoded_file: CryptUnprotectData failed - (13): " +
                       storage_category().message(static_cast<int>(storage_errc::invalid_data))));
    // The values 1..6 and a..e fix the mapping: the sixth int is int_creation_time, and the fourth
    // and fifth strings are str_product_version and str_installation_id.
    EXPECT_EQ(s.get_int(settings_file::int_creation_time), 6);
    EXPECT_EQ(s.get_str(settings_file::str_product_version), "d");
    EXPECT_EQ(s.get_str(settings_file::str_installation_id), "e");
    EXPECT_TRUE(s.find_keys("alice"));
  }
  // The replaced plain file becomes the backup byte for byte.
  const std::vector<uint8_t> backup = read_bytes(data() / "settings.dat.bak");
  EXPECT_EQ(std::string(backup.begin(), backup.end()), plain);
  const std::vector<uint8_t> sealed = read_bytes(data() / "settings.dat");
  BencEntity e;
  EXPECT_EQ(Decode(sealed.data(), e, sealed.data() + sealed.size()), nullptr);
  // The secret key does not appear in the sealed file.
  const std::string secret = secret_of('k');
  EXPECT_EQ(std::search(sealed.begin(), sealed.end(), secret.begin(), secret.end()), sealed.end());
  settings_file s(data(), now);
  EXPECT_FALSE(s.dirty());
  EXPECT_EQ(s.get_int(settings_file::int_creation_time), 6);
}

TEST_F(SettingsFileTest, SealedFileHidesSecretKeys) {
  secret_key_t secret;
  {
    settings_file s(data(), now);
    secret = s.get_or_create_keys("bob", false)->secret_key;
  }
  const std::vector<uint8_t> file = read_bytes(data() / "settings.dat");
  EXPECT_EQ(std::search(file.begin(), file.end(), secret.data(), secret.data() + 32), file.end());
  // Searching for the first 8 bytes as well catches a partial leak of the key.
  EXPECT_EQ(std::search(file.begin(), file.end(), secret.data(), secret.data() + 8), file.end());
  BencEntity e;
  EXPECT_EQ(Decode(file.data(), e, file.data() + file.size()), nullptr);
}

// One load scenario: the plain file, the identity names expected in order, the expected int slots
// and string slots, whether the load leaves the object dirty, and a log fragment that is empty
// when no log is expected.
struct LoadCase {
  const char* name;
  std::string file;  // plain bencoding written as settings.dat
  std::vector<std::string> identities;
  std::vector<int32_t> ints;  // expected slots
  std::vector<std::string> strs;  // expected slots 0, 1, 3
  bool dirty;
  const char* log;
};

class SettingsLoad : public StorageTest, public testing::WithParamInterface<LoadCase> {};

TEST_P(SettingsLoad, LoadsWhatIsValid) {
  write_bytes(data() / "settings.dat", GetParam().file);
  const std::vector<uint8_t> before = read_bytes(data() / "settings.dat");
  {
    settings_file s(data(), now);
    std::vector<std::string> names;
    for (const auto& [name, record] : s.all_identities()) names.push_back(name);
    EXPECT_EQ(names, GetParam().identities);
    for (int i = 0; i < settings_file::int_count; ++i) EXPECT_EQ(s.get_int(i), GetParam().ints[i]) << i;
    EXPECT_EQ(s.get_str(0), GetParam().strs[0]);
    EXPECT_EQ(s.get_str(1), GetParam().strs[1]);
    EXPECT_EQ(s.get_str(3), GetParam().strs[2]);
    // Whatever the file held, the authority key must equal the deployment's and the installation
    // id must be 36 characters.
    EXPECT_EQ(s.get_str(settings_file::str_authority_key), authority_text());
    EXPECT_EQ(s.get_str(settings_file::str_installation_id).size(), 36u);
    EXPECT_EQ(s.dirty(), GetParam().dirty);
    if (*GetParam().log) {
      EXPECT_TRUE(logged(GetParam().log)) << GetParam().log;
    }
  }
  // Only a clean load is required to leave the file untouched, so the bytes are compared only
  // then.
  if (!GetParam().dirty) {
    EXPECT_EQ(read_bytes(data() / "settings.dat"), before);
  }
}

const std::string relay = "localhost";

// Seven strings keep the first five, and ints fill slots in order. 4294967297 is 2^32 + 1, which
// truncates to 1, and a non-integer gives 0. Private keys must be exactly 32 bytes. An odd-length
// ids list drops and logs the unpaired last id. A non-dictionary or undecodable file leaves the
// object clean.
INSTANTIATE_TEST_SUITE_P(
    Storage, SettingsLoad,
    testing::Values(
        LoadCase{"seven_strings_load_five", "d12:settings_strl1:t1:r1:k1:v0:1:x1:yee", {},
                 {0, 0, 0, 0, 0, static_cast<int32_t>(now)}, {"t", "r", "v"}, true, ""},
        LoadCase{"two_ints_change_two_slots", "d12:settings_intli3478ei9eee", {},
                 {3478, 9, 0, 0, 0, static_cast<int32_t>(now)}, {"", relay, ""}, true, ""},
        LoadCase{"ints_truncate_and_non_ints_give_zero", "d12:settings_intli4294967297e1:xee", {},
                 {1, 0, 0, 0, 0, static_cast<int32_t>(now)}, {"", relay, ""}, true, ""},
        LoadCase{"private_31_and_33_ignored",
                 "d1:ad7:private31:" + secret_of('a', 31) + "e1:bd7:private33:" + secret_of('b', 33) +
                     "e1:cd7:private32:" + secret_of('c') + "ee",
                 {"c"}, {0, 0, 0, 0, 0, static_cast<int32_t>(now)}, {"", relay, ""}, true, ""},
        LoadCase{"odd_ids_list_logs_last_id",
                 "d1:ad3:idsl11:email:a@b.c3:bad12:phone:+12346e7:private32:" + secret_of('a') + "ee",
                 {"a"}, {0, 0, 0, 0, 0, static_cast<int32_t>(now)}, {"", relay, ""}, true,
                 "The id phone:+12346 was not loaded successfully because there is no valid certificate"},
        LoadCase{"not_a_dictionary_changes_nothing", "li1ee", {}, {0, 0, 0, 0, 0, static_cast<int32_t>(now)},
                 {"", relay, ""}, false, "CryptUnprotectData failed"},
        LoadCase{"garbage_changes_nothing", "\x01\x02garbage", {}, {0, 0, 0, 0, 0, static_cast<int32_t>(now)},
                 {"", relay, ""}, false, "CryptUnprotectData failed"}),
    [](const auto& info) { return std::string(info.param.name); });

// Same three-element ids list as the logging case, but with a real certificate after the email id.
// That pair must load, and only the trailing phone id is dropped.
TEST_F(SettingsFileTest, OddIdsListKeepsValidPairs) {
  secret_key_t secret;
  std::fill(secret.bytes.begin(), secret.bytes.end(), 'a');
  // The secret is 32 'a' bytes, matching the file's private entry, so the certificate's public key
  // belongs to identity a.
  const certificate cert = testing_support::make_certificate(public_key_of(secret), "email:a@b.c");
  const std::vector<uint8_t> bytes = serialize_certificate(cert);
  const std::string file = "d1:ad3:idsl11:email:a@b.c" + std::to_string(bytes.size()) + ":" +
                           std::string(bytes.begin(), bytes.end()) + "12:phone:+12346e7:private32:" + secret_of('a') +
                           "ee";
  write_bytes(data() / "settings.dat", file);
  settings_file s(data(), now);
  const auto certs = s.certificates_of("a");
  ASSERT_EQ(certs.size(), 1u);
  EXPECT_EQ(certs[0].first, "email:a@b.c");
  EXPECT_EQ(certs[0].second, cert);
}

enum class Foreign { master_key, entropy, flipped_byte };

class SettingsForeignFile : public StorageTest, public testing::WithParamInterface<Foreign> {};

// A file that does not unseal here (another user's key, another entropy, damage) is
// neither loaded nor overwritten by the mere reading of it.
TEST_P(SettingsForeignFile, IsNotLoadedAndNotReplaced) {
  {
    // Saves a sealed file with one identity first. The switch then makes it unsealable by changing
    // the master key file, flipping one entropy bit, or flipping a bit 20 bytes from the end.
    settings_file s(data(), now);
    s.get_or_create_keys("alice", false);
  }
  const tsy::deployment original = tsy::current_deployment();
  switch (GetParam()) {
    case Foreign::master_key:
      ::setenv("TESSARY_MASTER_KEY_FILE", (root() / "another-user.key").c_str(), 1);
      break;
    case Foreign::entropy: {
      tsy::deployment d = original;
      d.settings_entropy.back() ^= 1;
      tsy::set_deployment(d);
      break;
    }
    case Foreign::flipped_byte: {
      auto bytes = read_bytes(data() / "settings.dat");
      bytes[bytes.size() - 20] ^= 0x80;
      write_bytes(data() / "settings.dat", std::string(bytes.begin(), bytes.end()));
      break;
    }
  }
  const auto before = read_bytes(data() / "settings.dat");
  {
    settings_file s(data(), now);
    EXPECT_TRUE(logged("CryptUnprotectData failed - (13)"));
    // The file is flagged unreadable and nothing loads, yet the object stays clean, so closing
    // writes neither a new file nor a backup.
    EXPECT_TRUE(s.unreadable());
    EXPECT_FALSE(s.dirty());
    EXPECT_FALSE(s.find_keys("alice"));
  }
  // Restores the deployment so the changed entropy does not affect later tests.
  tsy::set_deployment(original);
  EXPECT_EQ(read_bytes(data() / "settings.dat"), before);
  EXPECT_FALSE(fs::exists(data() / "settings.dat.bak"));
}

std::string ForeignName(const testing::TestParamInfo<Foreign>& info) {
  switch (info.param) {
    case Foreign::master_key:
      return "other_master_key";
    case Foreign::entropy:
      return "other_entropy";
    default:
      return "flipped_byte";
  }
}

INSTANTIATE_TEST_SUITE_P(Storage, SettingsForeignFile,
                         testing::Values(Foreign::master_key, Foreign::entropy, Foreign::flipped_byte), ForeignName);

TEST_F(SettingsFileTest, EmptySettingsFileIsNotReplaced) {
  // An empty file is not counted as a change, so it stays at zero bytes.
  write_bytes(data() / "settings.dat", "");
  {
    settings_file s(data(), now);
    EXPECT_FALSE(s.dirty());
  }
  EXPECT_TRUE(fs::exists(data() / "settings.dat"));
  EXPECT_EQ(fs::file_size(data() / "settings.dat"), 0u);
}

TEST_F(SettingsFileTest, BackupIsUsedWhenSettingsFileIsMissing) {
  {
    settings_file s(data(), now);
    s.get_or_create_keys("carol", false);
  }
  fs::rename(data() / "settings.dat", data() / "settings.dat.bak");
  settings_file s(data(), now);
  EXPECT_TRUE(s.find_keys("carol"));
}

TEST_F(SettingsFileTest, SecondHolderInAnotherThreadWaitsForTheFirst) {
  auto first = std::make_unique<settings_file>(data(), now);
  first->set_int(settings_file::int_onboarding_state, 5);
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    first.reset();
  });
  // first is destroyed 1.2 s later on the other thread, inside the retry window, and the
  // onboarding state 5 it saved must then be visible.
  settings_file second(data(), now);  // waits until the first is destroyed
  EXPECT_EQ(second.get_int(settings_file::int_onboarding_state), 5);
  release.join();
}

// Runs `body` in a child process; returns its pid.
template <typename F>
pid_t spawn(F body) {
  const pid_t pid = ::fork();
  // The child runs body and then calls _exit, which skips destructors and atexit handlers
  // inherited from the parent, including the test framework's.
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  return pid;
}

TEST_F(SettingsFileTest, SecondProcessFailsAfterAboutFiveSeconds) {
  // ready tells the parent that the child holds the lock; done tells the child that it may release
  // it.
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = spawn([&] {
    settings_file held(data(), now);
    char byte = 1;
    (void)!::write(ready[1], &byte, 1);
    (void)!::read(done[0], &byte, 1);  // hold the lock until the parent has given up
  });
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  const auto started = std::chrono::steady_clock::now();
  try {
    settings_file second(data(), now);
    ADD_FAILURE() << "took the lock held by another process";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), storage_errc::sharing_violation);
  }
  const auto waited = std::chrono::steady_clock::now() - started;
  // Same bounds as the exclusive file_handle test: the failed wait must take between 4.9 s and 15
  // s.
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  EXPECT_LT(waited, std::chrono::seconds(15));
  (void)!::write(done[1], &byte, 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
  // With the child gone, its lock is released and a new open succeeds.
  EXPECT_NO_THROW(settings_file(data(), now));
}

TEST_F(SettingsFileTest, KilledSaveLeavesACompleteGeneration) {
  public_key_t key{};
  {
    settings_file s(data(), now);
    key = s.get_or_create_keys("dave", false)->public_key;
  }
  // Each round kills a child that saves in a loop. The kill delay grows by 7 ms per round, from 5
  // ms to 82 ms, so it lands at different points of a save.
  for (int round = 0; round < 12; ++round) {
    const pid_t child = spawn([&] {
      for (int32_t i = 1;; ++i) {
        settings_file s(data(), now);
        s.set_int(settings_file::int_onboarding_state, i);
        // The string length is tied to the int as i % 5000, so a file mixing two generations shows
        // up as a length mismatch.
        s.set_str(settings_file::str_product_version, std::string(static_cast<size_t>(i % 5000), 'v'));
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + round * 7));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    settings_file s(data(), now);
    ASSERT_TRUE(s.find_keys("dave")) << "round " << round;
    EXPECT_EQ(s.find_keys("dave")->public_key, key);
    const int32_t generation = s.get_int(settings_file::int_onboarding_state);
    EXPECT_EQ(s.get_str(settings_file::str_product_version).size(), static_cast<size_t>(generation % 5000));
    // A partly written file would fail to unseal and be logged, so no such log may appear.
    EXPECT_FALSE(logged("CryptUnprotectData failed"));
  }
}

}  // namespace
}  // namespace libcommunicator
