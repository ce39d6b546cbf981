// invites.dat as read at the start of every poll.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>

#include "directory/invites_store.h"
#include "platform/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built once per process; the pid in the name keeps parallel fuzzer processes apart, and
  // /dev/shm is used where it exists so the files stay in memory.
  static const std::filesystem::path folder = [] {
    tsy::set_log_sink([](std::string_view) {});
    const std::filesystem::path base =
        std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
    const auto dir = base / ("tsy-fuzz-invites-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return dir;
  }();
  {
    // Truncating means each run's file holds exactly this input, and the closing brace flushes and
    // closes the stream before the load reads it.
    std::ofstream out(libcommunicator::invites_path(folder), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const auto state = libcommunicator::load_invites_store(folder);
  // Saving whatever state the loader accepted runs the writer on it; the next run truncates the
  // file again.
  libcommunicator::save_invites_store(folder, state);
  return 0;
}
