/*
 * Runs posted jobs one at a time on a thread started on first use, each job with its own abort
 * flag. post queues a job, serve pops it, records its flag in current and runs it outside the
 * lock, and cancel and stop raise every queued and current flag. The queue, flags and status live
 * in a shared block that the thread holds by shared_ptr, so a detached thread keeps it alive after
 * the worker is gone.
 */
#include "directory/https_worker.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>

#include "platform/log.h"

namespace libcommunicator {

using abort_flag = std::shared_ptr<std::atomic<bool>>;

struct https_worker::shared {
  struct entry {
    job run;
    abort_flag abort;
  };

  std::mutex lock;
  std::condition_variable changed;  // a job queued, stopping, or the thread ended
  std::deque<entry> queue;
  abort_flag current;  // of the job in progress
  bool stopping = false;
  bool ended = false;

  // Raising flags instead of dropping jobs means each queued job still runs once and sees its flag
  // set.
  void raise_all() {
    for (auto& e : queue) e.abort->store(true);
    if (current) current->store(true);
  }
};

namespace {

void run_job(const https_worker::job& j, const abort_flag& abort) {
  try {
    j(abort);
  } catch (const std::exception& e) {
    tsy::log("https worker: request failed: %s", e.what());
  } catch (...) {
    tsy::log("https worker: request failed: %s", "unknown exception");
  }
}

}  // namespace

https_worker::https_worker() : state_(std::make_shared<shared>()) {}

void https_worker::serve(std::shared_ptr<shared> s) {
  std::unique_lock guard(s->lock);
  for (;;) {
    // Woken by a new job or by stop; the loop exits only once the queue is empty.
    s->changed.wait(guard, [&] { return s->stopping || !s->queue.empty(); });
    // Queued jobs still run when stopping: their raised flags make them quick.
    if (s->queue.empty()) break;
    {
      shared::entry e = std::move(s->queue.front());
      s->queue.pop_front();
      // Recorded under the lock, so cancel can raise this job's flag while it runs.
      s->current = e.abort;
      guard.unlock();
      // The lock is released so post, cancel and stop do not wait for a request.
      run_job(e.run, e.abort);
    }  // the job's captures go before the lock is taken again
    guard.lock();
    s->current.reset();
  }
  // ended is what stop waits for before joining.
  s->ended = true;
  s->changed.notify_all();
}

https_worker::~https_worker() {
  // A thread that does not end within the bound is detached and keeps the shared block it holds.
  if (!stop(default_stop_bound) && thread_.joinable()) thread_.detach();
}

void https_worker::post(job j) {
  auto abort = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard guard(state_->lock);
    if (!state_->stopping) {
      if (!thread_.joinable()) {
        try {
          // A failed start leaves thread_ unjoinable, and the job then runs on the caller's thread
          // below.
          thread_ = std::thread(serve, state_);
        } catch (const std::system_error& e) {
          tsy::log("https worker: cannot start its thread: %s", e.what());
        }
      }
      if (thread_.joinable()) {
        state_->queue.push_back({std::move(j), std::move(abort)});
        state_->changed.notify_all();
        return;
      }
    }
  }
  // When stopping, or when no thread could start, the job runs at once on the caller's thread with
  // its flag already raised, so it still runs once and ends quickly.
  abort->store(true);
  run_job(j, abort);
}

void https_worker::cancel() {
  std::lock_guard guard(state_->lock);
  state_->raise_all();
}

bool https_worker::stop(std::chrono::milliseconds bound) {
  std::unique_lock guard(state_->lock);
  state_->stopping = true;
  state_->raise_all();
  state_->changed.notify_all();
  // No thread was ever started, so there is nothing to wait for.
  if (!thread_.joinable()) return true;
  // On timeout ended is still false, and the thread is left running.
  if (!state_->changed.wait_for(guard, bound, [&] { return state_->ended; })) return false;
  guard.unlock();
  // The join happens outside the lock because the thread has already set ended and only has to
  // return.
  thread_.join();
  return true;
}

}  // namespace libcommunicator
