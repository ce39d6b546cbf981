// Captures the logger's lines for a test's lifetime.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/log.h"

namespace tsy::test {

// While alive, keeps every logger line in memory. The destructor installs an empty sink, so lines
// logged after the capture ends are not kept.
class log_capture {
 public:
  log_capture() {
    tsy::set_log_sink([this](std::string_view line) {
      // lock_ keeps the sink's appends from racing with contains, all and clear.
      std::lock_guard guard(lock_);
      lines_.emplace_back(line);
    });
  }
  ~log_capture() { tsy::set_log_sink({}); }
  bool contains(const std::string& fragment) {
    std::lock_guard guard(lock_);
    // Substring match against each captured line.
    for (const auto& l : lines_)
      if (l.find(fragment) != std::string::npos) return true;
    return false;
  }
  std::string all() {
    std::lock_guard guard(lock_);
    std::string text;
    for (const auto& l : lines_) text += l + "\n";
    return text;
  }
  void clear() {
    std::lock_guard guard(lock_);
    lines_.clear();
  }

 private:
  std::mutex lock_;
  std::vector<std::string> lines_;
};

}  // namespace tsy::test
