// A child program with its standard input and output on pipes: lines written to it,
// lines read from it by a thread of its own and waited for by prefix. The destructor
// closes its input, waits a little for it to end, and kills it if it does not.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace service_test {

class child_process {
 public:
  explicit child_process(std::vector<std::string> argv) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
    reader_ = std::thread([this] { read_lines(); });
  }
  ~child_process() { finish(std::chrono::seconds(60)); }
  child_process(const child_process&) = delete;
  child_process& operator=(const child_process&) = delete;

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  void send(const std::string& line) {
    const std::string text = line + "\n";
    [[maybe_unused]] auto written = ::write(to_child_, text.data(), text.size());
  }

  // The first line not yet taken that starts with `prefix` (or holds it, when `anywhere`);
  // lines before it stay.
  std::optional<std::string> wait_for(const std::string& prefix, std::chrono::milliseconds limit,
                                      bool anywhere = false) {
    std::unique_lock guard(lock_);
    std::optional<std::string> found;
    changed_.wait_for(guard, limit, [&] {
      for (auto it = lines_.begin(); it != lines_.end(); ++it)
        if (anywhere ? it->find(prefix) != std::string::npos : it->compare(0, prefix.size(), prefix) == 0) {
          found = *it;
          lines_.erase(it);
          return true;
        }
      return closed_;
    });
    return found;
  }

  std::vector<std::string> seen() {
    std::lock_guard guard(lock_);
    return all_;
  }

  // Closes its input and waits for it to exit; kills it after `limit`.
  int finish(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return -1;
    if (to_child_ >= 0) ::close(to_child_), to_child_ = -1;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
    if (reader_.joinable()) reader_.join();
    ::close(from_child_);
    return status;
  }

 private:
  void read_lines() {
    std::string pending;
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::read(from_child_, buffer, sizeof buffer);
      if (got <= 0) break;
      pending.append(buffer, static_cast<size_t>(got));
      for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
        std::lock_guard guard(lock_);
        lines_.push_back(pending.substr(0, end));
        all_.push_back(lines_.back());
        pending.erase(0, end + 1);
        changed_.notify_all();
      }
    }
    std::lock_guard guard(lock_);
    closed_ = true;
    changed_.notify_all();
  }

  pid_t pid_ = -1;
  int to_child_ = -1, from_child_ = -1;
  std::thread reader_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::string> lines_;
  std::vector<std::string> all_;
  bool closed_ = false;
};

// A base port on loopback whose next `count` ports are free now.
// The first of `count` consecutive loopback UDP ports that are free now, trying the runs of
// this process from the `skip`-th on; 0 when none is.
inline uint16_t free_port_run(int count, int skip = 0) {
  for (int attempt = skip; attempt < skip + 50; ++attempt) {
    const uint16_t base = static_cast<uint16_t>(30000 + (::getpid() * 7 + attempt * 97) % 20000);
    bool all_free = true;
    for (int i = 0; i < count && all_free; ++i) {
      const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(base + i));
      all_free = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(s);
    }
    if (all_free) return base;
  }
  return 0;
}

inline std::string field(const std::string& line, size_t index) {
  std::istringstream in(line);
  std::string word;
  for (size_t i = 0; i <= index && (in >> word); ++i) {
  }
  return word;
}

}  // namespace service_test
