#include "telemetry/stats_file.h"

#include <stdexcept>
#include <system_error>

#include "storage/file_handle.h"
#include "storage/system_error.h"

namespace libcommunicator {

std::filesystem::path stats_path(const std::filesystem::path& dir) { return dir / "stats.dat"; }

void encode_counters(const counter_values& values, uint8_t (&out)[stats_file_size]) {
  for (size_t i = 0; i < counter_count; ++i) {
    const auto value = static_cast<uint64_t>(values[i]);
    for (size_t b = 0; b < stats_value_size; ++b)
      out[i * stats_value_size + b] = static_cast<uint8_t>(value >> (8 * b));
  }
}

counter_values decode_counters(const uint8_t* bytes, size_t length) {
  counter_values values{};
  for (size_t i = 0; i < counter_count && (i + 1) * stats_value_size <= length; ++i) {
    uint64_t value = 0;
    for (size_t b = 0; b < stats_value_size; ++b)
      value |= static_cast<uint64_t>(bytes[i * stats_value_size + b]) << (8 * b);
    values[i] = static_cast<int64_t>(value);
  }
  return values;
}

counter_values read_disk_counters(const std::filesystem::path& file) {
  file_handle handle;
  try {
    handle.open(file, 0);
  } catch (const std::system_error&) {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec) && !ec) return counter_values{};
    throw;
  }
  uint8_t bytes[stats_file_size] = {};
  const size_t got = handle.read(bytes, sizeof bytes);
  return decode_counters(bytes, got);
}

void update_disk_counters(const std::filesystem::path& file, const counter_values& delta, stats_update how) {
  file_handle handle(file, file_handle::open_read_write | file_handle::open_always | file_handle::open_exclusive);
  uint8_t bytes[stats_file_size] = {};
  const size_t got = handle.read(bytes, sizeof bytes);
  counter_values totals = decode_counters(bytes, got);
  for (size_t i = 0; i < counter_count; ++i) {
    // Wrapping 64-bit arithmetic, as the totals' two's-complement form adds.
    const auto a = static_cast<uint64_t>(totals[i]);
    const auto d = static_cast<uint64_t>(delta[i]);
    totals[i] = static_cast<int64_t>(how == stats_update::add ? a + d : a - d);
  }
  encode_counters(totals, bytes);
  handle.seek(0);
  try {
    handle.write(bytes, sizeof bytes);
  } catch (const std::system_error& e) {
    // A full disk stops the write part-way.
    if (e.code() == storage_errc::disk_full) throw std::runtime_error("short write to stats.dat");
    throw;
  }
}

}  // namespace libcommunicator
