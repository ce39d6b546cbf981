// Sleep and wake notifications on a thread of their own, the stand-in for the hidden
// window that receives power broadcasts. Linux gives a user process no portable
// suspend broadcast, so events arrive through post() (a test, or a host program that
// listens to its session manager); destroy() ends the thread.
#pragma once

#include "platform/message_queue.h"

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

  void start(power_handler handler);
  void post(message m) { queue_.post(m); }
  // Asks the thread to end; the destructor waits for it.
  void destroy() { post(message::destroy); }

 private:
  void pump();

  message_queue<message> queue_;
  power_handler handler_;
  std::thread thread_;
};

}  // namespace tsy
