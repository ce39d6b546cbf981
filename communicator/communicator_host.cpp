/*
 * Runs communicator::run() on a thread of its own through a packaged_task, so run()'s return value
 * arrives as a future, and hands run() a promise it fulfils after its SIP bind attempt. start()
 * waits on that promise, and stop() posts a stop only while the future is not ready, then joins
 * and caches the exit code for later calls. take_usage() posts the take onto the loop while run()
 * is still going, and calls it directly once the thread is gone or has finished.
 */
#include "communicator/communicator_host.h"

#include <boost/asio/post.hpp>

#include <memory>

namespace libcommunicator {

bool communicator_host::start(std::chrono::milliseconds limit) {
  if (thread_.joinable()) return true;
  // A promise's future can be taken only once, so each start gets a fresh promise and clears the
  // previous exit code.
  bound_ = std::promise<void>();
  exit_code_.reset();
  std::packaged_task<int()> body([this] { return node_.run(bound_); });
  result_ = body.get_future();
  auto bound = bound_.get_future();
  thread_ = std::thread(std::move(body));
  return bound.wait_for(limit) == std::future_status::ready;
}

bool communicator_host::wait_for_exit(std::chrono::milliseconds limit) {
  if (!thread_.joinable()) return true;
  return result_.wait_for(limit) == std::future_status::ready;
}

std::optional<int> communicator_host::stop() {
  if (!thread_.joinable()) return exit_code_;
  if (result_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) node_.stop();
  thread_.join();
  exit_code_ = result_.get();
  return exit_code_;
}

core_usage communicator_host::take_usage() {
  using namespace std::chrono_literals;
  if (!thread_.joinable() || wait_for_exit(0ms)) return node_.take_usage();
  auto taken = std::make_shared<std::promise<core_usage>>();
  std::future<core_usage> usage = taken->get_future();
  // The promise is shared so that it outlives this call if the loop drops the handler without
  // running it.
  boost::asio::post(node_.loop(), [this, taken] { taken->set_value(node_.take_usage()); });
  for (;;) {
    if (usage.wait_for(10ms) == std::future_status::ready) return usage.get();
    // A loop that ended before it ran the take leaves the counts to this thread.
    if (wait_for_exit(0ms)) {
      // The loop may have run the take just before it ended; taking again directly would lose
      // those counts.
      if (usage.wait_for(0ms) == std::future_status::ready) return usage.get();
      return node_.take_usage();
    }
  }
}

}  // namespace libcommunicator
