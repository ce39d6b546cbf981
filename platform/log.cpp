#include "platform/log.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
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

// The logger's start as monotonic nanoseconds, readable from a signal handler.
std::atomic<int64_t> started_nanoseconds{0};

void write_all(int fd, const char* bytes, size_t length) {
  while (length > 0) {
    const ssize_t put = ::write(fd, bytes, length);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    bytes += put;
    length -= static_cast<size_t>(put);
  }
}

int64_t monotonic_nanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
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
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - s.started).count();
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

void log_signal_safe_ready() {
  const auto started = state().started;
  const auto age = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
  started_nanoseconds.store(monotonic_nanoseconds() - age.count());
}

void log_signal_safe(const char* text) {
  int64_t seconds = (monotonic_nanoseconds() - started_nanoseconds.load()) / 1'000'000'000;
  if (seconds < 0) seconds = 0;
  // "[%8d] ": the number right-aligned in eight places.
  char prefix[32];
  size_t length = 0;
  char digits[24];
  size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + seconds % 10);
    seconds /= 10;
  } while (seconds > 0 && count < sizeof digits);
  prefix[length++] = '[';
  for (size_t pad = count; pad < 8; ++pad) prefix[length++] = ' ';
  while (count > 0) prefix[length++] = digits[--count];
  prefix[length++] = ']';
  prefix[length++] = ' ';
  const size_t text_length = std::strlen(text);
  const size_t kept = text_length < message_capacity - 1 ? text_length : message_capacity - 1;
  write_all(STDOUT_FILENO, prefix, length);
  write_all(STDOUT_FILENO, text, kept);
  write_all(STDOUT_FILENO, "\r\n", 2);
}

void set_log_sink(log_sink sink) {
  auto& s = state();
  std::lock_guard guard(s.lock);
  s.sink = std::move(sink);
}

}  // namespace tsy
