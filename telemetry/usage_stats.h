// Usage statistics: batches of counter increments from the UI become totals in
// stats.dat, and after every batch the totals are reported to the statistics endpoint
// as one tracking event. Sent totals leave the file only when the endpoint confirms
// receipt, so nothing is lost while offline; totals added meanwhile survive.
//
// Batches, reports and the flush run one at a time on the object's own worker thread:
// they take file locks and make a blocking HTTPS transfer, which must never stall the
// communicator's event loop. The in-memory counters belong to that thread.
//
// The core adds its own counts (relay, voice tunnel, peer messages) with add_counts
// before it submits a batch and before the shutdown flush.
//
// A batch: the check-in time (settings_int[4]) gives counter 23; the increments are
// added to the in-memory counters, those are added to stats.dat and cleared, and a
// report is queued. A report: read stats.dat, set in-memory counter 22 from the
// settings' creation time, POST the tracking event, and on success subtract what was
// read. Destruction flushes the in-memory counters into stats.dat.
//
// Contract: flush and destruction never wait on the endpoint. A report in progress is
// abandoned (its transfer aborted) and reports queued behind it fail at once; their
// totals stay in stats.dat for the next report.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "platform/sources.h"
#include "telemetry/counters.h"
#include "telemetry/event_poster.h"

namespace libcommunicator {

class usage_stats {
 public:
  struct options {
    std::filesystem::path data_dir;  // holds stats.dat and the settings file
    std::string stats_host;          // "host" or "host:port" of the statistics endpoint
    event_poster poster;
    wall_clock wall_seconds;  // default the system clock
  };

  explicit usage_stats(options o);
  ~usage_stats();
  usage_stats(const usage_stats&) = delete;
  usage_stats& operator=(const usage_stats&) = delete;

  // Any thread. Only the first ui_counter_count values are used: the UI's counters.
  void submit_batch(std::span<const int64_t> values);
  // Any thread: counts of the core join the in-memory counters without a batch; they go
  // to stats.dat with the next batch or flush queued after them.
  void add_counts(const counter_values& counts);
  // Any thread; returns when the in-memory counters are in stats.dat (the shutdown
  // flush): logs "Tracking stats are written into disk successfully!" or
  // "Error in writing stats into disk: %s". Reports are abandoned meanwhile.
  void flush();
  // Any thread; returns when every batch and report queued before it has run.
  void wait_idle();

 private:
  void add_in_memory(const counter_values& values);
  void run_batch(const counter_values& values);
  void run_report();
  void run_flush();
  void flush_and_wait();

  options options_;
  counter_values in_memory_{};
  // Raised while a flush waits and for good at destruction: reports abort their POST.
  std::shared_ptr<std::atomic<bool>> abandon_reports_ = std::make_shared<std::atomic<bool>>(false);
  boost::asio::io_context worker_loop_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread worker_;
};

// The onboarding step the UI has reached: stores it as settings_int[3], then builds
// the onboarding event and POSTs it at once on the calling thread (`abort` ends the
// POST early). The outcome is only logged; nothing is retried.
void send_onboarding_ping(const std::filesystem::path& data_dir, const std::string& stats_host, int state,
                          const event_poster& poster, int64_t now_seconds, const transfer_abort& abort = {});

// "https://HOST/e?i=ID".
std::string stats_url(const std::string& stats_host, int event_id);

}  // namespace libcommunicator
