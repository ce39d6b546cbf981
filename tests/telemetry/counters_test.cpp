// The coarsening of the counters and the stats.dat layout.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>

#include "telemetry/counters.h"
#include "telemetry/stats_buffers.h"
#include "telemetry/stats_file.h"

namespace libcommunicator {
namespace {

// name labels the case; total is the input and expected the class it must map to.
struct class_case {
  const char* name;
  int64_t total;
  int64_t expected;
};

// Makes gtest print a failing case by its name instead of its raw bytes.
void PrintTo(const class_case& c, std::ostream* os) { *os << c.name; }

class LogClass : public ::testing::TestWithParam<class_case> {};
// For example, 100 gives ln(501) ≈ 6.2, which floors to 6, and negatives give 0. The largest int64
// must give 45, so 5·total must not overflow.
TEST_P(LogClass, IsFloorOfNaturalLogOfFiveTotalPlusOne) { EXPECT_EQ(log_class(GetParam().total), GetParam().expected); }
INSTANTIATE_TEST_SUITE_P(Totals, LogClass,
                         ::testing::Values(class_case{"zero", 0, 0}, class_case{"one", 1, 1},
                                           class_case{"hundred", 100, 6}, class_case{"four", 4, 3},
                                           class_case{"ten_thousand", 10000, 10},
                                           class_case{"negative", -7, 0},
                                           class_case{"largest", std::numeric_limits<int64_t>::max(), 45}),
                         [](const auto& info) { return std::string(info.param.name); });

class SizeClass : public ::testing::TestWithParam<class_case> {};
// Bands: up to 5 gives 1, 6–10 gives 2, 11–20 gives 3, 21–50 gives 4, and 51 or more gives 5. The
// input is cut to its low 32 bits and read as signed, so 2^32+7 behaves as 7 and 0xFFFFFFFF as -1.
TEST_P(SizeClass, UsesTheThresholdsOnTheLow32Bits) { EXPECT_EQ(size_class(GetParam().total), GetParam().expected); }
INSTANTIATE_TEST_SUITE_P(Totals, SizeClass,
                         ::testing::Values(class_case{"zero", 0, 1}, class_case{"five", 5, 1}, class_case{"six", 6, 2},
                                           class_case{"ten", 10, 2}, class_case{"eleven", 11, 3},
                                           class_case{"twenty", 20, 3}, class_case{"twentyone", 21, 4},
                                           class_case{"fifty", 50, 4}, class_case{"fiftyone", 51, 5},
                                           class_case{"negative", -3, 1},
                                           // 2^32 + 7: only the low 32 bits count.
                                           class_case{"high_bits_ignored", (int64_t{1} << 32) + 7, 2},
                                           // low 32 bits 0xFFFFFFFF read as -1.
                                           class_case{"low_bits_signed", 0xFFFFFFFF, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// percentage(a, b) is a·100/b truncated; 1·100/3 gives 33.
TEST(Percentage, DividesWithIntegerDivision) {
  EXPECT_EQ(percentage(1, 3), 33);
  EXPECT_EQ(percentage(3, 4), 75);
  EXPECT_EQ(percentage(7, 7), 100);
}

// A denominator of zero or less is replaced by 1, so 3 becomes 300.
TEST(Percentage, ZeroOrNegativeDenominatorCountsAsOne) {
  EXPECT_EQ(percentage(3, 0), 300);
  EXPECT_EQ(percentage(3, -5), 300);
}

// The result saturates at the int64 limits instead of wrapping.
TEST(Percentage, HugeTotalsHoldAtTheLimitInsteadOfOverflowing) {
  EXPECT_EQ(percentage(std::numeric_limits<int64_t>::max(), 1), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(percentage(std::numeric_limits<int64_t>::min(), 1), std::numeric_limits<int64_t>::min());
}

// Index 10 is reported as a percentage of index 8: 3 of 12 gives 25, and a zero denominator gives
// 300 by the rule above. Index 8 itself gives 3, the same value size_class gives for 12.
TEST(ReportedValue, PhotoShareUsesTotalContactsAsDenominator) {
  counter_values totals{};
  totals[8] = 0;   // TotalContacts
  totals[10] = 3;  // ContactsWithPhoto
  EXPECT_EQ(reported_value(10, totals), 300);
  totals[8] = 12;
  EXPECT_EQ(reported_value(10, totals), 25);
  EXPECT_EQ(reported_value(8, totals), 3);
}

// 2 of 8 gives 25 and 4 of 8 gives 50; index 17 is reported through log_class.
TEST(ReportedValue, CallFailuresUseTotalCalls) {
  counter_values totals{};
  totals[17] = 8;  // TotalCalls
  totals[19] = 2;  // CallFailures
  totals[20] = 4;  // CallConnectFailures
  EXPECT_EQ(reported_value(19, totals), 25);
  EXPECT_EQ(reported_value(20, totals), 50);
  EXPECT_EQ(reported_value(17, totals), log_class(8));
}

// Counter i sits at byte offset 8·i as a little-endian int64. The 24 UI counters fill 192 bytes
// and the core counters follow, up to 272. -2 therefore starts with 0xFE followed by 0xFF bytes.
TEST(StatsFile, LayoutIsTheUiCountersThenTheCoresAsLittleEndianValues) {
  counter_values values{};
  values[0] = 1;
  values[1] = -2;
  values[23] = 0x0102030405060708;
  values[counter_relay_packets_sent] = 0x11;
  values[counter_service_starts] = -1;
  uint8_t bytes[stats_file_size];
  encode_counters(values, bytes);
  EXPECT_EQ(stats_ui_part_size, 192u);
  EXPECT_EQ(stats_file_size, 272u);
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[7], 0);
  EXPECT_EQ(bytes[8], 0xFE);
  EXPECT_EQ(bytes[15], 0xFF);
  EXPECT_EQ(bytes[184], 0x08);
  EXPECT_EQ(bytes[191], 0x01);
  EXPECT_EQ(bytes[192], 0x11);  // counter 24 right behind the UI's 24
  EXPECT_EQ(bytes[264], 0xFF);  // counter 33 last
  EXPECT_EQ(bytes[271], 0xFF);
  EXPECT_EQ(decode_counters(bytes, sizeof bytes), values);
}

// The folder name uses the pid and a label and is emptied first, so a leftover from an earlier run
// cannot leak in.
std::filesystem::path fresh_stats_file(const char* what) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("tsy-stats-layout-" + std::to_string(::getpid()) + "-" + what);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return stats_path(dir);
}

std::string file_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A 192-byte file holding only the UI part decodes with zeros for the core counters. The next add
// rewrites it at the full 272 bytes with the sums.
TEST(StatsFile, AnEarlierVersionsFileReadsAsZerosForTheCoreAndGrowsOnTheNextUpdate) {
  const auto file = fresh_stats_file("old");
  counter_values old_totals{};
  old_totals[0] = 5;
  old_totals[23] = 77;
  uint8_t bytes[stats_file_size];
  encode_counters(old_totals, bytes);
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes), stats_ui_part_size);

  EXPECT_EQ(read_disk_counters(file), old_totals);
  counter_values delta{};
  delta[0] = 1;
  delta[counter_messages_sent] = 4;
  update_disk_counters(file, delta, stats_update::add);
  EXPECT_EQ(std::filesystem::file_size(file), stats_file_size);
  counter_values expected = old_totals;
  expected[0] = 6;
  expected[counter_messages_sent] = 4;
  EXPECT_EQ(read_disk_counters(file), expected);
  std::filesystem::remove_all(file.parent_path());
}

// Simulates an older writer that overwrites only the first 192 bytes in place; the core counters
// after byte 192 must survive.
TEST(StatsFile, AnEarlierVersionReadsAndRewritesOnlyItsPartAndLeavesTheCoresAlone) {
  const auto file = fresh_stats_file("new");
  counter_values totals{};
  totals[16] = 40;
  totals[counter_relay_packets_received] = 9;
  totals[counter_devices_online] = 3;
  update_disk_counters(file, totals, stats_update::add);

  // An earlier version: reads up to 192 bytes, adds its batch, writes 192 bytes in place.
  std::string content = file_bytes(file);
  ASSERT_EQ(content.size(), stats_file_size);
  counter_values seen = decode_counters(reinterpret_cast<const uint8_t*>(content.data()), stats_ui_part_size);
  EXPECT_EQ(seen[16], 40);
  seen[16] += 2;
  uint8_t rewritten[stats_file_size];
  encode_counters(seen, rewritten);
  {
    // Opening with in|out keeps the file's length, whereas a plain ofstream would truncate the
    // core part away.
    std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
    out.write(reinterpret_cast<const char*>(rewritten), stats_ui_part_size);
  }

  const counter_values after = read_disk_counters(file);
  EXPECT_EQ(after[16], 42);
  EXPECT_EQ(after[counter_relay_packets_received], 9);
  EXPECT_EQ(after[counter_devices_online], 3);
  std::filesystem::remove_all(file.parent_path());
}

TEST(StatsFile, ShortInputGivesZerosForWhatIsMissing) {
  counter_values values{};
  for (size_t i = 0; i < counter_count; ++i) values[i] = static_cast<int64_t>(i + 1);
  uint8_t bytes[stats_file_size];
  encode_counters(values, bytes);
  // 29 bytes hold three whole values plus 5 stray bytes; the partial value and everything after it
  // decode as 0.
  const counter_values read = decode_counters(bytes, 8 * 3 + 5);
  EXPECT_EQ(read[0], 1);
  EXPECT_EQ(read[2], 3);
  EXPECT_EQ(read[3], 0);
  EXPECT_EQ(read[23], 0);
}

// Ids count up from 0, each with its own block. take hands a block back once for an issued id and
// returns nothing for a repeated or unknown id. outstanding counts blocks issued but not yet
// taken.
TEST(StatsBuffers, IdsCountFromZeroAndSubmitOnce) {
  stats_buffers buffers;
  const auto first = buffers.issue();
  const auto second = buffers.issue();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->id, 0u);
  EXPECT_EQ(second->id, 1u);
  EXPECT_NE(first->block, second->block);
  auto taken = buffers.take(first->id);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken.get(), first->block);
  EXPECT_FALSE(buffers.take(first->id));  // already submitted
  EXPECT_FALSE(buffers.take(77));        // never issued
  EXPECT_EQ(buffers.outstanding(), 1u);
}

