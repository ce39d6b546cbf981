// The prompt a person types at: readline's line editing, with lines from the service
// printed above the prompt without disturbing what is being typed. Earlier lines come
// back with Up; they are kept, sealed, in a file of the data folder. When standard input
// is not a terminal, lines are read plainly and nothing is echoed.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace tessary_tool {

class terminal {
 public:
  // `on_line` gets every entered line; an end of input (Ctrl-D) calls `on_end`.
  // `history_file` holds the recalled lines between runs (empty: none kept).
  terminal(std::string prompt, std::filesystem::path history_file, std::function<void(const std::string&)> on_line,
           std::function<void()> on_end);
  ~terminal();
  terminal(const terminal&) = delete;
  terminal& operator=(const terminal&) = delete;

  bool interactive() const { return interactive_; }

  enum class woken { typed, window, signal };
  // Waits for typed input, the window's descriptor or the signal descriptor, whichever
  // comes first, and hands typed characters to readline.
  woken wait(int window_fd, int signal_fd);
  // Prints a line above the prompt; the half-typed line stays as it was.
  void print(const std::string& line);
  // Ctrl-C: the half-typed line is dropped and a fresh prompt shown.
  void interrupt();

 private:
  void load_history();
  void save_history();

  bool interactive_;
  std::filesystem::path history_file_;
  std::string pending_;  // plain mode: bytes of an unfinished line
  std::function<void(const std::string&)> on_line_;
  std::function<void()> on_end_;
};

}  // namespace tessary_tool
