// The invites store file.
#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>

#include "directory/invites_store.h"
#include "tests/directory/log_capture.h"

namespace {

namespace fs = std::filesystem;
using libcommunicator::invite_digest;

// Each test gets a folder under the temp directory, named after the process id, and TearDown
// deletes it.
class InvitesStore : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("tsy-invites-" + std::to_string(::getpid()));
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }
  // Overwrites the store file with raw bytes, so that load can be fed hand-made content.
  void write(const std::string& bytes) {
    std::ofstream(libcommunicator::invites_path(folder_), std::ios::binary) << bytes;
  }
  std::string read() {
    std::ifstream in(libcommunicator::invites_path(folder_), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path folder_;
};

// With no file, loading yields an empty state and logs the failure. The fragment must match the
// message as logged.
TEST_F(InvitesStore, MissingFileLogsAndStartsEmpty) {
  tsy::test::log_capture log;
  const auto state = libcommunicator::load_invites_store(folder_);
  EXPECT_TRUE(state.marker.empty());
  EXPECT_TRUE(state.delivered.empty());
  EXPECT_TRUE(log.contains("failed to open invite file (2) ")) << log.all();
}

// The digests are inserted high first, yet the file lists the 0x11 digest before the 0xee one.
// Each is a 20-byte bencoded string, and the dictionary keys appear as "invites" then
// "time_stamp".
TEST_F(InvitesStore, SavesDigestsInByteOrderAndReloadsThem) {
  libcommunicator::invites_state state;
  invite_digest high{};
  high.fill(0xee);
  invite_digest low{};
  low.fill(0x11);
  state.delivered = {high, low};
  state.marker = "0a1b.7";
  libcommunicator::save_invites_store(folder_, state);
  EXPECT_EQ(read(), "d7:invitesl20:" + std::string(20, '\x11') + "20:" + std::string(20, '\xee') +
                        "e10:time_stamp6:0a1b.7e");
  const auto loaded = libcommunicator::load_invites_store(folder_);
  EXPECT_EQ(loaded.marker, "0a1b.7");
  EXPECT_EQ(loaded.delivered, state.delivered);
  // A shorter store written later leaves nothing of the longer one behind.
  libcommunicator::save_invites_store(folder_, {});
  // An empty state saves as an empty list and a zero-length marker, and no bytes of the previous,
  // longer file remain.
  EXPECT_EQ(read(), "d7:invitesle10:time_stamp0:e");
}

// The 19- and 21-byte strings and the integer i5e are dropped. Only the 20-byte entry is kept,
// while the marker is still read.
TEST_F(InvitesStore, EntriesOfOtherLengthsAreSkipped) {
  write("d7:invitesl19:" + std::string(19, 'a') + "20:" + std::string(20, 'b') + "i5e21:" + std::string(21, 'c') +
        "e10:time_stamp3:xyze");
  const auto state = libcommunicator::load_invites_store(folder_);
  ASSERT_EQ(state.delivered.size(), 1u);
  EXPECT_EQ(state.delivered.begin()->front(), 'b');
  EXPECT_EQ(state.marker, "xyz");
}

TEST_F(InvitesStore, GarbageGivesAnEmptyState) {
  // Input that cannot be parsed as bencoding yields an empty state rather than a failure.
  write("this is not bencoding");
  const auto state = libcommunicator::load_invites_store(folder_);
  EXPECT_TRUE(state.marker.empty());
  EXPECT_TRUE(state.delivered.empty());
}

}  // namespace
