/*
 * Runs posted jobs one at a time on a single worker thread, fed through a mutex-guarded queue and
 * a condition variable.
 */
#include "tools/tessary/background.h"

namespace tessary_tool {

background::background() : thread_([this] { run(); }) {}

background::~background() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void background::post(std::function<void()> job) {
  {
    std::lock_guard guard(lock_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void background::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock guard(lock_);
      wake_.wait(guard, [this] { return stopping_ || !jobs_.empty(); });
      // Returns only once stopping is set and the queue is empty, so jobs queued before the
      // destructor still run.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    try {
      job();
    } catch (const std::exception&) {
      // a job reports its own failures; nothing may end the worker
    }
  }
}

}  // namespace tessary_tool
