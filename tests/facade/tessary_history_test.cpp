// The chat program's history files and data-folder lock, on real files in a fresh folder
// with a real per-user sealing key.
#include "platform/deployment.h"
#include "tools/tessary/chat_history.h"
#include "tools/tessary/folder_lock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>

namespace tessary_tool {
namespace {

namespace fs = std::filesystem;

// A 64-character contact name, the length of a key's text; the history file for it is expected to
// be this name plus ".dat".
const std::string bob(64, 'b');

// Each test gets a fresh folder under /tmp, and the sealing key file points into it through
// TESSARY_MASTER_KEY_FILE, so every test seals with its own key.
class history_test : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name into the array in place, so the pattern must be a writable
    // array and not a string literal.
    char pattern[] = "/tmp/tessary_history_XXXXXX";
    root_ = ::mkdtemp(pattern);
    ::setenv("TESSARY_MASTER_KEY_FILE", (root_ / "master.key").c_str(), 1);
    // The deployment is reset at both ends because the sealed_with_other_entropy case replaces it
    // for the rest of its test.
    tsy::set_deployment(tsy::default_deployment());
  }
  void TearDown() override {
    tsy::set_deployment(tsy::default_deployment());
    fs::remove_all(root_);
  }
  fs::path folder() const { return root_ / "history"; }

  // Adds and stores as the program does: memory first, then the sealed file.
  void add_and_save(chat_history& history, history_entry e) {
    // Mirrors the program's order: add returns the encoded bytes for the whole history, and save
    // then writes them to the contact's file; a non-empty note or a false save fails the test at
    // once.
    std::string note, reason;
    auto encoded = history.add(bob, std::move(e), note);
    ASSERT_TRUE(note.empty()) << note;
    ASSERT_TRUE(chat_history::save(history.file_of(bob), encoded, reason)) << reason;
  }

  std::vector<fs::path> files() const {
    std::vector<fs::path> found;
    // Only file names are kept, so the results compare directly against names such as bob +
    // ".dat".
    for (const auto& e : fs::directory_iterator(folder())) found.push_back(e.path().filename());
    return found;
  }

  fs::path root_;
};

