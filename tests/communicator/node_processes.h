// Programs of the build (and third-party peers) run as child processes with their output
// in a file, and a private network namespace for tests that run whole installations.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace node_processes {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A namespace of our own: loopback up, and a veth pair whose far end holds the gateway
// address of the default route.
inline bool enter_private_network() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  return run("ip link set lo up") && run("ip link add tsy0 type veth peer name tsy1") &&
         run("ip addr add 10.201.0.2/24 dev tsy0") && run("ip addr add 10.201.0.1/24 dev tsy1") &&
         run("ip link set tsy0 up") && run("ip link set tsy1 up") && run("ip route add default via 10.201.0.1");
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Lower-case hex of a run of bytes (a hash, a key).
template <class Bytes>
std::string hex_of(const Bytes& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

inline size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A program of the build, its standard output in a file.
class program {
 public:
  program(std::string path, fs::path log) : path_(std::move(path)), log_(std::move(log)) {}
  program(const program&) = delete;
  program& operator=(const program&) = delete;
  ~program() { stop(SIGKILL); }

  void start(const std::vector<std::string>& args) {
    std::vector<char*> argv{path_.data()};
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // The test blocks no signals, but a child must not inherit a blocked mask either.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    ASSERT_EQ(posix_spawn(&pid_, path_.c_str(), &actions, &attributes, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  void signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  // Sends `sig` and waits for the exit; the exit code, or -1.
  int stop(int sig = SIGTERM) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, sig);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Sends `sig` and waits up to `grace` for the exit, then kills; the exit code, or -1.
  int stop_within(int sig, std::chrono::milliseconds grace) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, sig);
    const auto until = std::chrono::steady_clock::now() + grace;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string log() const { return read_file(log_); }
  // Waits until the log holds `text` at least `times` times.
  bool wait_for(const std::string& text, std::chrono::seconds timeout, size_t times = 1) const {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (count_of(log(), text) >= times) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

 private:
  std::string path_;
  fs::path log_;
  pid_t pid_ = -1;
};

}  // namespace node_processes
