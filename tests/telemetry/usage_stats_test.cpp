// Batches and reports against a recording endpoint stand-in: what is sent, and what
// stays in stats.dat.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "../storage/storage_fixture.h"
#include "platform/deployment.h"
#include "tests/directory/silent_server.h"
#include "storage/settings_file.h"
#include "telemetry/stats_file.h"
#include "telemetry/usage_stats.h"

namespace libcommunicator {
namespace {

using testing_support::StorageTest;

// The fixture's poster records each URL and body under lock_ and answers either success or result
// 7 with an empty body, chosen by answers_ok_; the wall clock is now_.
class UsageStatsTest : public StorageTest {
 protected:
  struct sent {
    std::string url;
    std::string body;
  };

  // The poster and clock may be called from the usage_stats worker thread, so they only touch the
  // mutex-guarded list and the atomics.
  std::unique_ptr<usage_stats> make_stats() {
    usage_stats::options o;
    o.data_dir = data();
    o.stats_host = "stats.test:8443";
    o.wall_seconds = [this] { return now_.load(); };
    o.poster = [this](const std::string& url, const std::string& body, const transfer_abort&) {
      std::lock_guard guard(lock_);
      sent_.push_back({url, body});
      return answers_ok_ ? post_outcome{0, "{\"response_code\":200}"} : post_outcome{7, ""};
    };
    return std::make_unique<usage_stats>(std::move(o));
  }

  // The counters as stored in the stats file, read straight from disk.
  counter_values on_disk() { return read_disk_counters(stats_path(data())); }

  // Returns a copy so callers can index it without holding the lock.
  std::vector<sent> sent_events() {
    std::lock_guard guard(lock_);
    return sent_;
  }

  // The reported value of one field of a tracking event.
  static long long field(const std::string& body, const std::string& name) {
    // Parses the digits after "name":; -9999 stands for a missing field, so a missing field fails
    // any equality check.
    const std::string key = "\"" + name + "\":";
    const auto at = body.find(key);
    if (at == std::string::npos) return -9999;
    return std::stoll(body.substr(at + key.size()));
  }

  std::atomic<int64_t> now_{1'700'000'000};
  std::mutex lock_;
  std::vector<sent> sent_;
  std::atomic<bool> answers_ok_{true};
};

TEST_F(UsageStatsTest, FailedReportThenSuccessfulOneSendsTheSumOnce) {
  {
    // The creation time 500 s before now_ is what SecondsSinceBorn later reports as 500.
    settings_file settings(data(), now_ - 500);  // creation time
    settings.set_str(settings_file::str_product_version, "1.3.0.0");
  }
  auto stats = make_stats();

  // With failed posts the batch stays in the stats file, as checked below.
  answers_ok_ = false;
  std::vector<int64_t> first(counter_count, 0);
  first[0] = 2;    // TimesLaunched
  first[16] = 40;  // TotalMessages
  stats->submit_batch(first);
  stats->wait_idle();
  ASSERT_EQ(sent_events().size(), 1u);
  EXPECT_EQ(field(sent_events()[0].body, "TimesLaunched"), 2);
  EXPECT_TRUE(logged("send_stats failed: response = "));
  EXPECT_EQ(on_disk()[0], 2);  // kept for the next report
  EXPECT_EQ(on_disk()[16], 40);

  answers_ok_ = true;
  now_ += 100;
  std::vector<int64_t> second(counter_count, 0);
  second[0] = 3;
  second[16] = 60;
  stats->submit_batch(second);
  stats->wait_idle();
  const auto events = sent_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].url, "https://stats.test:8443/e?i=1337");
  // 2 + 3 = 5: the unconfirmed first batch was summed with the second and sent once.
  EXPECT_EQ(field(events[1].body, "TimesLaunched"), 5);
  // TotalMessages 40 + 60 = 100 is reported as log_class(100), not raw.
  EXPECT_EQ(field(events[1].body, "TotalMessages"), log_class(100));
  // 100 s are counted from the first batch's time, although that report failed.
  EXPECT_EQ(field(events[1].body, "SecondsSinceLastCheckin"), 100);
  // Counter 22 of the first report went into the file with the second batch.
  EXPECT_EQ(field(events[1].body, "SecondsSinceBorn"), 500);
  EXPECT_TRUE(logged("send_stats successful: response = {\"response_code\":200}"));
  // The confirmed report subtracted what it sent, leaving the file all zeros.
  EXPECT_EQ(on_disk(), counter_values{});