TEST(StatsBuffers, AddressesSurviveTheTripThroughALong) {
  stats_buffers buffers;
  for (int i = 0; i < 64; ++i) {
    const auto issued = buffers.issue();
    ASSERT_TRUE(issued);
    // Narrowing to int32 and widening back only reproduces the address if it lies below 2^31.
    const auto as_long = static_cast<int32_t>(reinterpret_cast<uintptr_t>(issued->block));
    auto* back = reinterpret_cast<stats_block*>(static_cast<uintptr_t>(as_long));
    ASSERT_EQ(back, issued->block);
    // Writing every value checks that the whole block is mapped and writable.
    for (size_t v = 0; v < stats_buffer_values; ++v) back->values[v] = static_cast<int64_t>(v);  // the whole block is ours
  }
}

TEST(StatsBuffers, ATakenLowPageIsPassedOverAndNeverReplaced) {
  stats_buffers buffers;
  const auto first = buffers.issue();
  ASSERT_TRUE(first);
  // Someone else holds the page the next search would start at.
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  void* wanted = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(first->block) + page);
  // MAP_FIXED_NOREPLACE fails instead of replacing an existing mapping, so the assert proves the
  // page right after the first block was free and is now held here.
  void* held = ::mmap(wanted, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  ASSERT_EQ(held, wanted);
  std::memset(held, 0x5A, page);

  const auto second = buffers.issue();
  ASSERT_TRUE(second);
  const auto address = reinterpret_cast<uintptr_t>(second->block);
  EXPECT_NE(second->block, held);
  // The second block must still end below 2^31 even though the adjacent page was taken.
  EXPECT_LT(address + sizeof(stats_block), uintptr_t{1} << 31);
  for (size_t v = 0; v < stats_buffer_values; ++v) second->block->values[v] = -1;
  // Filling the second block with -1 must leave the held page's 0x5A pattern intact at both ends.
  EXPECT_EQ(static_cast<unsigned char*>(held)[0], 0x5A);
  EXPECT_EQ(static_cast<unsigned char*>(held)[page - 1], 0x5A);
  ::munmap(held, page);
}

TEST(StatsBuffers, CopyIsBoundedToTheCountersThatExist) {
  stats_block block;
  for (size_t i = 0; i < stats_buffer_values; ++i) block.values[i] = static_cast<int64_t>(i);
  // Copies the first min(n, ui_counter_count) values, so 3 gives {0, 1, 2}, 32 and 0xFFFFFFFF both
  // stop at the UI count, and 0 gives an empty batch.
  EXPECT_EQ(batch_from_block(block, 3), (std::vector<int64_t>{0, 1, 2}));
  // A UI batch never reaches the core's counters.
  EXPECT_EQ(batch_from_block(block, 32).size(), ui_counter_count);
  EXPECT_EQ(batch_from_block(block, 0xFFFFFFFF).size(), ui_counter_count);
  EXPECT_EQ(batch_from_block(block, 0).size(), 0u);
}

}  // namespace
}  // namespace libcommunicator
