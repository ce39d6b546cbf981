// Sleep and wake notifications on a thread of their own, the stand-in for the hidden
// window that receives power broadcasts. On Linux they come from systemd-logind's
// PrepareForSleep signal on the system bus (true: going to sleep, false: woken up),
// listened to on a second thread when a system bus is there; without one no event ever
// comes from the system. post() feeds the same queue (tests, host programs); destroy()
// ends both threads.
#pragma once

#include "platform/message_queue.h"

#include <atomic>
#include <functional>
#include <thread>

namespace tsy {

// What the machine is about to do, or has just done.
enum class power_event { sleep, wake };

class power_monitor {
 public:
  enum class message { suspend = 4, resume = 7, destroy = 2 };
  // Called on the monitor thread.
  using power_handler = std::function<void(power_event event)>;

  power_monitor() = default;
  ~power_monitor();
  power_monitor(const power_monitor&) = delete;
  power_monitor& operator=(const power_monitor&) = delete;

  // Starts the monitor thread and, when a system bus can be opened, the logind listener.
  void start(power_handler handler);
  void post(message m) { queue_.post(m); }
  // Asks the threads to end; the destructor waits for them.
  void destroy();
  // Whether logind's sleep signal is being listened to.
  bool watching_system() const { return watching_.load(); }

 private:
  void pump();
  void listen_to_logind();

  message_queue<message> queue_;
  power_handler handler_;
  std::thread thread_;
  std::thread bus_thread_;
  int wake_pipe_[2] = {-1, -1};
  std::atomic<bool> watching_{false};
};

}  // namespace tsy
