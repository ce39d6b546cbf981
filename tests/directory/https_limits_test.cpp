// What a server that accepts and never answers costs: a transfer ends at its connect or
// total limit, or when its abort flag is raised; the registration calls report their
// failure codes; the HTTPS worker runs jobs in order, cancels and stops without
// waiting on such a server.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "directory/curl_download.h"
#include "directory/directory.h"
#include "directory/https_worker.h"
#include "platform/crypto_init.h"
#include "tests/directory/log_capture.h"
#include "tests/directory/silent_server.h"
#include "tests/server-common/test_pki.h"
#include "tools/server-common/http_server.h"

namespace {

namespace fs = std::filesystem;
using namespace libcommunicator;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// Only a hang guard: every limit below is far shorter.
constexpr auto hang_guard = 5s;

// Elapsed steady-clock time since start, truncated to whole milliseconds.
std::chrono::milliseconds since(clock_type::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start);
}

// The abort flag is shared so the transfer polling it and the thread raising it hold the same
// atomic; http_limits takes it as its third field, where {} means no flag.
std::shared_ptr<std::atomic<bool>> make_flag(bool raised = false) { return std::make_shared<std::atomic<bool>>(raised); }

enum class method { get, post };

struct limit_case {
  const char* name;
  method how;
  std::chrono::milliseconds connect, total;
  std::chrono::milliseconds expected;  // the limit that ends the transfer
};

class TransferLimits : public ::testing::TestWithParam<limit_case> {};

