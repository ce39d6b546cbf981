/*
 * Formats printf-style messages into timestamped lines and sends them to a sink, an optional
 * append-only file copy and standard output. One lazily built logger_state holds the lock, the
 * sink, the file descriptor, the start time and whether stdout is a terminal. log() formats
 * outside the lock and writes inside it, so lines from different threads never interleave.
 * printable_log_text escapes control bytes and malformed UTF-8 but passes colour sequences through
 * whole. log_signal_safe takes no lock and needs log_signal_safe_ready() to have copied the start
 * time into an atomic first.
 */
#include "platform/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

namespace tsy {
namespace {

// Size of log()'s stack buffer including the terminator, so a message keeps at most 4999
// characters; log_signal_safe cuts its text to the same length.
constexpr size_t message_capacity = 5000;

struct logger_state {
  std::mutex lock;
  log_sink sink;
  int file_fd = -1;  // a copy of every line, when a host asked for one
  // Both members are fixed when state() first runs, so the seconds in the prefix count from the
  // first use of the logger, and the terminal check is never repeated.
  const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  const bool colour_terminal = isatty(STDOUT_FILENO) == 1;
};

logger_state& state() {
  static logger_state s;
  return s;
}

// The logger's start as monotonic nanoseconds, readable from a signal handler.
std::atomic<int64_t> started_nanoseconds{0};

// Loops because write may accept fewer bytes than asked; it retries on EINTR and gives up silently
// on any other error or on a zero-byte write, since the logger has nowhere to report its own
// failure.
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
  // Seconds are widened to 64 bits before multiplying, so the nanosecond total cannot overflow.
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

namespace {

// The length of an ANSI colour sequence (ESC [ n;...m) starting at `at`, or 0.
size_t colour_sequence_length(std::string_view text, size_t at) {
  // Reads text[at] before any bounds test, so callers must pass at < size; an ESC that is not
  // followed by '[' is not a sequence.
  if (text[at] != '\33' || at + 1 >= text.size() || text[at + 1] != '[') return 0;
  size_t end = at + 2;
  while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == ';')) ++end;
  // A terminating 'm' is required: "\33[31m" gives 5, while "\33[1;31" with no 'm' gives 0, and
  // its ESC is then hex-escaped by printable_log_text.
  return end < text.size() && text[end] == 'm' ? end + 1 - at : 0;
}

// The length of a well-formed UTF-8 sequence of two to four bytes starting at `at`, or 0.
size_t utf8_sequence_length(std::string_view text, size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  size_t length = 0;
  uint32_t code = 0;
  // Leads 0xc0 and 0xc1 are excluded because they can only start overlong two-byte forms; leads
  // above 0xf4 would pass U+10FFFF.
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2, code = lead & 0x1fu;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3, code = lead & 0x0fu;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4, code = lead & 0x07u;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xc0u) != 0x80u) return 0;
    code = (code << 6) | (next & 0x3fu);
  }
  // Example: e0 80 80 decodes to 0 with length 3, which is below 0x800, so it is rejected and each
  // of the three bytes is escaped.
  const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
  const bool surrogate = code >= 0xd800 && code <= 0xdfff;
  return overlong || surrogate || code > 0x10ffff ? 0 : length;
}

}  // namespace

std::string strip_colours(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Moves i onto the sequence's last byte; the loop increment then steps past it.
    if (const size_t skip = colour_sequence_length(text, i)) {
      i += skip - 1;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string printable_log_text(std::string_view text, bool keep_colours) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (const size_t colour = colour_sequence_length(text, i)) {
      if (keep_colours) out.append(text.substr(i, colour));
      i += colour;
      continue;
    }
    const auto byte = static_cast<unsigned char>(text[i]);
    // Printable ASCII and tab pass through. Every other byte below 0x80, including '\n', '\r' and
    // DEL, gets 0 from utf8_sequence_length and so falls through to the \xNN escape.
    if ((byte >= 0x20 && byte < 0x7f) || byte == '\t') {
      out.push_back(static_cast<char>(byte));
      ++i;
      continue;
    }
    if (const size_t sequence = utf8_sequence_length(text, i)) {
      out.append(text.substr(i, sequence));
      i += sequence;
      continue;
    }
    // Example: a lone 0xff becomes the four characters \xff.
    out += "\\x";
    out.push_back(hex[byte >> 4]);
    out.push_back(hex[byte & 0x0f]);
    ++i;
  }
  return out;
}