  // Counter 22 of the second report waits in memory; the shutdown flush keeps it.
  stats.reset();
  EXPECT_TRUE(logged("Tracking stats are written into disk successfully!"));
  counter_values expected{};
  // Creation at 1'700'000'000 - 500 and shutdown at 1'700'000'100 give 600.
  expected[counter_seconds_since_born] = 600;
  EXPECT_EQ(on_disk(), expected);
}

TEST_F(UsageStatsTest, AllZeroBatchStoresCheckinTimeAndStillReports) {
  auto stats = make_stats();
  stats->submit_batch(std::vector<int64_t>(counter_count, 0));
  stats->wait_idle();
  {
    settings_file settings(data(), now_);
    // The check-in time stored is the batch's wall time, even though every counter was zero.
    EXPECT_EQ(settings.get_int(settings_file::int_stats_upload_time), now_.load());
  }
  ASSERT_EQ(sent_events().size(), 1u);
  EXPECT_EQ(field(sent_events()[0].body, "SecondsSinceLastCheckin"), 0);

  // 42 s later the next report shows SecondsSinceLastCheckin 42.
  now_ += 42;
  stats->submit_batch(std::vector<int64_t>(counter_count, 0));
  stats->wait_idle();
  ASSERT_EQ(sent_events().size(), 2u);
  EXPECT_EQ(field(sent_events()[1].body, "SecondsSinceLastCheckin"), 42);
}

TEST_F(UsageStatsTest, TotalsAddedWhileAReportIsOutSurvive) {
  // A report subtracts what it read, not the file: a batch between the read and the
  // subtraction keeps its increments.
  counter_values meanwhile{};
  meanwhile[1] = 9;
  std::atomic<bool> added{false};
  {
    usage_stats::options options;
    options.data_dir = data();
    options.stats_host = "h";
    options.wall_seconds = [this] { return now_.load(); };
    options.poster = [&](const std::string&, const std::string&, const transfer_abort&) {
      // Only the first post adds 9 to counter 1 on disk, between the report's read of 4 and its
      // subtraction: 4 + 9 - 4 = 9.
      if (!added.exchange(true)) update_disk_counters(stats_path(data()), meanwhile, stats_update::add);
      // This body holds "response_code":200 inside other text, and the subtraction the test checks
      // shows it counts as confirmed.
      return post_outcome{0, "ok \"response_code\":200"};
    };
    usage_stats other(std::move(options));
    std::vector<int64_t> batch(counter_count, 0);
    batch[1] = 4;
    other.submit_batch(batch);
    other.wait_idle();
  }
  EXPECT_EQ(on_disk()[1], 9);
}

TEST_F(UsageStatsTest, LongBatchesAreBoundedToTheCounters) {
  auto stats = make_stats();
  // 32 values, more than the UI counters, to show the excess never reaches the core's counters.
  std::vector<int64_t> batch(32, 1);
  answers_ok_ = false;
  stats->submit_batch(batch);
  stats->wait_idle();
  const counter_values disk = on_disk();
  for (size_t i = 0; i < ui_counter_count; ++i) {
    // These two counters are skipped because their values come from the clock, not the batch.
    if (i != counter_seconds_since_born && i != counter_seconds_since_last_checkin) {
      EXPECT_EQ(disk[i], 1) << i;
    }
  }
  // A UI batch cannot reach the core's counters.
  for (size_t i = ui_counter_count; i < counter_count; ++i) EXPECT_EQ(disk[i], 0) << i;
  // The file keeps its fixed size whatever the batch length.
  EXPECT_EQ(std::filesystem::file_size(stats_path(data())), stats_file_size);
}

TEST_F(UsageStatsTest, CoreCountsJoinTheNextBatchAndTheShutdownFlush) {
  auto stats = make_stats();
  counter_values core{};
  core[counter_messages_sent] = 12;
  core[counter_devices_online] = 7;
  core[counter_service_starts] = 1;
  // add_counts alone posts nothing; the counts wait for the next batch.
  stats->add_counts(core);
  EXPECT_TRUE(sent_events().empty());  // no batch, no report
  answers_ok_ = false;
  stats->submit_batch(std::vector<int64_t>(ui_counter_count, 0));
  stats->wait_idle();
  ASSERT_EQ(sent_events().size(), 1u);
  const std::string body = sent_events()[0].body;
  EXPECT_EQ(field(body, "MessagesSent"), log_class(12));
  EXPECT_EQ(field(body, "DevicesOnline"), 2);  // size class of 7
  EXPECT_EQ(field(body, "ServiceStarts"), 1);
  EXPECT_EQ(field(body, "RelayPacketsSent"), 0);
  // The core fields still leave the body ending in its closing brace.
  EXPECT_EQ(body.back(), '}');
  EXPECT_EQ(on_disk()[counter_messages_sent], 12);  // not confirmed: kept

  counter_values later{};
  later[counter_tunnel_call_seconds] = 30;
  stats->add_counts(later);
  // Destruction runs the shutdown flush, which adds the later count to the 12 kept on disk.
  stats.reset();
  EXPECT_EQ(on_disk()[counter_tunnel_call_seconds], 30);
  EXPECT_EQ(on_disk()[counter_messages_sent], 12);
  EXPECT_EQ(std::filesystem::file_size(stats_path(data())), stats_file_size);
}

TEST_F(UsageStatsTest, UnreadableStatsFileIsLoggedAndTheBatchStaysInMemory) {
  // A directory at the file's path makes reading and writing the stats file fail.
  std::filesystem::create_directories(stats_path(data()));  // a folder where the file should be
  {
    auto stats = make_stats();
    std::vector<int64_t> batch(counter_count, 0);
    batch[0] = 1;
    stats->submit_batch(batch);
    stats->wait_idle();
    // With the file unreadable, nothing is posted.
    EXPECT_TRUE(sent_events().empty());
    // Removing the directory before destruction lets the shutdown flush create the real file.
    std::filesystem::remove(stats_path(data()));
  }
  // The shutdown flush wrote what the failed batch kept.
  EXPECT_EQ(on_disk()[0], 1);
}

TEST_F(UsageStatsTest, OnboardingPingStoresTheStateAndSendsOnce) {
  {
    settings_file settings(data(), now_);
    settings.set_str(settings_file::str_product_version, "2.0");
  }
  std::vector<std::string> bodies;
  std::string url;
  // Called directly with data directory, host, state, poster and wall time; it returns after its
  // single post.
  send_onboarding_ping(data(), "stats.test", 3,
                       [&](const std::string& u, const std::string& body, const transfer_abort&) {
                         url = u;
                         bodies.push_back(body);
                         // An empty response body is logged as a failed send, yet state 3 is
                         // stored in the settings file all the same.
                         return post_outcome{0, ""};
                       },
                       now_);
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(url, "https://stats.test/e?i=1338");
  EXPECT_NE(bodies[0].find("{\"eventName\":\"Tessary-onboarding\", \"OnBoardingState\":3, \"OSVersion\":\"win"),
            std::string::npos);
  EXPECT_NE(bodies[0].find("\"ProductVersion\":\"2.0\""), std::string::npos);
  EXPECT_TRUE(logged("send_stats failed: response = "));
  settings_file settings(data(), now_);
  EXPECT_EQ(settings.get_int(settings_file::int_onboarding_state), 3);
}

TEST_F(UsageStatsTest, FlushAndDestructionAbandonAReportThatWaitsOnTheEndpoint) {
  using namespace std::chrono_literals;
  using clock_type = std::chrono::steady_clock;
  constexpr auto hang_guard = 5s;
  std::atomic<int> reached{0};  // reports that reached the endpoint
  std::atomic<bool> silent{true};
  usage_stats::options o;
  o.data_dir = data();
  o.stats_host = "h";
  o.wall_seconds = [this] { return now_.load(); };
  // A silent endpoint holds the POST until it is aborted.
  o.poster = [&](const std::string&, const std::string&, const transfer_abort& abort) {
    ++reached;
    if (!silent) return post_outcome{0, "{\"response_code\":200}"};
    // The 20 s limit ends the wait even if the abort flag is never set, so a broken abort cannot
    // hang the test.
    const auto limit = clock_type::now() + 20s;
    while (!abort->load() && clock_type::now() < limit) std::this_thread::sleep_for(1ms);
    return post_outcome{CURLE_ABORTED_BY_CALLBACK, ""};
  };
  auto stats = std::make_unique<usage_stats>(std::move(o));
  // Spins until count posts have started, up to hang_guard; false on timeout.
  const auto wait_reached = [&](int count) {
    const auto limit = clock_type::now() + hang_guard;
    while (reached < count && clock_type::now() < limit) std::this_thread::sleep_for(1ms);
    return reached >= count;
  };
  std::vector<int64_t> batch(counter_count, 0);

  batch[0] = 3;
  stats->submit_batch(batch);
  ASSERT_TRUE(wait_reached(1));
  auto start = clock_type::now();
  // flush must abort the waiting post and return within hang_guard, keeping the batch on disk.
  stats->flush();
  EXPECT_LT(clock_type::now() - start, hang_guard);
  EXPECT_EQ(on_disk()[0], 3);  // kept for the next report

  // After the flush reports go out again.
  silent = false;
  stats->submit_batch(std::vector<int64_t>(counter_count, 0));
  stats->wait_idle();
  // The zero batch's report carried the kept 3, was confirmed and cleared counter 0.
  EXPECT_EQ(reached, 2);
  EXPECT_EQ(on_disk()[0], 0);

  silent = true;
  batch[0] = 2;
  stats->submit_batch(batch);
  ASSERT_TRUE(wait_reached(3));
  start = clock_type::now();
  // Destruction likewise abandons the waiting post quickly and keeps the 2.
  stats.reset();
  EXPECT_LT(clock_type::now() - start, hang_guard);
  EXPECT_EQ(on_disk()[0], 2);
}

TEST(ServicePoster, GivesUpOnASilentEndpointAtTheDeploymentsLimitOrWhenAborted) {
  using namespace std::chrono_literals;
  using clock_type = std::chrono::steady_clock;
  tsy::test::silent_server server;
  auto d = tsy::default_deployment();
  // A 60 s connect limit and a 500 ms overall limit: the silent server accepts but never answers,
  // so the 500 ms limit ends the post.
  d.http_connect_timeout_ms = 60000;
  d.http_timeout_ms = 500;
  tsy::set_deployment(d);
  const event_poster poster = curl_event_poster({});
  const std::string url = server.url() + "e?i=1337";

  auto start = clock_type::now();
  post_outcome outcome = poster(url, "{}", {});
  const auto took = clock_type::now() - start;
  EXPECT_EQ(outcome.result, CURLE_OPERATION_TIMEDOUT);
  // 450 ms leaves room for timer slack below the 500 ms limit.
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 5s);

  // A flag that is already true aborts the post at once.
  outcome = poster(url, "{}", std::make_shared<std::atomic<bool>>(true));
  EXPECT_EQ(outcome.result, CURLE_ABORTED_BY_CALLBACK);
  EXPECT_EQ(server.accepted(), 1u);
  // Restores the default deployment so later tests see the usual limits.
  tsy::set_deployment(tsy::default_deployment());
}

}  // namespace
}  // namespace libcommunicator
