// Watches the machine's network (netlink link, address and route changes of both
// families) and reports each change with whether the machine is connected: a usable
// non-loopback route exists (see platform/route_query.h).
#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace tsy {

class network_monitor {
 public:
  // Called on the monitor's own thread for every change notification, with the
  // connected flag evaluated after the change.
  using change_handler = std::function<void(bool connected)>;

  network_monitor();
  ~network_monitor();
  network_monitor(const network_monitor&) = delete;
  network_monitor& operator=(const network_monitor&) = delete;

  // Starts listening for link, address and route changes of any family; no initial call.
  // Returns false when the netlink socket cannot be opened.
  bool start(change_handler handler);
  void stop();

  static bool machine_connected();

 private:
  void listen();

  int socket_ = -1;
  int wake_pipe_[2] = {-1, -1};
  change_handler handler_;
  std::thread thread_;
};

}  // namespace tsy
