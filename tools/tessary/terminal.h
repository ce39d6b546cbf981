// The prompt a person types at: readline's line editing and history, with lines from the
// service printed above the prompt without disturbing what is being typed. When standard
// input is not a terminal, lines are read plainly and nothing is echoed.
#pragma once

#include <functional>
#include <string>

namespace tessary_tool {

class terminal {
 public:
  // `on_line` gets every entered line; an end of input (Ctrl-D) calls `on_end`.
  terminal(std::string prompt, std::function<void(const std::string&)> on_line, std::function<void()> on_end);
  ~terminal();
  terminal(const terminal&) = delete;
  terminal& operator=(const terminal&) = delete;

  enum class woken { typed, window, signal };
  // Waits for typed input, the window's descriptor or the signal descriptor, whichever
  // comes first, and hands typed characters to readline.
  woken wait(int window_fd, int signal_fd);
  // Prints a line above the prompt.
  void print(const std::string& line);

 private:
  bool interactive_;
  std::string pending_;  // plain mode: bytes of an unfinished line
  std::function<void(const std::string&)> on_line_;
  std::function<void()> on_end_;
};

}  // namespace tessary_tool
