// A private D-Bus (a real dbus-daemon with a configuration written into a temporary
// folder) and a small stand-in for logind on it: it owns org.freedesktop.login1, answers
// Manager.Inhibit with the write end of a pipe, emits PrepareForSleep on request and
// notices when an inhibitor's holder closed it (the pipe's read end hangs up).
#pragma once

#include <systemd/sd-bus.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace private_logind {

constexpr const char* dbus_daemon_path = "/usr/bin/dbus-daemon";

// `X_OK` asks whether the file is executable by this process. The tests that need a bus skip when
// it is not.
inline bool dbus_daemon_installed() { return ::access(dbus_daemon_path, X_OK) == 0; }

// A dbus-daemon of the test's own, listening on a socket in a temporary folder.
class private_bus {
 public:
  private_bus() {
    // `mkdtemp` fills in the `XXXXXX` in place, hence `data()`. If it fails, the constructor
    // returns with `address_` empty.
    std::string pattern = (std::filesystem::temp_directory_path() / "tessary-bus-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return;
    folder_ = pattern;
    const auto config = folder_ / "bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig>\n"
                             "  <type>session</type>\n"
                             "  <listen>unix:path="
                          << (folder_ / "socket").string()
                          << "</listen>\n"
                             "  <auth>EXTERNAL</auth>\n"
                             "  <policy context=\"default\">\n"
                             "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                             "    <allow eavesdrop=\"true\"/>\n"
                             "    <allow own=\"*\"/>\n"
                             "  </policy>\n"
                             "</busconfig>\n";
    int out[2];
    // Both ends are close-on-exec, but `dup2` clears that flag on the new stdout, so only the
    // daemon's stdout survives `execl`.
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    const std::string config_option = "--config-file=" + config.string();
    // If `execl` fails, the child leaves with `_exit(127)` so that none of the parent's cleanup
    // runs in it.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::execl(dbus_daemon_path, "dbus-daemon", config_option.c_str(), "--print-address", "--nofork",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    // The daemon prints its address once it listens.
    pollfd ready{out[0], POLLIN, 0};
    char buffer[512];
    // With `--print-address` the daemon writes its address followed by a newline. Reading stops at
    // the first newline, at end of file, or after 10 s with nothing to read.
    while (address_.find('\n') == std::string::npos && ::poll(&ready, 1, 10000) > 0) {
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      address_.append(buffer, static_cast<size_t>(n));
    }
    ::close(out[0]);
    // Only the first line is kept. Output without a newline counts as a failed start and leaves
    // the address empty.
    if (const auto end = address_.find('\n'); end != std::string::npos)
      address_.resize(end);
    else
      address_.clear();
  }
  // The daemon is stopped with SIGTERM and reaped by `waitpid`, then the folder holding the socket
  // and configuration is removed.
  ~private_bus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }
  // Copying is deleted because each object kills its own daemon and removes its own folder in the
  // destructor.
  private_bus(const private_bus&) = delete;
  private_bus& operator=(const private_bus&) = delete;

  // Empty when the daemon did not start.
  const std::string& address() const { return address_; }

 private:
  std::filesystem::path folder_;
  pid_t pid_ = -1;
  std::string address_;
};

// What the stand-in has seen of its inhibitor locks.
struct inhibitors {
  // `taken` counts answered Inhibit calls, and `released` counts read ends that hung up.
  int taken = 0;
  int released = 0;
  std::string what, who, mode;  // of the latest Inhibit call
  int held() const { return taken - released; }
};

// logind's Manager on a private bus, served from a thread of its own.
class logind {
 public:
  explicit logind(const std::string& address) {
    // A failure at any step leaves `bus_` null, so `serving()` returns false and no thread starts.
    if (sd_bus_new(&bus_) < 0) return;
    // `sd_bus_set_bus_client` makes the connection say Hello to the daemon, which it needs before
    // `sd_bus_request_name` can claim the name.
    if (sd_bus_set_address(bus_, address.c_str()) < 0 || sd_bus_set_bus_client(bus_, 1) < 0 ||
        sd_bus_start(bus_) < 0 || sd_bus_request_name(bus_, "org.freedesktop.login1", 0) < 0 ||
        sd_bus_add_object_vtable(bus_, &object_, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                 vtable(), this) < 0) {
      // `sd_bus_flush_close_unref` returns null, which resets `bus_`.
      bus_ = sd_bus_flush_close_unref(bus_);
      return;
    }
    // The thread starts only after the object is registered, so the first `sd_bus_process` can
    // already answer Inhibit.
    thread_ = std::thread([this] { serve(); });
  }
  // The destructor stops and joins the thread first, because the read ends, the bus and the
  // doorbell are used by that thread.
  ~logind() {
    if (thread_.joinable()) {
      // `post(command::stop)` is sent only when a thread runs. After a failed constructor, nothing
      // would read it.
      post(command::stop);
      thread_.join();
    }
    for (int fd : read_ends_) ::close(fd);
    sd_bus_slot_unref(object_);
    sd_bus_flush_close_unref(bus_);
    ::close(doorbell_);
  }
  logind(const logind&) = delete;
  logind& operator=(const logind&) = delete;

