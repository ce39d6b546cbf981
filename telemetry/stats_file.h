// stats.dat: the persistent counter totals of a data folder.
//
// Layout: no header and no checksum.
//   offset 8 i, size 8: counter i (0..33) as a signed 64-bit little-endian integer
// The first 192 bytes are the UI's 24 counters, the whole file of earlier versions; the
// core's counters follow them. A missing or short file (an earlier version's) reads as
// zeros for what is missing. Earlier versions read and rewrite only the first 192
// bytes in place, which leaves the core's counters as they are.
//
// Every change is a read-add-write under the file's exclusive lock (the file layer
// retries a held lock 5 times, 1 s apart), which serialises writers in every thread
// and process of the user.
#pragma once

#include <cstddef>
#include <filesystem>

#include "telemetry/counters.h"

namespace libcommunicator {

constexpr size_t stats_value_size = 8;
constexpr size_t stats_file_size = counter_count * stats_value_size;
constexpr size_t stats_ui_part_size = ui_counter_count * stats_value_size;  // 192

std::filesystem::path stats_path(const std::filesystem::path& dir);  // stats.dat

// Reads the totals; throws a system error when the file exists but cannot be read.
counter_values read_disk_counters(const std::filesystem::path& file);

enum class stats_update { add, subtract };

// Adds (or subtracts) `delta` to the totals in the file, creating it when absent.
// Throws a system error on a file error and std::runtime_error("short write to
// stats.dat") when not every byte could be written.
void update_disk_counters(const std::filesystem::path& file, const counter_values& delta, stats_update how);

// The byte form of the totals and back.
void encode_counters(const counter_values& values, uint8_t (&out)[stats_file_size]);
counter_values decode_counters(const uint8_t* bytes, size_t length);

}  // namespace libcommunicator
