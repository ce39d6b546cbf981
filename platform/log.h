// The one logger of the service core.
// Lines are "[%8d] %s\r\n": whole seconds since the logger started, then the message
// (at most 4999 characters). ANSI colour sequences (ESC [ n;...m) reach a terminal
// unchanged and are stripped when standard output is not a terminal; other non-printable
// bytes are shown escaped.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tsy {

void log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Routes finished lines (without the "\r\n") to a sink instead of standard output;
// an empty function restores standard output. Used by tests and host programs.
using log_sink = std::function<void(std::string_view line)>;
void set_log_sink(log_sink sink);

// Also appends every line, without colours and ending in "\n", to `path` (created with
// mode 0600 when absent). False when the file cannot be opened.
bool copy_log_to_file(const std::string& path);

// Removes ANSI colour sequences from a message.
std::string strip_colours(std::string_view text);

// A message as a line of the log shows it: control bytes (tab aside), line breaks and bytes that are
// not well-formed UTF-8 become \xNN, so that peer data cannot garble a terminal or forge
// a line; colour sequences are kept or dropped.
std::string printable_log_text(std::string_view text, bool keep_colours);

}  // namespace tsy

namespace tsy {

// Writes one line "[%8d] text\r\n" to standard output with only calls that are safe in
// a signal handler (no lock, no allocation, no formatting of the text; the sink is
// bypassed). For the crash handler; log_signal_safe_ready() beforehand fixes the
// logger's start time.
void log_signal_safe(const char* text);
void log_signal_safe_ready();

}  // namespace tsy
