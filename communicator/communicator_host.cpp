#include "communicator/communicator_host.h"

namespace libcommunicator {

bool communicator_host::start(std::chrono::milliseconds limit) {
  if (thread_.joinable()) return true;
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

}  // namespace libcommunicator
