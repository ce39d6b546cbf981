// https_worker: one thread that runs blocking HTTPS jobs (registration-server requests,
// statistics events) one at a time in posting order, so that the threads that post
// them never wait on a server. The thread starts with the first job.
//
// Contract:
//   post    any thread. The job runs on the worker and is handed an abort flag of its
//           own, which it gives to every transfer it makes (http_limits::abort).
//   cancel  any thread. The flags of the job in progress and of every queued job are
//           raised: their transfers end at once and the jobs report failure as they
//           would for an unreachable server. Jobs posted later run normally.
//   stop    cancel, then refuse further work and wait up to `bound` for the thread to
//           end. A job posted after stop runs at once on the posting thread with its
//           flag raised, so it answers failure without a transfer. Called by one thread.
// Every job runs exactly once. An exception that escapes a job is logged and dropped.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "directory/curl_download.h"

namespace libcommunicator {

class https_worker {
 public:
  using job = std::function<void(const transfer_abort& abort)>;

  static constexpr std::chrono::seconds default_stop_bound{5};

  https_worker();
  // Stops with default_stop_bound; a thread still busy then is left to end alone.
  ~https_worker();
  https_worker(const https_worker&) = delete;
  https_worker& operator=(const https_worker&) = delete;

  void post(job j);
  void cancel();
  // True when the thread has ended (or never started) within `bound`.
  bool stop(std::chrono::milliseconds bound);

 private:
  struct shared;                                 // queue and flags; the thread holds it too, in case it outlives us
  static void serve(std::shared_ptr<shared> s);  // the thread's loop
  std::shared_ptr<shared> state_;
  std::thread thread_;  // under state_->lock until stop
};

}  // namespace libcommunicator