  bool serving() const { return bus_ != nullptr; }
  void prepare_for_sleep(bool going_to_sleep) { post(going_to_sleep ? command::sleep : command::wake); }

  // Waits until `condition` holds for the inhibitors seen; false after `timeout`.
  bool wait_until(const std::function<bool(const inhibitors&)>& condition,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, timeout, [&] { return condition(seen_); });
  }
  inhibitors seen() {
    std::lock_guard guard(lock_);
    return seen_;
  }

 private:
  enum class command { sleep, wake, stop };

  static const sd_bus_vtable* vtable() {
    // Inhibit takes four strings (what, who, why, mode) and answers with one unix file descriptor
    // (`h`). PrepareForSleep carries one boolean.
    static const sd_bus_vtable table[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Inhibit", "ssss", "h", &logind::on_inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_SIGNAL("PrepareForSleep", "b", 0),
        SD_BUS_VTABLE_END,
    };
    return table;
  }

  // Runs on the serving thread from inside `sd_bus_process`. `context` is the `this` given to
  // `sd_bus_add_object_vtable`.
  static int on_inhibit(sd_bus_message* call, void* context, sd_bus_error*) {
    auto* self = static_cast<logind*>(context);
    const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
    int r = sd_bus_message_read(call, "ssss", &what, &who, &why, &mode);
    // A negative return makes sd-bus answer the call with an error.
    if (r < 0) return r;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return -errno;
    // Only the caller's copy of the write end then keeps the pipe open, so closing it there hangs
    // up `ends[0]`.
    r = sd_bus_reply_method_return(call, "h", ends[1]);  // the answer carries a copy
    ::close(ends[1]);
    if (r < 0) {
      ::close(ends[0]);
      return r;
    }
    // `read_ends_` is changed without the lock because only the serving thread uses it.
    self->read_ends_.push_back(ends[0]);
    std::lock_guard guard(self->lock_);
    ++self->seen_.taken;
    self->seen_.what = what;
    self->seen_.who = who;
    self->seen_.mode = mode;
    // Notifying wakes any `wait_until` so it can recheck its condition against the new counts.
    self->changed_.notify_all();
    return 1;
  }

  // The command is queued under the lock, then 1 is added to the eventfd so the serving thread's
  // `poll` wakes. Several posts before one read still need only one wake-up.
  void post(command c) {
    {
      std::lock_guard guard(lock_);
      commands_.push_back(c);
    }
    const uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(doorbell_, &one, sizeof one);
  }

  void serve() {
    for (;;) {
      // `sd_bus_process` returns 0 once nothing is left to do, so this loop drains all pending bus
      // work.
      while (sd_bus_process(bus_, nullptr) > 0) {
      }
      std::deque<command> todo;
      {
        std::lock_guard guard(lock_);
        // Swapping empties the shared queue under the lock, so signals are emitted without holding
        // it.
        todo.swap(commands_);
      }
      for (command c : todo) {
        // Stop returns at once, and any commands queued after it are dropped.
        if (c == command::stop) return;
        // Sleep is sent as `true` and wake as `false`.
        sd_bus_emit_signal(bus_, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", "b",
                           c == command::sleep);
        // Flushing sends the signal before the thread blocks in `poll`.
        sd_bus_flush(bus_);
      }
      // Slot 0 is the bus and slot 1 the doorbell. Slots from 2 onward are read ends, which is why
      // the hang-up loop below starts at index 2.
      std::vector<pollfd> fds{{sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0},
                              {doorbell_, POLLIN, 0}};
      for (int fd : read_ends_) fds.push_back({fd, POLLIN, 0});
      // The 1 s timeout bounds each wait. A failed `poll`, such as one interrupted by a signal,
      // loops back to processing.
      if (::poll(fds.data(), fds.size(), 1000) < 0) continue;
      if (fds[1].revents) {
        uint64_t count;
        // Reading an eventfd resets its counter to zero, so it stops reporting readable.
        [[maybe_unused]] auto read = ::read(doorbell_, &count, sizeof count);
      }
      // A hung-up read end: its lock was let go.
      for (size_t i = 2; i < fds.size(); ++i) {
        // A pipe's read end reports POLLHUP once every write end is closed, which means the holder
        // let its lock go.
        if (!(fds[i].revents & (POLLHUP | POLLERR))) continue;
        ::close(fds[i].fd);
        // `read_ends_` is erased by value. The loop walks `fds`, which still holds its own copy,
        // so the erase does not disturb it.
        std::erase(read_ends_, fds[i].fd);
        std::lock_guard guard(lock_);
        ++seen_.released;
        changed_.notify_all();
      }
    }
  }

  sd_bus* bus_ = nullptr;
  sd_bus_slot* object_ = nullptr;
  // The eventfd is made in the member initializer, so it exists even when the constructor returns
  // early. It is non-blocking so `post` never waits on it.
  int doorbell_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::vector<int> read_ends_;  // the serving thread's
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<command> commands_;
  inhibitors seen_;
};

}  // namespace private_logind
