// Collects the logger's lines for a test and waits for expected ones.
#pragma once

#include "platform/log.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

class log_capture {
 public:
  log_capture() {
    tsy::set_log_sink([this](std::string_view line) {
      std::lock_guard guard(lock_);
      // Drop the "[%8d] " prefix.
      lines_.emplace_back(line.size() > 11 ? line.substr(11) : line);
      changed_.notify_all();
    });
  }
  ~log_capture() { tsy::set_log_sink(nullptr); }

  std::vector<std::string> lines() {
    std::lock_guard guard(lock_);
    return lines_;
  }
  int count(const std::string& text) {
    auto all = lines();
    return static_cast<int>(std::count(all.begin(), all.end(), text));
  }
  bool wait_for(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return wait_for_count(text, 1, timeout);
  }
  // Waits until `text` has been logged at least `times` times.
  bool wait_for_count(const std::string& text, int times,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(
        guard, timeout, [&] { return std::count(lines_.begin(), lines_.end(), text) >= times; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};
