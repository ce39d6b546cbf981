#include "platform/log.h"

#include <unistd.h>

#include <chrono>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace tsy {
namespace {

constexpr size_t message_capacity = 5000;

struct logger_state {
  std::mutex lock;
  log_sink sink;
  const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  const bool colour_terminal = isatty(STDOUT_FILENO) == 1;
};

logger_state& state() {
  static logger_state s;
  return s;
}

}  // namespace

std::string strip_colours(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\33' && i + 1 < text.size() && text[i + 1] == '[') {
      size_t j = i + 2;
      while (j < text.size() && (std::isdigit(static_cast<unsigned char>(text[j])) || text[j] == ';')) ++j;
      if (j < text.size() && text[j] == 'm') {
        i = j;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

void log(const char* format, ...) {
  char message[message_capacity];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);

  auto& s = state();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - s.started).count();
  std::lock_guard guard(s.lock);
  if (s.sink) {
    char line[message_capacity + 16];
    std::snprintf(line, sizeof line, "[%8d] %s", static_cast<int>(seconds), strip_colours(message).c_str());
    s.sink(line);
    return;
  }
  const std::string text = s.colour_terminal ? std::string(message) : strip_colours(message);
  std::fprintf(stdout, "[%8d] %s\r\n", static_cast<int>(seconds), text.c_str());
  std::fflush(stdout);
}

void set_log_sink(log_sink sink) {
  auto& s = state();
  std::lock_guard guard(s.lock);
  s.sink = std::move(sink);
}

}  // namespace tsy
