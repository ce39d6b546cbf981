// Runs one communicator's event loop on a thread of its own, the way the service object
// and tessary-node host it. start() returns once run() has tried to bind the loopback SIP
// socket; stop() posts the stop request and joins. Called from the hosting thread only.
#pragma once

#include "communicator/communicator.h"

#include <chrono>
#include <future>
#include <optional>
#include <thread>

namespace libcommunicator {

class communicator_host {
 public:
  explicit communicator_host(communicator& node) : node_(node) {}
  ~communicator_host() { stop(); }
  communicator_host(const communicator_host&) = delete;
  communicator_host& operator=(const communicator_host&) = delete;

  // Starts the run thread; false when run() did not reach its bind attempt within `limit`.
  bool start(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // True once run() has returned; waits up to `limit` for it.
  bool wait_for_exit(std::chrono::milliseconds limit);
  // Posts stop (unless run() already returned), joins, and gives run()'s result; a host
  // that was never started gives nullopt.
  std::optional<int> stop();
  bool running() const { return thread_.joinable(); }
  // The communicator's usage counts since the last take: taken on its loop while run()
  // goes on (this thread waits for the loop, which never waits for it), else directly.
  core_usage take_usage();

 private:
  communicator& node_;
  std::promise<void> bound_;
  std::future<int> result_;
  std::thread thread_;
  std::optional<int> exit_code_;
};

}  // namespace libcommunicator
