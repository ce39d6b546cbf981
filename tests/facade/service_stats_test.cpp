// The service object's usage reports against a statistics endpoint of the test's own on
// loopback HTTPS: a UI that only starts the object reports, and what a UI writes at the
// address of the statistics block it was given reaches the next report, next to the
// core's own counters, which no UI write can reach.
#include "service_fixture.h"

#include "storage/app_paths.h"
#include "telemetry/counters.h"
#include "telemetry/stats_file.h"
#include "tests/server-common/test_pki.h"
#include "tools/server-common/http_server.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace service_test {
namespace {

using namespace libcommunicator;

class StatsEndpointFixture : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    pki_dir = folder.string() + "-pki";
    const auto pki = tsy::test::make_test_pki(pki_dir);
    tsy::server::http_server_options options;
    options.certificate_chain_file = pki.server_cert_file.string();
    options.private_key_file = pki.server_key_file.string();
    server = std::make_unique<tsy::server::http_server>(options, [this](const tsy::server::http_request& request) {
      std::lock_guard guard(lock);
      requests.push_back(request);
      arrived.notify_all();
      tsy::server::http_response answer;
      answer.content_type = "application/json";
      answer.body = "{\"response_code\":200}";
      return answer;
    });
    auto d = tsy::current_deployment();
    d.stats_host = "localhost:" + std::to_string(server->port());
    d.registration_ca_file = pki.ca_file.string();  // the service's HTTPS client trusts it
    tsy::set_deployment(d);
  }
  void TearDown() override {
    ServiceFixture::TearDown();
    server.reset();
    tsy::set_deployment(tsy::default_deployment());
    std::filesystem::remove_all(pki_dir);
  }

  // The `count`th request the endpoint received (1-based), waiting up to 10 s for it.
  std::optional<tsy::server::http_request> request(size_t count) {
    std::unique_lock guard(lock);
    if (!arrived.wait_for(guard, 10s, [&] { return requests.size() >= count; })) return std::nullopt;
    return requests[count - 1];
  }

  // Waits until stats.dat's counter `index` holds `value`.
  bool disk_counter_becomes(size_t index, int64_t value) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (read_disk_counters(stats_path(app_data_dir()))[index] == value) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // The reported value of one numeric field; -9999 when absent.
  static long long field(const std::string& body, const std::string& name) {
    const std::string key = "\"" + name + "\":";
    const auto at = body.find(key);
    return at == std::string::npos ? -9999 : std::stoll(body.substr(at + key.size()));
  }

  std::filesystem::path pki_dir;
  std::unique_ptr<tsy::server::http_server> server;
  std::mutex lock;
  std::condition_variable arrived;
  std::vector<tsy::server::http_request> requests;
};

TEST_F(StatsEndpointFixture, AUiThatOnlyStartsTheObjectReports) {
  ASSERT_EQ(start(), S_OK);
  ASSERT_TRUE(wait_message(WM_NOTIFY_STARTED));
  const auto report = request(1);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->method, "POST");
  EXPECT_EQ(report->target, "/e?i=1337");
  const std::string& body = report->body;
  EXPECT_EQ(body.rfind("{\"eventName\":\"Tessary-tracking\", \"TimesLaunched\":0, ", 0), 0u) << body;
  EXPECT_EQ(field(body, "ServiceStarts"), 1) << body;
  for (const char* name : {"RelayPacketsSent", "RelayPacketsReceived", "TunnelAttempts", "TunnelFailures",
                           "TunnelTimeouts", "TunnelCallSeconds", "MessagesSent", "MessagesForwarded"})
    EXPECT_EQ(field(body, name), 0) << name;
  EXPECT_EQ(field(body, "DevicesOnline"), 1);  // size class of 0
  EXPECT_NE(body.find("\"ProductVersion\":\"1.3.0.0\""), std::string::npos) << body;
  EXPECT_EQ(body.back(), '}');
  // Confirmed, so subtracted.
  EXPECT_TRUE(disk_counter_becomes(counter_service_starts, 0));

  // A stop and a second start: one more launch, one more report.
  ASSERT_EQ(service->Stop(0), S_OK);
  ASSERT_TRUE(wait_message(WM_NOTIFY_STOPPED));
  ASSERT_EQ(start(), S_OK);
  ASSERT_TRUE(wait_message(WM_NOTIFY_STARTED));
  const auto second = request(2);
  ASSERT_TRUE(second);
  EXPECT_EQ(field(second->body, "ServiceStarts"), 1) << second->body;
  EXPECT_GE(field(second->body, "SecondsSinceLastCheckin"), 0);
}

TEST_F(StatsEndpointFixture, WhatTheUiWritesAtItsBlockReachesTheNextReportButNotTheCoresCounters) {
  ASSERT_EQ(start(), S_OK);
  ASSERT_TRUE(wait_message(WM_NOTIFY_STARTED));
  ASSERT_TRUE(request(1));

  LONG id = -1, address = 0;
  ASSERT_EQ(service->GetStatsBuffer(&id, &address), S_OK);
  ASSERT_GT(address, 0);
  // The UI writes its increments where the LONG points.
  auto* values = reinterpret_cast<int64_t*>(static_cast<uintptr_t>(address));
  for (size_t i = 0; i < stats_buffer_values; ++i) values[i] = 1000;  // also past the UI's counters
  values[0] = 7;     // TimesLaunched
  values[16] = 100;  // TotalMessages
  ASSERT_EQ(service->SubmitStats(id, static_cast<ULONG>(stats_buffer_values)), S_OK);

  const auto report = request(2);
  ASSERT_TRUE(report);
  const std::string& body = report->body;
  EXPECT_EQ(field(body, "TimesLaunched"), 7) << body;
  EXPECT_EQ(field(body, "TotalMessages"), log_class(100));
  EXPECT_EQ(field(body, "ServiceStarts"), 0);  // the launch was confirmed by the first report
  EXPECT_EQ(field(body, "RelayPacketsSent"), 0);
  EXPECT_EQ(field(body, "MessagesForwarded"), 0);
  EXPECT_TRUE(disk_counter_becomes(0, 0));
  const counter_values disk = read_disk_counters(stats_path(app_data_dir()));
  for (size_t i = ui_counter_count; i < counter_count; ++i) EXPECT_EQ(disk[i], 0) << i;
}

}  // namespace
}  // namespace service_test
