#include "telemetry/usage_stats.h"

#include <boost/asio/post.hpp>

#include <chrono>
#include <future>
#include <system_error>

#include "platform/log.h"
#include "storage/settings_file.h"
#include "telemetry/events.h"
#include "telemetry/stats_file.h"

namespace libcommunicator {
namespace {

void log_outcome(const post_outcome& outcome) {
  if (stats_received(outcome))
    tsy::log("send_stats successful: response = %s", outcome.response.c_str());
  else
    tsy::log("send_stats failed: response = %s", outcome.response.c_str());
}

}  // namespace

std::string stats_url(const std::string& stats_host, int event_id) {
  return "https://" + stats_host + event_path(event_id);
}

usage_stats::usage_stats(options o) : options_(std::move(o)), work_(boost::asio::make_work_guard(worker_loop_)) {
  if (!options_.wall_seconds) options_.wall_seconds = system_seconds;
  worker_ = std::thread([this] { worker_loop_.run(); });
}

usage_stats::~usage_stats() {
  abandon_reports_->store(true);
  flush_and_wait();
  work_.reset();
  worker_.join();
}

void usage_stats::submit_batch(std::span<const int64_t> values) {
  counter_values batch{};
  for (size_t i = 0; i < values.size() && i < ui_counter_count; ++i) batch[i] = values[i];
  boost::asio::post(worker_loop_, [this, batch] { run_batch(batch); });
}

void usage_stats::add_counts(const counter_values& counts) {
  boost::asio::post(worker_loop_, [this, counts] { add_in_memory(counts); });
}

void usage_stats::add_in_memory(const counter_values& values) {
  for (size_t i = 0; i < counter_count; ++i)
    in_memory_[i] = static_cast<int64_t>(static_cast<uint64_t>(in_memory_[i]) + static_cast<uint64_t>(values[i]));
}

void usage_stats::flush() {
  abandon_reports_->store(true);
  flush_and_wait();
  abandon_reports_->store(false);
}

void usage_stats::flush_and_wait() {
  std::promise<void> done;
  boost::asio::post(worker_loop_, [this, &done] {
    run_flush();
    done.set_value();
  });
  done.get_future().wait();
}

void usage_stats::wait_idle() {
  // A report queued by a batch lands behind the batch, so two rounds drain both.
  for (int round = 0; round < 2; ++round) {
    std::promise<void> done;
    boost::asio::post(worker_loop_, [&done] { done.set_value(); });
    done.get_future().wait();
  }
}

void usage_stats::run_batch(const counter_values& values) {
  const int64_t now = options_.wall_seconds();
  // The check-in time; a settings failure costs counter 23 of this batch, not the batch.
  try {
    settings_file settings(options_.data_dir, now);
    const int32_t last = settings.get_int(settings_file::int_stats_upload_time);
    if (last > 0) in_memory_[counter_seconds_since_last_checkin] = now - last;
    settings.set_int(settings_file::int_stats_upload_time, static_cast<int32_t>(now));
  } catch (const std::system_error& e) {
    tsy::log("Unable to access settings file. (%d) %s\n", e.code().value(), e.code().message().c_str());
  }
  add_in_memory(values);
  try {
    update_disk_counters(stats_path(options_.data_dir), in_memory_, stats_update::add);
  } catch (const std::exception& e) {
    // The counters stay in memory for the next batch or the shutdown flush.
    tsy::log("Error in writing stats into disk: %s", e.what());
    return;
  }
  in_memory_ = {};
  boost::asio::post(worker_loop_, [this] { run_report(); });
}

void usage_stats::run_report() {
  const int64_t now = options_.wall_seconds();
  counter_values totals{};
  try {
    totals = read_disk_counters(stats_path(options_.data_dir));
  } catch (const std::system_error& e) {
    tsy::log("error in read_disk_counters: (%d) %s", e.code().value(), e.code().message().c_str());
  } catch (const std::exception& e) {
    tsy::log("error in read_disk_counters: %s", e.what());
  }

  event_texts texts{os_version_text(), {}, {}};
  try {
    settings_file settings(options_.data_dir, now);
    texts.product_version = settings.get_str(settings_file::str_product_version);
    texts.installation_id = settings.get_str(settings_file::str_installation_id);
    in_memory_[counter_seconds_since_born] = now - settings.get_int(settings_file::int_creation_time);
  } catch (const std::system_error& e) {
    tsy::log("error in send_stats: (%d) %s", e.code().value(), e.code().message().c_str());
    in_memory_[counter_seconds_since_born] = 0;
  } catch (const std::exception& e) {
    tsy::log("error in send_stats: %s", e.what());
    in_memory_[counter_seconds_since_born] = 0;
  }

  const auto event = tracking_event(totals, texts);
  if (!event) {
    tsy::log("error in send_stats: %s", "the tracking event does not fit its buffer");
    return;
  }
  post_outcome outcome;
  try {
    outcome = options_.poster(stats_url(options_.stats_host, tracking_event_id), *event, abandon_reports_);
  } catch (const std::exception& e) {
    outcome = post_outcome{-1, {}};
    tsy::log("error in send_stats: %s", e.what());
  }
  log_outcome(outcome);
  if (!stats_received(outcome)) return;
  try {
    update_disk_counters(stats_path(options_.data_dir), totals, stats_update::subtract);
  } catch (const std::system_error& e) {
    tsy::log("error in send_stats: (%d) %s", e.code().value(), e.code().message().c_str());
  } catch (const std::exception& e) {
    tsy::log("error in send_stats: %s", e.what());
  }
}

void usage_stats::run_flush() {
  try {
    update_disk_counters(stats_path(options_.data_dir), in_memory_, stats_update::add);
    in_memory_ = {};
    tsy::log("Tracking stats are written into disk successfully!");
  } catch (const std::exception& e) {
    tsy::log("Error in writing stats into disk: %s", e.what());
  }
}

void send_onboarding_ping(const std::filesystem::path& data_dir, const std::string& stats_host, int state,
                          const event_poster& poster, int64_t now_seconds, const transfer_abort& abort) {
  event_texts texts{os_version_text(), {}, {}};
  try {
    settings_file settings(data_dir, now_seconds);
    settings.set_int(settings_file::int_onboarding_state, state);
    texts.product_version = settings.get_str(settings_file::str_product_version);
    texts.installation_id = settings.get_str(settings_file::str_installation_id);
  } catch (const std::system_error& e) {
    tsy::log("error in send_stats: (%d) %s", e.code().value(), e.code().message().c_str());
  }
  const auto event = onboarding_event(state, texts);
  if (!event) {
    tsy::log("error in send_stats: %s", "the onboarding event does not fit its buffer");
    return;
  }
  post_outcome outcome;
  try {
    outcome = poster(stats_url(stats_host, onboarding_event_id), *event, abort);
  } catch (const std::exception& e) {
    outcome = post_outcome{-1, {}};
    tsy::log("error in send_stats: %s", e.what());
  }
  log_outcome(outcome);
}

}  // namespace libcommunicator
