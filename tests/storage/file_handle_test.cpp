/*
 * Exercises file_handle's opening, reading, writing, seeking, appending, moving and exclusive
 * locking, then the plain bencoded file helpers and the app data directory override. Open failures
 * surface as std::system_error whose code belongs to storage_category. The exclusive-open test
 * times how long a blocked open retries before it gives up. Every file lives under the fixture's
 * data() directory.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/app_data.h"
#include "storage/app_paths.h"
#include "storage/bencoded_file.h"
#include "storage/file_handle.h"
#include "storage/system_error.h"
#include "storage_fixture.h"

namespace libcommunicator {
namespace {

using testing_support::StorageTest;
using FileHandleTest = StorageTest;
namespace fs = std::filesystem;

// One open scenario: whether the file is created first, the file_handle flags, and the expected
// error value.
struct OpenCase {
  const char* name;
  bool exists;
  int flags;
  int error;  // 0: opens
};

class FileHandleOpen : public StorageTest, public testing::WithParamInterface<OpenCase> {};

TEST_P(FileHandleOpen, OpensOrReportsWindowsCode) {
  const auto path = data() / "f";
  if (GetParam().exists) write_bytes(path, "abc");
  file_handle file;
  if (GetParam().error == 0) {
    file.open(path, GetParam().flags);
    EXPECT_TRUE(file.is_open());
  } else {
    try {
      file.open(path, GetParam().flags);
      FAIL() << "opened";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), GetParam().error);
      // Compares category addresses, because std::error_category equality is object identity.
      EXPECT_EQ(&e.code().category(), &storage_category());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Storage, FileHandleOpen,
    testing::Values(OpenCase{"missing_read", false, 0, static_cast<int>(storage_errc::file_not_found)},
                    OpenCase{"missing_read_write", false, file_handle::open_read_write, static_cast<int>(storage_errc::file_not_found)},
                    OpenCase{"missing_always", false, file_handle::open_read_write | file_handle::open_always, 0},
                    OpenCase{"existing_read", true, 0, 0},
                    OpenCase{"existing_exclusive", true, file_handle::open_exclusive, 0},
                    OpenCase{"missing_append_always", false, file_handle::open_append | file_handle::open_always, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FileHandleTest, ReadsWritesSeeksAndAppends) {
  const auto path = data() / "f";
  {
    file_handle file(path, file_handle::open_read_write | file_handle::open_always);
    file.write("hello world", 11);
    EXPECT_EQ(file.size(), 11u);
    // After 11 bytes are written, seeking to 6 leaves 11 - 6 = 5 bytes, so the 16-byte read
    // returns only 5.
    file.seek(6);
    char buffer[16] = {};
    EXPECT_EQ(file.read(buffer, sizeof buffer), 5u);
    EXPECT_EQ(std::string(buffer, 5), "world");
  }
  {
    // The appended byte lands after the existing 11, giving the 12 bytes checked below.
    file_handle file(path, file_handle::open_append | file_handle::open_read_write);
    file.write("!", 1);
  }
  // Flags 0 opens read-only, which is why the write below must throw.
  file_handle file(path, 0);
  EXPECT_EQ(file.size(), 12u);
  char buffer[12];
  EXPECT_EQ(file.read(buffer, 12), 12u);
  EXPECT_EQ(std::string(buffer, 12), "hello world!");
  EXPECT_THROW(file.write("x", 1), std::system_error);  // read only
  file_handle moved = std::move(file);
  EXPECT_FALSE(file.is_open());
  EXPECT_TRUE(moved.is_open());
}

TEST_F(FileHandleTest, ExclusiveOpenWaitsForOtherHolderAndGivesUpAfterFiveRetries) {
  const auto path = data() / "lock";
  const int flags = file_handle::open_read_write | file_handle::open_always | file_handle::open_exclusive;
  file_handle first(path, flags);
  // A non-exclusive open is not blocked.
  EXPECT_NO_THROW(file_handle(path, file_handle::open_read_write));

  // The failing exclusive open must take between 4.9 s and 15 s, so it has to keep retrying rather
  // than fail at once.
  const auto started = std::chrono::steady_clock::now();
  try {
    file_handle second(path, flags);
    FAIL() << "second exclusive open succeeded";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), storage_errc::sharing_violation);
  }
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  EXPECT_LT(waited, std::chrono::seconds(15));

  // The first holder closes 1.5 s into the next attempt, inside the retry window, so that open
  // must succeed by retrying.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    first.close();
  });
  EXPECT_NO_THROW(file_handle(path, flags));
  release.join();
}

TEST_F(FileHandleTest, PlainBencodedFileRoundTripsAndTruncates) {
  const auto path = data() / "dht.dat";
  BencEntity big;
  big.MakeEmptyDict();
  big.InsertBytes("id", std::string(100, 'x'));
  write_plain_bencoded_file(big, path);

  BencEntity small;
  small.MakeEmptyDict();
  small.InsertInt("n", 5);
  // Writing the shorter dictionary over the longer one must truncate the file, not overwrite it in
  // place.
  write_plain_bencoded_file(small, path);
  EXPECT_EQ(read_bytes(path).size(), 8u);  // d1:ni5ee, nothing of the longer one left

  BencEntity read;
  read_plain_bencoded_file(read, path);
  EXPECT_EQ(read.FindInt("n", 0), 5);

  // An empty file reads without error and leaves the target entity as it was, while a missing file
  // throws below.
  write_bytes(path, "");
  BencEntity untouched;
  untouched.SetInt(9);
  read_plain_bencoded_file(untouched, path);
  EXPECT_EQ(untouched.GetInt(), 9);

  EXPECT_THROW(read_plain_bencoded_file(untouched, data() / "missing.dat"), std::system_error);
}

TEST_F(FileHandleTest, AppDataDirHonoursTheOverrideAndLogsACreationFailure) {
  tsy::set_app_data_dir_override(data() / "nested" / "Veyla");
  EXPECT_EQ(app_data_dir(), data() / "nested" / "Veyla");
  EXPECT_TRUE(fs::is_directory(data() / "nested" / "Veyla"));
  EXPECT_EQ(settings_path(), data() / "nested" / "Veyla" / "settings.dat");
  EXPECT_EQ(settings_lock_path(), data() / "nested" / "Veyla" / "settings.lock");
  EXPECT_EQ(dht_state_path(), data() / "nested" / "Veyla" / "dht.dat");

  write_bytes(data() / "file", "x");
  // The directory cannot be created under a regular file, yet app_data_dir still returns the path
  // and only logs the failure.
  tsy::set_app_data_dir_override(data() / "file" / "Veyla");
  EXPECT_EQ(app_data_dir(), data() / "file" / "Veyla");
  EXPECT_TRUE(logged("failed to create directory"));
  // Resets the override to an empty path so it does not carry into later tests.
  tsy::set_app_data_dir_override({});
}

}  // namespace
}  // namespace libcommunicator