TEST_F(history_test, sealed_round_trip_keeps_every_entry_and_no_plain_text_on_disk) {
  // The second text is 29 bytes: "line one", a newline, "line two", a zero byte and "with a zero"
  // (8+1+8+1+11). The embedded newline and zero, together with the empty third text, check that
  // text survives exactly, zero included.
  const std::deque<history_entry> written = {
      {1700000000, true, "the secret word is heliotrope"},
      {1700000060, false, std::string("line one\nline two\0with a zero", 29)},
      {1700000120, false, ""},
  };
  {
    chat_history history(folder(), 1 << 20);
    for (const auto& e : written) add_and_save(history, e);
  }
  chat_history reopened(folder(), 1 << 20);
  EXPECT_EQ(reopened.of(bob), written);

  std::ifstream in(reopened.file_of(bob), std::ios::binary);
  const std::string raw{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // A plain word from the first entry must not appear anywhere in the raw bytes on disk.
  EXPECT_EQ(raw.find("heliotrope"), std::string::npos);
  EXPECT_EQ(files(), std::vector<fs::path>{bob + ".dat"}) << "no temporary file is left behind";
}

TEST_F(history_test, oldest_entries_are_dropped_past_the_limit_and_stay_dropped) {
  constexpr size_t limit = 1024;
  {
    chat_history history(folder(), limit);
    // Five texts of 300 bytes each: three (900 bytes of text) fit under the 1024 limit, four
    // (1200) do not, so entries 0 and 1 are dropped and the oldest kept text starts with 'c'.
    for (int i = 0; i < 5; ++i) add_and_save(history, {i, false, std::string(300, static_cast<char>('a' + i))});
    ASSERT_EQ(history.of(bob).size(), 3u);
    EXPECT_EQ(history.of(bob).front().text[0], 'c');
  }
  chat_history reopened(folder(), limit);
  ASSERT_EQ(reopened.of(bob).size(), 3u);
  // After reopening, times 2 to 4 remain, so the dropped entries were not written back.
  EXPECT_EQ(reopened.of(bob).front().time, 2);
  EXPECT_EQ(reopened.of(bob).back().time, 4);
}

struct unreadable_case {
  const char* name;
  std::function<void(const fs::path& file)> spoil;
};

// Lets gtest print a case by its name instead of dumping the bytes of the std::function.
void PrintTo(const unreadable_case& c, std::ostream* out) { *out << c.name; }

class unreadable_history : public history_test, public ::testing::WithParamInterface<unreadable_case> {};

TEST_P(unreadable_history, is_set_aside_with_a_note_and_a_new_history_starts) {
  {
    chat_history history(folder(), 1 << 20);
    add_and_save(history, {1, true, "before"});
  }
  // A throwaway chat_history only supplies the file path; the spoil step runs between the save and
  // the reopening below.
  GetParam().spoil(chat_history(folder(), 1 << 20).file_of(bob));

  chat_history history(folder(), 1 << 20);
  std::string note;
  history.load(bob, note);
  EXPECT_NE(note.find("cannot be read"), std::string::npos) << note;
  EXPECT_NE(note.find(".unreadable-"), std::string::npos) << note;
  EXPECT_TRUE(history.of(bob).empty());
  // Exactly one file remains, the renamed one, so the damaged file is set aside rather than
  // copied, and no new file exists before the next save.
  ASSERT_EQ(files().size(), 1u);
  EXPECT_NE(files()[0].string().find(bob + ".dat.unreadable-"), std::string::npos);

  add_and_save(history, {2, false, "after"});
  chat_history reopened(folder(), 1 << 20);
  ASSERT_EQ(reopened.of(bob).size(), 1u);
  EXPECT_EQ(reopened.of(bob).front().text, "after");
}

void overwrite(const fs::path& file, const std::string& bytes) { std::ofstream(file, std::ios::binary) << bytes; }

INSTANTIATE_TEST_SUITE_P(
    history_files, unreadable_history,
    ::testing::Values(
        unreadable_case{"garbage", [](const fs::path& f) { overwrite(f, "this was never sealed"); }},
        unreadable_case{"one_byte_flipped",
                        [](const fs::path& f) {
                          std::fstream io(f, std::ios::in | std::ios::out | std::ios::binary);
                          // Byte 30 is flipped by XOR 0x40 in place, through seekg and then seekp
                          // on the same stream, leaving the file length unchanged.
                          io.seekg(30);
                          const char byte = static_cast<char>(io.get());
                          io.seekp(30);
                          io.put(static_cast<char>(byte ^ 0x40));
                        }},
        unreadable_case{"sealed_with_other_entropy",
                        [](const fs::path&) {
                          // Leaves the file untouched and only changes the deployment's
                          // settings_entropy, so unsealing runs with other entropy than sealing
                          // did.
                          auto d = tsy::default_deployment();
                          d.settings_entropy = {1, 2, 3};
                          tsy::set_deployment(d);
                        }},
        unreadable_case{"empty_file", [](const fs::path& f) { overwrite(f, ""); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(history_layout, decoding_refuses_what_is_not_a_history) {
  const auto good = encode_history({{5, true, "hello"}});
  ASSERT_TRUE(decode_history(good).has_value());
  struct {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"header cut short", {good.begin(), good.begin() + 10}},
      {"text cut short", {good.begin(), good.end() - 1}},
      {"direction 2", [&] {
         auto b = good;
         b[8] = 2;
         return b;
       }()},
      {"length past the limit", [&] {
         auto b = good;
         b[12] = 0x7f;
         return b;
       }()},
  };
  for (const auto& c : cases) EXPECT_FALSE(decode_history(c.bytes).has_value()) << c.name;
  // Empty input decodes to an empty history rather than failing.
  EXPECT_TRUE(decode_history(std::vector<uint8_t>{}).has_value()) << "no entries is a history";
}

TEST(folder_lock_test, a_second_program_on_the_folder_is_refused_with_the_holders_pid) {
  char pattern[] = "/tmp/tessary_lock_XXXXXX";
  const fs::path folder = ::mkdtemp(pattern);
  {
    folder_lock first(folder);
    ASSERT_TRUE(first.held()) << first.reason();
    // The second lock is refused even within the same process, and its reason names the holder's
    // pid.
    folder_lock second(folder);
    EXPECT_FALSE(second.held());
    EXPECT_NE(second.reason().find("process " + std::to_string(::getpid())), std::string::npos) << second.reason();
  }
  // Once the first lock is destroyed, a new lock on the folder succeeds.
  folder_lock after(folder);
  EXPECT_TRUE(after.held()) << "the lock goes with the program that held it";
  fs::remove_all(folder);
}

}  // namespace
}  // namespace tessary_tool