// Each case sets one limit to 60 s so that only the other one can end the transfer.
TEST_P(TransferLimits, ASilentServerCostsTheLimitAndNotMore) {
  const limit_case& c = GetParam();
  tsy::test::silent_server server;
  curl_download client({}, http_limits{c.connect, c.total, {}});
  std::string response;
  const auto start = clock_type::now();
  const std::string url = server.url() + "find";
  const uint8_t body[] = {'d', 0, 'e'};
  const CURLcode result = c.how == method::get ? client.get(url.c_str(), response, true)
                                               : client.post(url.c_str(), body, sizeof body, response, true);
  const auto took = since(start);
  std::cout << c.name << ": ended after " << took.count() << " ms\n";
  // Either limit surfaces as CURLE_OPERATION_TIMEDOUT, and exactly one accepted connection shows
  // the client made no second attempt.
  EXPECT_EQ(result, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(server.accepted(), 1u);
  EXPECT_TRUE(response.empty());
  // 50 ms of slack below the expected limit: the 400 ms cases must take at least 350 ms; above,
  // only the hang guard bounds it.
  EXPECT_GE(took, c.expected - 50ms);
  EXPECT_LT(took, hang_guard);
}

// The case name becomes the test name suffix.
INSTANTIATE_TEST_SUITE_P(
    SilentServer, TransferLimits,
    ::testing::Values(limit_case{"ConnectLimitEndsAGetInTheHandshake", method::get, 400ms, 60s, 400ms},
                      limit_case{"TotalLimitEndsAGetInTheHandshake", method::get, 60s, 600ms, 600ms},
                      limit_case{"ConnectLimitEndsAPostInTheHandshake", method::post, 400ms, 60s, 400ms},
                      limit_case{"TotalLimitEndsAPostInTheHandshake", method::post, 60s, 600ms, 600ms}),
    [](const auto& info) { return std::string(info.param.name); });

// Where a transfer waits when its flag is raised: in the TLS handshake with a silent
// server, or for the answer of a server that holds it back.
enum class waiting_in { handshake, answer };

class TransferAbort : public ::testing::TestWithParam<waiting_in> {};

TEST_P(TransferAbort, ARaisedFlagEndsATransferInProgressAndStopsTheNextBeforeItConnects) {
  // The process id keeps parallel runs apart; the folder only receives the test PKI in the answer
  // case, and remove_all at the end also copes when it was never created.
  const fs::path folder = fs::temp_directory_path() / ("tsy-transfer-abort-" + std::to_string(::getpid()));
  std::unique_ptr<tsy::test::silent_server> silent;
  std::unique_ptr<tsy::server::http_server> holding;
  std::promise<void> released;
  // The handler waits on a shared future for up to 20 s, so the server holds its answer back until
  // the test releases it.
  std::shared_future<void> release = released.get_future().share();
  std::atomic<int> requests{0};
  std::string url;
  fs::path ca_file;
  if (GetParam() == waiting_in::handshake) {
    silent = std::make_unique<tsy::test::silent_server>();
    url = silent->url() + "find";
  } else {
    // The client is given the test CA so the TLS handshake with the holding server can complete;
    // in the handshake case the CA path stays empty.
    const auto pki = tsy::test::make_test_pki(folder);
    ca_file = pki.ca_file;
    tsy::server::http_server_options options;
    options.certificate_chain_file = pki.server_cert_file;
    options.private_key_file = pki.server_key_file;
    holding = std::make_unique<tsy::server::http_server>(options, [&](const tsy::server::http_request&) {
      ++requests;
      release.wait_for(20s);
      return tsy::server::http_response{200, "application/octet-stream", "d6:statusi1ee"};
    });
    url = "https://localhost:" + std::to_string(holding->port()) + "/find";
  }
  // True once the transfer is waiting where this case wants it: the silent server has accepted, or
  // the handler has counted a request; it polls every 1 ms up to the hang guard.
  const auto in_flight = [&] {
    if (silent) return silent->wait_accepted(1, hang_guard);
    const auto limit = clock_type::now() + hang_guard;
    while (requests == 0 && clock_type::now() < limit) std::this_thread::sleep_for(1ms);
    return requests > 0;
  };

  const auto abort = make_flag();
  curl_download client(ca_file, http_limits{60s, 60s, abort});
  // The transfer runs on its own thread so that this thread can raise the flag while it waits.
  auto transfer = std::async(std::launch::async, [&] {
    std::string response;
    return client.get(url.c_str(), response, true);
  });
  ASSERT_TRUE(in_flight());
  const auto raised = clock_type::now();
  abort->store(true);
  const bool ended = transfer.wait_for(hang_guard) == std::future_status::ready;
  const auto took = since(raised);
  // Released before the assertion, so that an early return does not leave the handler blocked
  // while the server is torn down.
  released.set_value();
  ASSERT_TRUE(ended);
  std::cout << "abort ended the transfer after " << took.count() << " ms\n";
  EXPECT_EQ(transfer.get(), CURLE_ABORTED_BY_CALLBACK);

  std::string response;
  // The flag stays raised, so a second transfer on the same client ends at once: no new accept on
  // the silent server and no second request to the holding one.
  EXPECT_EQ(client.get(url.c_str(), response, true), CURLE_ABORTED_BY_CALLBACK);
  if (silent) EXPECT_EQ(silent->accepted(), 1u);
  EXPECT_EQ(requests, holding ? 1 : 0);
  // The server goes before the folder holding its certificate and key is removed.
  holding.reset();
  fs::remove_all(folder);
}

INSTANTIATE_TEST_SUITE_P(Phases, TransferAbort, ::testing::Values(waiting_in::handshake, waiting_in::answer),
                         [](const auto& info) {
                           return std::string(info.param == waiting_in::handshake ? "InTheHandshake" : "ForTheAnswer");
                         });

// The registration calls against a silent server: each reports the failure it reports
// for an unreachable one, after one request, within the total limit.
class SilentRegistrar : public ::testing::Test {
 protected:
  void SetUp() override {
    // Crypto is initialised before any registration client is built.
    tsy::init_crypto();
    folder_ = fs::temp_directory_path() / ("tsy-silent-registrar-" + std::to_string(::getpid()));
    fs::create_directories(folder_);
    settings_.data_folder = folder_;
    settings_.base_url = server_.url();
    // Connect 60 s, total 500 ms and no flag, so only the total limit can fire.
    settings_.limits = {60s, 500ms, {}};
  }
  void TearDown() override { fs::remove_all(folder_); }

  tsy::test::silent_server server_;
  fs::path folder_;
  directory_settings settings_;
};

TEST_F(SilentRegistrar, EveryCallFailsAfterOneRequestAtTheTotalLimit) {
  struct call {
    const char* name;
    std::function<bool(registration_client&)> failed;
  };
  // Each entry returns true when the call reports the failure it gives for an unreachable server:
  // no lookup result, or refused.
  const call calls[] = {
      {"lookup", [](registration_client& c) { return !c.lookup("email:zoe@example.com"); }},
      {"sign_up", [](registration_client& c) { return c.sign_up("email:zoe@example.com") == signup_result::refused; }},
      {"verify",
       [](registration_client& c) { return c.verify("email:zoe@example.com", "abc", "zoe") == verify_result::refused; }},
  };
  tsy::test::log_capture log;
  size_t connections = 0;
  for (const call& c : calls) {
    SCOPED_TRACE(c.name);
    // A fresh client per call makes requests() count that call alone, while the shared server's
    // accept count grows by one per call.
    registration_client client(settings_);
    const auto start = clock_type::now();
    EXPECT_TRUE(c.failed(client));
    const auto took = since(start);
    EXPECT_EQ(client.requests(), 1u);
    EXPECT_EQ(server_.accepted(), ++connections);
    // 500 ms total limit less 50 ms of slack.
    EXPECT_GE(took, 450ms);
    EXPECT_LT(took, hang_guard);
  }
  // The log captured over all three calls must name curl's timeout.
  EXPECT_TRUE(log.contains("CURL failed: Timeout was reached"));
}

// The worker against the silent server, with limits that never fire in a test run.
class HttpsWorker : public ::testing::Test {
 protected:
  // A job whose one transfer waits on the silent server until aborted; it records
  // what the transfer returned.
  https_worker::job blocking_job(std::promise<CURLcode>& outcome) {
    // The worker's abort flag goes into the limits, so only cancel or stop, not the 60 s limits,
    // ends the transfer; outcome is held by reference and must outlive the job.
    return [this, &outcome](const transfer_abort& abort) {
      curl_download client({}, http_limits{60s, 60s, abort});
      std::string response;
      outcome.set_value(client.get(server_.url().c_str(), response, true));
    };
  }

  tsy::test::silent_server server_;
};

TEST_F(HttpsWorker, JobsRunInOrderOnOneOtherThreadAndSurviveAnException) {
  tsy::test::log_capture log;
  https_worker worker;
  std::mutex lock;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  std::promise<void> last;
  for (int i = 0; i < 5; ++i) {
    worker.post([&, i](const transfer_abort& abort) {
      {
        std::lock_guard guard(lock);
        order.push_back(i);
        threads.push_back(std::this_thread::get_id());
        // The flag must stay lowered while the worker runs normally.
        EXPECT_FALSE(abort->load());
      }
      // Job 4 can only set its promise if the worker carries on after job 2 throws.
      if (i == 2) throw std::runtime_error("thrown by a job");
      if (i == 4) last.set_value();
    });
  }
  ASSERT_EQ(last.get_future().wait_for(hang_guard), std::future_status::ready);
  // Taken so the reads below are ordered after the jobs' writes.
  std::lock_guard guard(lock);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  for (const auto& id : threads) {
    // One worker thread for all jobs, never the posting thread.
    EXPECT_EQ(id, threads[0]);
    EXPECT_NE(id, std::this_thread::get_id());
  }
  EXPECT_TRUE(log.contains("https worker: request failed: thrown by a job"));
}

TEST_F(HttpsWorker, CancelEndsTheJobInProgressAndTheQueuedOnesButNotLaterOnes) {
  https_worker worker;
  std::promise<CURLcode> first;
  worker.post(blocking_job(first));
  std::promise<bool> queued_raised, later_raised;
  worker.post([&](const transfer_abort& abort) { queued_raised.set_value(abort->load()); });
  // Waiting for the accept makes cancel hit a transfer already in progress, with the second job
  // still queued behind it.
  ASSERT_TRUE(server_.wait_accepted(1, hang_guard));

  const auto cancelled = clock_type::now();
  worker.cancel();
  auto first_done = first.get_future();
  ASSERT_EQ(first_done.wait_for(hang_guard), std::future_status::ready);
  std::cout << "cancel ended the transfer after " << since(cancelled).count() << " ms\n";
  EXPECT_EQ(first_done.get(), CURLE_ABORTED_BY_CALLBACK);
  // Cancel also raises the flag for jobs queued at that moment, so the second job sees it raised
  // when it runs.
  EXPECT_TRUE(queued_raised.get_future().get());

  worker.post([&](const transfer_abort& abort) { later_raised.set_value(abort->load()); });
  // A job posted after cancel gets a lowered flag.
  EXPECT_FALSE(later_raised.get_future().get());
}

TEST_F(HttpsWorker, StopDoesNotWaitForTheServerAndLaterJobsFailOnTheCaller) {
  // Held by pointer so it can be destroyed explicitly after the checks.
  auto worker = std::make_unique<https_worker>();
  std::promise<CURLcode> first;
  worker->post(blocking_job(first));
  ASSERT_TRUE(server_.wait_accepted(1, hang_guard));

  const auto stopping = clock_type::now();
  // Stop must return true well before the hang guard even though the silent server never answers;
  // the blocked job ends by abort.
  EXPECT_TRUE(worker->stop(hang_guard));
  const auto took = since(stopping);
  std::cout << "stop returned after " << took.count() << " ms\n";
  EXPECT_LT(took, hang_guard);
  EXPECT_EQ(first.get_future().get(), CURLE_ABORTED_BY_CALLBACK);

  // Answered at once, on this thread, without a connection.
  std::promise<CURLcode> after;
  std::thread::id ran_on;
  // After stop, a posted job runs at once on the caller's thread with a raised flag, so its
  // transfer fails before connecting and the accept count stays at 1.
  worker->post([&](const transfer_abort& abort) {
    ran_on = std::this_thread::get_id();
    blocking_job(after)(abort);
  });
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_EQ(after.get_future().get(), CURLE_ABORTED_BY_CALLBACK);
  EXPECT_EQ(server_.accepted(), 1u);
  worker.reset();
}

}  // namespace
