// The power monitor against a real dbus-daemon of the test's own with a stand-in for
// logind: the sleep lock is taken at start, let go once the work before sleep is done (or
// 5 s after the sleep signal at the latest) and taken again on waking; without a bus or
// without logind events posted by hand still flow.
#include "platform/log.h"
#include "platform/power_monitor.h"
#include "private_logind.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

namespace {

using namespace std::chrono_literals;
using private_logind::inhibitors;
using tsy::power_event;
using tsy::power_monitor;

struct heard {
  power_event event;
  power_monitor::sleep_ready ready;
};

// A monitor whose handler queues what it hears.
struct listening_monitor {
  tsy::message_queue<heard> events;
  power_monitor monitor;

  explicit listening_monitor(const std::string& bus_address) {
    monitor.start([this](power_event event, power_monitor::sleep_ready ready) { events.post({event, ready}); },
                  bus_address);
  }
  std::optional<heard> next(std::chrono::milliseconds timeout = 5s) { return events.get_for(timeout); }
};

// Log lines of one test.
struct log_lines {
  std::mutex lock;
  std::vector<std::string> lines;
  log_lines() {
    tsy::set_log_sink([this](std::string_view line) {
      std::lock_guard guard(lock);
      lines.emplace_back(line.size() > 11 ? line.substr(11) : line);
    });
  }
  ~log_lines() { tsy::set_log_sink(nullptr); }
  int starting_with(const std::string& prefix) {
    std::lock_guard guard(lock);
    return static_cast<int>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
  }
};

class SleepLock : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!private_logind::dbus_daemon_installed()) GTEST_SKIP() << "dbus-daemon is not installed (scripts/setup.sh)";
    bus = std::make_unique<private_logind::private_bus>();
    ASSERT_FALSE(bus->address().empty()) << "dbus-daemon did not start";
    logind = std::make_unique<private_logind::logind>(bus->address());
    ASSERT_TRUE(logind->serving());
  }
  void TearDown() override {
    logind.reset();
    bus.reset();
  }
  bool held(int taken, int released, std::chrono::milliseconds timeout = 5s) {
    return logind->wait_until([&](const inhibitors& s) { return s.taken == taken && s.released == released; },
                              timeout);
  }

  std::unique_ptr<private_logind::private_bus> bus;
  std::unique_ptr<private_logind::logind> logind;
};

TEST_F(SleepLock, TakenAtStartReleasedWhenTheWorkBeforeSleepIsDoneTakenAgainOnWaking) {
  listening_monitor m(bus->address());
  ASSERT_TRUE(held(1, 0)) << "no lock at start";
  EXPECT_EQ(logind->seen().what, "sleep");
  EXPECT_EQ(logind->seen().mode, "delay");
  EXPECT_TRUE(m.monitor.watching_system());

  logind->prepare_for_sleep(true);
  auto sleep = m.next();
  ASSERT_TRUE(sleep);
  ASSERT_EQ(sleep->event, power_event::sleep);
  // Not let go while the work is still going on.
  EXPECT_FALSE(logind->wait_until([](const inhibitors& s) { return s.released > 0; }, 300ms));
  sleep->ready();
  EXPECT_TRUE(held(1, 1)) << "not released after the work was done";

  logind->prepare_for_sleep(false);
  auto wake = m.next();
  ASSERT_TRUE(wake);
  EXPECT_EQ(wake->event, power_event::wake);
  ASSERT_TRUE(held(2, 1)) << "no lock after waking";

  // A second night: the earlier sleep's word and the wake's do not let its lock go,
  // its own does.
  logind->prepare_for_sleep(true);
  auto second = m.next();
  ASSERT_TRUE(second);
  ASSERT_EQ(second->event, power_event::sleep);
  sleep->ready();
  wake->ready();
  EXPECT_FALSE(logind->wait_until([](const inhibitors& s) { return s.released > 1; }, 300ms));
  second->ready();
  EXPECT_TRUE(held(2, 2));
}

TEST_F(SleepLock, ReleasedWithinTheBoundWhenTheWorkNeverEnds) {
  listening_monitor m(bus->address());
  ASSERT_TRUE(held(1, 0));
  const auto asked = std::chrono::steady_clock::now();
  logind->prepare_for_sleep(true);
  auto sleep = m.next();
  ASSERT_TRUE(sleep);
  EXPECT_TRUE(held(1, 1, power_monitor::sleep_delay_bound + 2s)) << "still held";
  EXPECT_GE(std::chrono::steady_clock::now() - asked, power_monitor::sleep_delay_bound - 1s) << "let go too early";
}

TEST_F(SleepLock, ReleasedWhenTheMonitorEnds) {
  {
    listening_monitor m(bus->address());
    ASSERT_TRUE(held(1, 0));
  }
  EXPECT_TRUE(held(1, 1));
}

// Without a bus, or with a bus but no logind on it: one calm line, and posted events
// still reach the handler.
struct missing_case {
  const char* name;
  bool with_bus;
  const char* line;
};

class MissingLogind : public ::testing::TestWithParam<missing_case> {};

TEST_P(MissingLogind, PostedEventsStillFlowAndOneLineSaysSo) {
  const missing_case& c = GetParam();
  if (c.with_bus && !private_logind::dbus_daemon_installed()) GTEST_SKIP() << "dbus-daemon is not installed";
  log_lines log;
  std::optional<private_logind::private_bus> bus;
  std::string address = "unix:path=/nonexistent/tessary-test-bus";
  if (c.with_bus) {
    bus.emplace();
    ASSERT_FALSE(bus->address().empty());
    address = bus->address();
  }
  {
    listening_monitor m(address);
    m.monitor.post(power_monitor::message::suspend);
    auto sleep = m.next();
    ASSERT_TRUE(sleep);
    EXPECT_EQ(sleep->event, power_event::sleep);
    sleep->ready();
    m.monitor.post(power_monitor::message::resume);
    auto wake = m.next();
    ASSERT_TRUE(wake);
    EXPECT_EQ(wake->event, power_event::wake);
    for (int i = 0; i < 50 && log.starting_with(c.line) == 0; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(m.monitor.watching_system(), c.with_bus);
  }
  EXPECT_EQ(log.starting_with(c.line), 1);
  EXPECT_EQ(log.starting_with("sleep lock"), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, MissingLogind,
                         ::testing::Values(missing_case{"NoBus", false, "sleep and wake not watched: no bus"},
                                           missing_case{"NoLogindOnTheBus", true, "no sleep lock: "}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
