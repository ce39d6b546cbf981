#include "tools/tessary/terminal.h"

#include <poll.h>
#include <unistd.h>

#include <readline/history.h>
#include <readline/readline.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace tessary_tool {

namespace {

// readline's callback interface takes a plain function; there is one terminal.
std::function<void(const std::string&)>* line_handler = nullptr;
std::function<void()>* end_handler = nullptr;

void line_entered(char* line) {
  if (!line) {
    if (end_handler) (*end_handler)();
    return;
  }
  const std::string text(line);
  std::free(line);
  if (!text.empty()) add_history(text.c_str());
  if (line_handler) (*line_handler)(text);
}

}  // namespace

terminal::terminal(std::string prompt, std::function<void(const std::string&)> on_line, std::function<void()> on_end)
    : interactive_(isatty(STDIN_FILENO) == 1), on_line_(std::move(on_line)), on_end_(std::move(on_end)) {
  line_handler = &on_line_;
  end_handler = &on_end_;
  if (interactive_) {
    rl_catch_signals = 0;  // the program takes SIGINT and SIGTERM itself
    rl_callback_handler_install(prompt.c_str(), line_entered);
  }
}

terminal::~terminal() {
  if (interactive_) {
    rl_callback_handler_remove();
    std::fputs("\n", stdout);
  }
  line_handler = nullptr;
  end_handler = nullptr;
}

terminal::woken terminal::wait(int window_fd, int signal_fd) {
  pollfd fds[3] = {{STDIN_FILENO, POLLIN, 0}, {window_fd, POLLIN, 0}, {signal_fd, POLLIN, 0}};
  const int ready = ::poll(fds, 3, -1);
  if (ready < 0) return woken::typed;
  if (fds[2].revents & POLLIN) return woken::signal;
  if (fds[1].revents & POLLIN) return woken::window;
  if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) return woken::typed;
  if (interactive_) {
    rl_callback_read_char();
    return woken::typed;
  }
  char buffer[4096];
  const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
  if (got <= 0) {
    if (!pending_.empty()) on_line_(std::exchange(pending_, {}));
    on_end_();
    return woken::typed;
  }
  pending_.append(buffer, static_cast<size_t>(got));
  for (size_t end; (end = pending_.find('\n')) != std::string::npos;) {
    std::string line = pending_.substr(0, end);
    pending_.erase(0, end + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    on_line_(line);
  }
  return woken::typed;
}

void terminal::print(const std::string& line) {
  if (!interactive_) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    return;
  }
  // Take the half-typed line away, print, and put it back.
  const int point = rl_point;
  char* typed = rl_copy_text(0, rl_end);
  rl_save_prompt();
  rl_replace_line("", 0);
  rl_redisplay();
  std::printf("\r\033[K%s\n", line.c_str());
  rl_restore_prompt();
  rl_replace_line(typed, 0);
  rl_point = point;
  rl_redisplay();
  std::free(typed);
  std::fflush(stdout);
}

}  // namespace tessary_tool
