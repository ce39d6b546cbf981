/*
 * Wraps readline's callback interface into a terminal that is driven by the caller's poll loop.
 * The constructor installs the handler and loads sealed history, the destructor removes it and
 * saves. wait multiplexes standard input with two other descriptors and feeds typed bytes either
 * to readline or, when input is not a terminal, to a line splitter of its own. Both paths end in
 * the same on_line and on_end callbacks, reached through file-level pointers that only one live
 * terminal may set.
 */
#include "tools/tessary/terminal.h"
#include "tools/tessary/sealed_file.h"

#include "platform/log.h"

#include <poll.h>
#include <sodium.h>
#include <unistd.h>

#include <readline/history.h>
#include <readline/readline.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace tessary_tool {

namespace {

// Passed to stifle_history, so both readline's list and the saved file hold at most this many
// lines.
constexpr int kept_lines = 1000;

// readline's callback interface takes a plain function; there is one terminal.
std::function<void(const std::string&)>* line_handler = nullptr;
std::function<void()>* end_handler = nullptr;
// While a finished line is handled, readline has already moved below it and shows no
// prompt: output is printed plainly then, and the prompt follows once the handler returns.
bool handling_line = false;

bool blank(const std::string& text) { return text.find_first_not_of(" \t") == std::string::npos; }

// readline passes null at end of input; otherwise it hands over a malloc'ed string that is copied
// and then freed here.
void line_entered(char* line) {
  if (!line) {
    if (end_handler) (*end_handler)();
    return;
  }
  const std::string text(line);
  std::free(line);
  // Lines of only spaces and tabs are not recalled with Up.
  if (!blank(text)) add_history(text.c_str());
  handling_line = true;
  if (line_handler) (*line_handler)(text);
  handling_line = false;
}

}  // namespace

terminal::terminal(std::string prompt, std::filesystem::path history_file,
                   std::function<void(const std::string&)> on_line, std::function<void()> on_end)
    : interactive_(isatty(STDIN_FILENO) == 1),
      history_file_(std::move(history_file)),
      on_line_(std::move(on_line)),
      on_end_(std::move(on_end)) {
  // The handlers point at this object's members; the destructor clears them, so at most one
  // terminal may be alive at a time.
  line_handler = &on_line_;
  end_handler = &on_end_;
  if (interactive_) {
    rl_catch_signals = 0;  // the program takes SIGINT and SIGTERM itself
    stifle_history(kept_lines);
    load_history();
    rl_callback_handler_install(prompt.c_str(), line_entered);
  }
}

terminal::~terminal() {
  if (interactive_) {
    // The handler is removed before anything is printed, and the newline leaves the shell on a
    // fresh line after the last prompt.
    rl_callback_handler_remove();
    std::fputs("\n", stdout);
    save_history();
  }
  line_handler = nullptr;
  end_handler = nullptr;
}

void terminal::load_history() {
  if (history_file_.empty()) return;
  std::vector<uint8_t> plain;
  std::string reason;
  const sealed_read result = read_sealed(history_file_, plain, reason);
  // A missing file loads nothing; an unreadable one is logged and renamed, so the next save starts
  // a new file instead of replacing it.
  if (result == sealed_read::unreadable) {
    tsy::log("typed-line history %s not read (%s); set aside", history_file_.c_str(), reason.c_str());
    set_aside(history_file_);
  }
  std::string line;
  // Only bytes ended by '\n' form a line, which is the format save_history writes; each line
  // buffer is wiped before it is reused.
  for (const uint8_t byte : plain) {
    if (byte != '\n') {
      line.push_back(static_cast<char>(byte));
      continue;
    }
    if (!blank(line)) add_history(line.c_str());
    sodium_memzero(line.data(), line.size());
    line.clear();
  }
  if (!plain.empty()) sodium_memzero(plain.data(), plain.size());
}

void terminal::save_history() {
  if (history_file_.empty()) return;
  std::vector<uint8_t> plain;
  // history_base is the number of the oldest kept entry, so this covers the whole stifled list in
  // order.
  for (int i = 0; i < history_length; ++i) {
    const HIST_ENTRY* entry = history_get(history_base + i);
    if (!entry || !entry->line) continue;
    const std::string text(entry->line);
    plain.insert(plain.end(), text.begin(), text.end());
    plain.push_back('\n');
  }
  std::string reason;
  if (!write_sealed(history_file_, plain, reason)) tsy::log("typed-line history not saved: %s", reason.c_str());
  if (!plain.empty()) sodium_memzero(plain.data(), plain.size());
  // Readline's copies are dropped once the file is written or the failure logged.
  clear_history();
}

terminal::woken terminal::wait(int window_fd, int signal_fd) {
  pollfd fds[3] = {{STDIN_FILENO, POLLIN, 0}, {window_fd, POLLIN, 0}, {signal_fd, POLLIN, 0}};
  // No timeout; a poll error returns typed so the caller simply waits again.
  const int ready = ::poll(fds, 3, -1);
  if (ready < 0) return woken::typed;
  // When several descriptors are ready at once, a signal wins over the window and the window over
  // typed input.
  if (fds[2].revents & POLLIN) return woken::signal;
  if (fds[1].revents & POLLIN) return woken::window;
  // Hang-up and error on standard input are taken as input, so the read below can see the end.
  if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) return woken::typed;
  if (interactive_) {
    // Reads one character; readline calls line_entered once a line is complete.
    rl_callback_read_char();
    return woken::typed;
  }
  char buffer[4096];
  const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
  // Zero or an error is end of input: a final line without a newline is delivered first, then
  // on_end.
  if (got <= 0) {
    if (!pending_.empty()) on_line_(std::exchange(pending_, {}));
    on_end_();
    return woken::typed;
  }
  pending_.append(buffer, static_cast<size_t>(got));
  // For example, with "ab\r\ncd" pending, "ab" is delivered and "cd" waits for its newline or for
  // end of input.
  for (size_t end; (end = pending_.find('\n')) != std::string::npos;) {
    std::string line = pending_.substr(0, end);
    pending_.erase(0, end + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    on_line_(line);
  }
  return woken::typed;
}

void terminal::print(const std::string& line) {
  // While a line is handled readline shows no prompt, so nothing needs wiping or redrawing.
  if (!interactive_ || handling_line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    return;
  }
  // Wipe the prompt and the half-typed line, print, and draw both again below.
  rl_clear_visible_line();
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  rl_on_new_line();
  rl_redisplay();
}

void terminal::interrupt() {
  if (!interactive_) return;
  // Moving the cursor to the end first makes "^C" appear after the whole half-typed line, not
  // where the cursor was.
  rl_point = rl_end;
  rl_redisplay();
  std::fputs("^C\n", stdout);
  rl_replace_line("", 0);
  std::fflush(stdout);
  rl_on_new_line();
  rl_redisplay();
}

}  // namespace tessary_tool
