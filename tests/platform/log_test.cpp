/*
 * Checks that log text is made printable and kept on one line: control bytes, broken UTF-8 and
 * non-colour escape sequences become `\xNN`, and colour sequences are kept or dropped on request.
 * Further tests route `tsy::log` output to a sink and to a copy file, and compare the two.
 */
#include "platform/log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <string>
#include <unistd.h>
#include <vector>

namespace {

// `keep_colours` is passed to `printable_log_text`, and `shown` is the exact text it must return.
struct printable_case {
  const char* name;
  std::string message;
  bool keep_colours;
  std::string shown;
};

class PrintableLogText : public testing::TestWithParam<printable_case> {};

TEST_P(PrintableLogText, ShowsTheMessageAsOneReadableLine) {
  const auto& c = GetParam();
  EXPECT_EQ(tsy::printable_log_text(c.message, c.keep_colours), c.shown);
}

// The bencode string needs its explicit length of 10 because it holds a NUL, and `"\xff" "e"` is
// split so that `e` is not read as a hex digit. CR and LF are escaped so a peer cannot start a
// forged log line. Incomplete or overlong UTF-8 is escaped byte by byte while valid UTF-8 passes
// unchanged. An `ESC ]` sequence is escaped even when colours are kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrintableLogText,
    testing::Values(
        printable_case{"plain", "put 3f5c done", false, "put 3f5c done"},
        printable_case{"bencode", std::string("d1:v3:\x01\x00\xff" "e", 10), false, "d1:v3:\\x01\\x00\\xffe"},
        printable_case{"forged_line", "bad\r\n[       0] forged", false, "bad\\x0d\\x0a[       0] forged"},
        printable_case{"utf8_kept", "caf\xc3\xa9 \xe2\x9c\x93", false, "caf\xc3\xa9 \xe2\x9c\x93"},
        printable_case{"utf8_cut", "caf\xc3", false, "caf\\xc3"},
        printable_case{"utf8_overlong", "\xc0\xaf \xe0\x80\xaf", false, "\\xc0\\xaf \\xe0\\x80\\xaf"},
        printable_case{"colour_kept", "\33[31mred\33[0m", true, "\33[31mred\33[0m"},
        printable_case{"colour_dropped", "\33[31mred\33[0m", false, "red"},
        printable_case{"lone_escape", "\33]0;title\a", true, "\\x1b]0;title\\x07"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LogSink, ReceivesTheEscapedLine) {
  std::vector<std::string> lines;
  // The sink captures lines into a local vector, so it is reset to an empty function before
  // `lines` goes out of scope.
  tsy::set_log_sink([&](std::string_view line) { lines.emplace_back(line); });
  tsy::log("peer said %s", "\x1b[2Jcleared\x7f");
  tsy::log("a line of its own\r\n");
  tsy::set_log_sink({});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("peer said \\x1b[2Jcleared\\x7f"), std::string::npos) << lines[0];
  // A trailing CR LF is dropped rather than escaped. The line starts with a prefix closed by `]`.
  EXPECT_TRUE(lines[1].ends_with("] a line of its own")) << lines[1];
}

TEST(LogFile, KeepsACopyOfEveryLineBesideTheSink) {
  const auto path = std::filesystem::temp_directory_path() / ("tsy-log-" + std::to_string(::getpid()) + ".log");
  std::filesystem::remove(path);
  std::vector<std::string> lines;
  tsy::set_log_sink([&](std::string_view line) { lines.emplace_back(line); });
  // Returns true once the copy file is open. After that, each logged line is written there as well
  // as to the sink.
  ASSERT_TRUE(tsy::copy_log_to_file(path.string()));
  tsy::log("\33[32mfirst\33[0m");
  tsy::log("second\n");
  tsy::set_log_sink({});
  std::stringstream kept;
  kept << std::ifstream(path).rdbuf();
  EXPECT_EQ(kept.str(), lines.at(0) + "\n" + lines.at(1) + "\n");
  EXPECT_TRUE(lines.at(0).ends_with("] first"));
  // The copy is created readable and writable by its owner only (mode 0600).
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // A path in a folder that does not exist makes it return false.
  EXPECT_FALSE(tsy::copy_log_to_file("/nonexistent-folder/x.log"));
  std::filesystem::remove(path);
}

}  // namespace
