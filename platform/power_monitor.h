// Sleep and wake notifications on a thread of their own, the stand-in for the hidden
// window that receives power broadcasts. On Linux they come from systemd-logind's
// PrepareForSleep signal (true: going to sleep, false: woken up), listened to on a second
// thread, the bus thread, when the bus can be opened; without one no event ever comes
// from the system. post() feeds the same queue (tests, host programs); destroy() ends
// both threads.
//
// Contract (the sleep lock): while logind is there, the bus thread holds a "delay"
// inhibitor lock for sleep, so that the machine waits for us before it sleeps. A sleep
// from logind reaches the handler with a `sleep_ready` callback; calling it (from any
// thread, at any time, even after the monitor is gone) releases the lock, and the lock is
// released 5 s after the sleep signal at the latest. On waking the lock is taken again
// before the handler hears of it. All bus work stays on the bus thread.
#pragma once

#include "platform/message_queue.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace tsy {

// What the machine is about to do, or has just done.
enum class power_event { sleep, wake };

class power_monitor {
 public:
  enum class message { suspend = 4, resume = 7, destroy = 2 };
  // Tells the monitor that the work before sleep is done. Does nothing for a wake, for
  // a posted message, or when a later sleep or wake came meanwhile.
  using sleep_ready = std::function<void()>;
  // Called on the monitor thread.
  using power_handler = std::function<void(power_event event, sleep_ready ready)>;

  // The longest the lock is held after the sleep signal.
  static constexpr std::chrono::seconds sleep_delay_bound{5};

  power_monitor();
  ~power_monitor();
  power_monitor(const power_monitor&) = delete;
  power_monitor& operator=(const power_monitor&) = delete;

  // Starts the monitor thread and the logind listener on the bus at `bus_address` (a
  // D-Bus address such as "unix:path=/run/x"); empty: the system bus.
  void start(power_handler handler, std::string bus_address = {});
  void post(message m) { queue_.post({m, 0}); }
  // Asks the threads to end; the destructor waits for them.
  void destroy();
  // Whether logind's sleep signal is being listened to.
  bool watching_system() const { return watching_.load(); }

  // Shared by the bus thread and every sleep_ready callback handed out.
  struct wakeup;

 private:
  struct queued {
    message what;
    uint64_t sleep_id;  // the bus thread's number of this sleep; 0: posted, no lock behind it
  };

  void pump();
  void listen_to_logind();

  message_queue<queued> queue_;
  power_handler handler_;
  std::string bus_address_;
  std::shared_ptr<wakeup> wakeup_;
  std::thread thread_;
  std::thread bus_thread_;
  std::atomic<bool> watching_{false};
};

}  // namespace tsy