void log(const char* format, ...) {
  char message[message_capacity];
  va_list args;
  va_start(args, format);
  // vsnprintf truncates to message_capacity - 1 bytes and terminates the buffer, so the strlen
  // below stays in bounds.
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);

  // A message's own line break would end the line early: the line ends it.
  size_t length = std::strlen(message);
  while (length > 0 && (message[length - 1] == '\n' || message[length - 1] == '\r')) message[--length] = '\0';

  auto& s = state();
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - s.started).count();
  char prefix[24];
  // %8d pads to eight places; a larger count only widens the prefix.
  std::snprintf(prefix, sizeof prefix, "[%8d] ", static_cast<int>(seconds));
  std::lock_guard guard(s.lock);
  // The file and the sink get colour-free text. A sink replaces standard output entirely; with
  // only a file set, the line also goes on to stdout.
  if (s.file_fd >= 0 || s.sink) {
    const std::string line = prefix + printable_log_text(message, false);
    if (s.file_fd >= 0) {
      const std::string file_line = line + "\n";
      write_all(s.file_fd, file_line.data(), file_line.size());
    }
    if (s.sink) {
      s.sink(line);
      return;
    }
  }
  // Colours are kept only when stdout is a terminal.
  const std::string text = printable_log_text(message, s.colour_terminal);
  // Ends in "\r\n", while the file copy ends in "\n". The flush makes each line appear at once
  // even when stdout is buffered.
  std::fprintf(stdout, "%s%s\r\n", prefix, text.c_str());
  std::fflush(stdout);
}

bool copy_log_to_file(const std::string& path) {
  // O_APPEND puts every write at the file's end. Opening happens before the lock is taken, so a
  // slow open does not hold up other loggers.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  auto& s = state();
  std::lock_guard guard(s.lock);
  // A later call replaces the earlier file. Its descriptor is closed under the lock, so no log()
  // call can write to it after the close.
  if (s.file_fd >= 0) ::close(s.file_fd);
  s.file_fd = fd;
  return true;
}

void log_signal_safe_ready() {
  // Calls state() here, outside any signal handler, because its static initialisation is not safe
  // inside one.
  const auto started = state().started;
  const auto age = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
  // Turns the steady_clock start into CLOCK_MONOTONIC nanoseconds by subtracting the logger's age
  // from the current monotonic time. log_signal_safe can then work out seconds with clock_gettime
  // alone.
  started_nanoseconds.store(monotonic_nanoseconds() - age.count());
}

void log_signal_safe(const char* text) {
  int64_t seconds = (monotonic_nanoseconds() - started_nanoseconds.load()) / 1'000'000'000;
  // Clamps the small negative values that can appear when the two clocks disagree.
  if (seconds < 0) seconds = 0;
  // "[%8d] ": the number right-aligned in eight places.
  char prefix[32];
  size_t length = 0;
  char digits[24];
  size_t count = 0;
  // Digits come out least significant first and are copied back in reverse; the do-while makes 0
  // print as "0".
  do {
    digits[count++] = static_cast<char>('0' + seconds % 10);
    seconds /= 10;
  } while (seconds > 0 && count < sizeof digits);
  prefix[length++] = '[';
  // Pads to eight columns; a longer number is not cut.
  for (size_t pad = count; pad < 8; ++pad) prefix[length++] = ' ';
  while (count > 0) prefix[length++] = digits[--count];
  prefix[length++] = ']';
  prefix[length++] = ' ';
  const size_t text_length = std::strlen(text);
  // Keeps at most message_capacity - 1 bytes, as log() does, without copying the text.
  const size_t kept = text_length < message_capacity - 1 ? text_length : message_capacity - 1;
  write_all(STDOUT_FILENO, prefix, length);
  write_all(STDOUT_FILENO, text, kept);
  // The line is written in three separate calls under no lock, so a concurrent log() line can land
  // between them.
  write_all(STDOUT_FILENO, "\r\n", 2);
}

void set_log_sink(log_sink sink) {
  auto& s = state();
  std::lock_guard guard(s.lock);
  // Moving in an empty function clears the sink, and later lines go to standard output again.
  s.sink = std::move(sink);
}

}  // namespace tsy
