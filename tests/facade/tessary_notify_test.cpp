// The chat program's desktop notifications against a real dbus-daemon with a stand-in
// notification service on it, and with no bus at all.
#include "tools/tessary/background.h"
#include "tools/tessary/desktop_notifier.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessary_tool {
namespace {

namespace fs = std::filesystem;

// A session bus of our own, in a fresh folder.
class own_session_bus {
 public:
  // Starts a private dbus-daemon on a unix socket in a fresh folder; --fork with --print-pid
  // writes the child's pid to the pipe, which is read once.
  own_session_bus() {
    char pattern[] = "/tmp/tessary_bus_XXXXXX";
    folder_ = ::mkdtemp(pattern);
    address_ = "unix:path=" + (folder_ / "bus").string();
    const std::string command = "dbus-daemon --session --fork --print-pid --address=" + address_;
    if (FILE* out = ::popen(command.c_str(), "r")) {
      // If no pid can be read, pid_ stays 0, running() is false and the test that owns the bus
      // skips.
      if (std::fscanf(out, "%d", &pid_) != 1) pid_ = 0;
      ::pclose(out);
    }
  }
  ~own_session_bus() {
    // SIGTERM is sent only when a pid was read.
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    fs::remove_all(folder_);
  }
  bool running() const { return pid_ > 0; }
  const std::string& address() const { return address_; }

 private:
  fs::path folder_;
  std::string address_;
  int pid_ = 0;
};

// org.freedesktop.Notifications answering Notify and keeping what it was shown.
struct notification_service {
  // Guards shown, which on_notify fills on the server thread while the test reads it after join.
  std::mutex lock;
  std::vector<std::pair<std::string, std::string>> shown;  // summary, body
  // ready turns true once the object and name are registered; stop is polled by the loop in run.
  std::atomic<bool> ready{false}, stop{false};

  static int on_notify(sd_bus_message* m, void* self, sd_bus_error*) {
    const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    uint32_t replaces = 0;
    // Only the first five arguments are read, which is all the test checks; a read error is
    // returned to the caller as -EINVAL.
    if (sd_bus_message_read(m, "susss", &app, &replaces, &icon, &summary, &body) < 0) return -EINVAL;
    auto* service = static_cast<notification_service*>(self);
    {
      std::lock_guard guard(service->lock);
      service->shown.emplace_back(summary, body);
    }
    // Answers every call with notification id 1.
    return sd_bus_reply_method_return(m, "u", static_cast<uint32_t>(1));
  }

  void run(const std::string& address) {
    sd_bus* bus = nullptr;
    sd_bus_new(&bus);
    sd_bus_set_address(bus, address.c_str());
    sd_bus_set_bus_client(bus, 1);
    if (sd_bus_start(bus) < 0) return;
    // The signature matches Notify's full argument list: app, replaces id, icon, summary, body,
    // actions, hints and timeout.
    static const sd_bus_vtable table[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", on_notify, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };
    sd_bus_slot* slot = nullptr;
    sd_bus_add_object_vtable(bus, &slot, "/org/freedesktop/Notifications", "org.freedesktop.Notifications", table,
                             this);
    sd_bus_request_name(bus, "org.freedesktop.Notifications", 0);
    ready = true;
    while (!stop) {
      // Drains every pending message, then waits at most 50'000 microseconds (50 ms), so stop is
      // seen within about 50 ms.
      while (sd_bus_process(bus, nullptr) > 0) {
      }
      sd_bus_wait(bus, 50'000);
    }
    sd_bus_slot_unref(slot);
    sd_bus_flush_close_unref(bus);
  }
};

class session_bus_address {
 public:
  explicit session_bus_address(const std::string& address) {
    // An unset variable and an empty one are both restored as unset.
    if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) old_ = old;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }
  ~session_bus_address() {
    if (old_.empty())
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    else
      ::setenv("DBUS_SESSION_BUS_ADDRESS", old_.c_str(), 1);
  }

 private:
  std::string old_;
};

TEST(desktop_notifier_test, a_message_reaches_the_notification_service_on_the_session_bus) {
  own_session_bus bus;
  if (!bus.running()) GTEST_SKIP() << "dbus-daemon does not start here";
  session_bus_address env(bus.address());
  notification_service service;
  std::thread server([&] { service.run(bus.address()); });
  while (!service.ready) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  {
    background worker;
    // The second notifier is built with false; only the first one's message may reach the service,
    // so exactly one is expected.
    desktop_notifier notifier(worker, true);
    notifier.notify("bob", "hello alice");
    desktop_notifier off(worker, false);
    off.notify("carol", "not shown");
  }  // the worker has run every job once it is gone
  service.stop = true;
  server.join();
  std::lock_guard guard(service.lock);
  ASSERT_EQ(service.shown.size(), 1u);
  EXPECT_EQ(service.shown[0], std::make_pair(std::string("bob"), std::string("hello alice")));
}

TEST(desktop_notifier_test, without_a_bus_nothing_fails_and_later_jobs_still_run) {
  session_bus_address env("unix:path=/nonexistent/tessary-bus");
  std::atomic<bool> later_job_ran{false};
  {
    background worker;
    desktop_notifier notifier(worker, true);
    // Three sends to a bus address that does not exist: none may throw or block the worker, and
    // the job posted afterwards must still run.
    for (int i = 0; i < 3; ++i) notifier.notify("bob", "hello");
    worker.post([&] { later_job_ran = true; });
  }
  EXPECT_TRUE(later_job_ran);
}

}  // namespace
}  // namespace tessary_tool
