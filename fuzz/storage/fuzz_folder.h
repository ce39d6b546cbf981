// A private data folder and master key for a fuzzer run (in memory where possible).
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/log.h"

inline std::filesystem::path fuzz_folder(const char* name) {
  static const std::filesystem::path folder = [name] {
    const std::filesystem::path base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
    const auto dir = base / (std::string("tsy-fuzz-") + name + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "data");
    ::setenv("TESSARY_MASTER_KEY_FILE", (dir / "master.key").c_str(), 1);
    tsy::set_log_sink([](std::string_view) {});
    return dir / "data";
  }();
  return folder;
}
