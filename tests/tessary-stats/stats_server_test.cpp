// The statistics endpoint: its event parser, what it keeps, and the program serving
// real clients on loopback (the crash ping of a crashing child process among them).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/log.h"
#include "stats_book.h"
#include "stats_event.h"
#include "telemetry/stats_file.h"
#include "telemetry/usage_stats.h"
#include "tests/server-common/test_pki.h"
#include "tools/server-common/store.h"

namespace tsy::stats {
namespace {

// One parser input: a name for test output, the body, and whether parse_event must accept it.
struct parse_case {
  const char* name;
  const char* body;
  bool accepted;
};

// Lets gtest print a case by its name in messages instead of as raw bytes.
void PrintTo(const parse_case& c, std::ostream* os) { *os << c.name; }

class ParseEvent : public ::testing::TestWithParam<parse_case> {};

TEST_P(ParseEvent, AcceptsOnlyFlatNamedObjects) {
  EXPECT_EQ(parse_event(GetParam().body).has_value(), GetParam().accepted) << GetParam().body;
}

// The refused bodies spell out the parser's rules: eventName must be a non-empty string, keys must
// be unique, values must be integers or strings (no fractions, exponents, objects or arrays),
// nothing may follow the closing brace, there is no trailing comma, no lone surrogate escape, no
// raw control character, and an integer too large for the parser is refused. Whitespace around
// tokens is allowed.
INSTANTIATE_TEST_SUITE_P(
    Bodies, ParseEvent,
    ::testing::Values(
        parse_case{"onboarding", R"({"eventName":"Tessary-onboarding", "OnBoardingState":4, "UUID":"x"})", true},
        parse_case{"spaces", " { \"eventName\" : \"e\" , \"a\" : -5 } ", true},
        parse_case{"escapes", R"({"eventName":"e", "t":"a\"b\\c\u00e9\n"})", true},
        parse_case{"no_name", R"({"a":1})", false}, parse_case{"empty_name", R"({"eventName":""})", false},
        parse_case{"numeric_name", R"({"eventName":5})", false},
        parse_case{"duplicate", R"({"eventName":"e", "a":1, "a":2})", false},
        parse_case{"fraction", R"({"eventName":"e", "a":1.5})", false},
        parse_case{"exponent", R"({"eventName":"e", "a":1e3})", false},
        parse_case{"nested", R"({"eventName":"e", "a":{}})", false},
        parse_case{"array", R"({"eventName":"e", "a":[1]})", false},
        parse_case{"trailing", R"({"eventName":"e"} x)", false},
        parse_case{"trailing_comma", R"({"eventName":"e",})", false},
        parse_case{"unterminated", R"({"eventName":"e")", false},
        parse_case{"surrogate", R"({"eventName":"e", "t":"\ud800"})", false},
        parse_case{"control", "{\"eventName\":\"e\x01\"}", false},
        parse_case{"huge_number", R"({"eventName":"e", "a":99999999999999999999})", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParseEventLimits, BodiesOverTheLimitAreRefused) {
  const std::string head = "{\"eventName\":\"e\", \"t\":\"";
  const std::string tail = "\"}";
  // Worked: the filler is sized so head, filler and tail add up to exactly max_event_bytes, which
  // is accepted; one more filler byte puts the body one byte over, and it is refused.
  EXPECT_TRUE(parse_event(head + std::string(max_event_bytes - head.size() - tail.size(), 'a') + tail));
  EXPECT_FALSE(parse_event(head + std::string(max_event_bytes - head.size() - tail.size() + 1, 'a') + tail));
}

TEST(ParseEventValues, FieldsLandWhereTheyBelong) {
  const auto event = parse_event(R"({"eventName":"Tessary-tracking", "TimesLaunched":3, "UUID":"a\"b"})");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->name, "Tessary-tracking");
  EXPECT_EQ(event->numbers.at("TimesLaunched"), 3);
  // The \" escape is decoded, so the stored text is a"b.
  EXPECT_EQ(event->texts.at("UUID"), "a\"b");
  // event_id_of maps each of the three known event names to a fixed number.
  EXPECT_EQ(event_id_of("Tessary-tracking"), 1337);
  EXPECT_EQ(event_id_of("Tessary-onboarding"), 1338);
  EXPECT_EQ(event_id_of("Tessary-crashing"), 1440);
}

// Makes a fresh temporary directory per call, named by tag, process id and a random number;
// callers remove it.
std::filesystem::path temp_dir(const char* what) {
  auto dir = std::filesystem::temp_directory_path() /
             (std::string("tsy-") + what + "-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);
  return dir;
}

// The total of a counter's row in the report's table ("DAY  COUNTER  TOTAL"); -1 when
// there is no such row.
long long row_total(const std::string& table, const std::string& counter) {
  std::istringstream lines(table);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string day, name, total;
    fields >> day >> name >> total;
    // Only lines whose first field looks like a date (ten characters with '-' at index 4, as in
    // 2026-12-14) are read, which skips the header; the first matching row wins, so with several
    // days only the first listed is seen.
    if (name == counter && day.size() == 10 && day[4] == '-') return std::stoll(total);
  }
  return -1;
}

// The program, run as a person would: serve on loopback, receive, report; the
// service's own clients (usage reports, onboarding ping, crash ping) against it.
class StatsProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_dir("stats-program");
    // store_ is a store address passed to the tool, not an open store; each run of the tool opens
    // it itself.
    store_ = "sqlite:" + (dir_ / "stats.db").string();
  }
  void TearDown() override {
    // stop_server does nothing if the test already stopped the server.
    stop_server();
    std::filesystem::remove_all(dir_);
  }

  // Starts "serve" and reads the announced URLs.
  void start_server(std::vector<std::string> extra = {}) {
    // The pipe carries the server's standard output back, so the test can learn which ports it
    // bound.
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    server_ = ::fork();
    if (server_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      // Port 0 on both listeners lets the system choose free ports; extra options are appended
      // after these.
      std::vector<std::string> arguments = {TSY_STATS_TOOL, "serve",        "--store",     store_,
                                            "--listen",     "127.0.0.1:0", "--crash-listen", "127.0.0.1:0"};
      arguments.insert(arguments.end(), extra.begin(), extra.end());
      std::vector<char*> argv;
      for (auto& a : arguments) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(TSY_STATS_TOOL, argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buffer[256];
    // Reads until two newlines have arrived, one per "listening on" line, or until the pipe ends;
    // the parent's write end is closed first, so a server that dies makes read return 0 instead of
    // blocking.
    while (std::count(text.begin(), text.end(), '\n') < 2) {
      const ssize_t got = ::read(out[0], buffer, sizeof buffer);
      if (got <= 0) break;
      text.append(buffer, static_cast<size_t>(got));
    }
    ::close(out[0]);
    std::vector<uint16_t> ports;
    for (size_t at = text.find("listening on "); at != std::string::npos; at = text.find("listening on ", at + 1)) {
      const auto colon = text.find(':', text.find("://", at) + 3);
      schemes_.push_back(text.substr(at + 13, text.find("://", at) - at - 13));
      ports.push_back(static_cast<uint16_t>(std::stoi(text.substr(colon + 1))));
    }
    ASSERT_EQ(ports.size(), 2u) << text;
    // The first announced URL is taken as the events listener and the second as the crash
    // listener.
    events_port_ = ports[0];
    crash_port_ = ports[1];
  }

  void stop_server() {
    // server_ is -1 whenever no server runs, which makes a second call harmless.
    if (server_ <= 0) return;
    ::kill(server_, SIGTERM);
    int status = 0;
    ::waitpid(server_, &status, 0);
    server_ = -1;
    // The server must exit with status 0 on SIGTERM; a crash or any other code fails the test.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  // Runs a program to its end; returns its exit status and standard output.
  std::pair<int, std::string> run(std::vector<std::string> arguments) {
    // Output goes through a file in dir_ that is truncated on each run, so only the latest run is
    // read back.
    const auto out = dir_ / "run.out";
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, STDOUT_FILENO);
      std::vector<char*> argv;
      for (auto& a : arguments) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    // The status is the raw waitpid value, so callers apply WIFEXITED and WEXITSTATUS; 127 means
    // the program could not be started.
    return {status, text.str()};
  }

  std::filesystem::path dir_;
  std::string store_;
  pid_t server_ = -1;
  uint16_t events_port_ = 0;
  uint16_t crash_port_ = 0;
  // Scheme of each announced URL, in the order announced; filled only by start_server.
  std::vector<std::string> schemes_;
};

TEST_F(StatsProgram, CrashPingIsKeptAndReportedWithAChart) {
  start_server();
  EXPECT_EQ(schemes_, (std::vector<std::string>{"http", "http"}));
  const auto data = dir_ / "client";
  std::filesystem::create_directories(data);
  ::setenv("TESSARY_MASTER_KEY_FILE", (dir_ / "master.key").c_str(), 1);
  // The crash child gets the client data directory, the crash listener's port, "segv" and a hook
  // path; it must exit with 255 and still report no delivery failure.
  const auto [crash_status, crash_out] =
      run({TSY_CRASH_CHILD, data.string(), std::to_string(crash_port_), "segv", (dir_ / "hook").string()});
  ASSERT_TRUE(WIFEXITED(crash_status));
  EXPECT_EQ(WEXITSTATUS(crash_status), 255);
  EXPECT_EQ(crash_out.find("failed to deliver crash ping"), std::string::npos) << crash_out;
  // Stopping the server first means report opens the store with no server running.
  stop_server();

  const auto png = dir_ / "chart.png";
  const auto [status, table] = run({TSY_STATS_TOOL, "report", "--store", store_, "--png", png.string()});
  EXPECT_EQ(status, 0);
  EXPECT_EQ(row_total(table, "Tessary-crashing"), 1) << table;
  EXPECT_EQ(row_total(table, "signal=0xc0000005"), 1) << table;
  std::ifstream in(png, std::ios::binary);
  char magic[8] = {};
  in.read(magic, sizeof magic);
  // The chart file must begin with the eight-byte PNG signature.
  EXPECT_EQ(std::string(magic, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

TEST_F(StatsProgram, HelpAndBadArguments) {
  const auto [help_status, help] = run({TSY_STATS_TOOL, "--help"});
  EXPECT_EQ(help_status, 0);
  EXPECT_NE(help.find("tessary-stats report"), std::string::npos);
  // Exit status 2 marks bad arguments: an unknown report option, and serve given only --cert.
  EXPECT_EQ(WEXITSTATUS(run({TSY_STATS_TOOL, "report", "--bogus", "1"}).first), 2);
  EXPECT_EQ(WEXITSTATUS(run({TSY_STATS_TOOL, "serve", "--cert", "x"}).first), 2);
}

TEST_F(StatsProgram, UsageReportsAndOnboardingPingOverHttps) {
  const auto pki = tsy::test::make_test_pki(dir_ / "pki");
  // With --cert and --key the events listener serves HTTPS, and the client trusts the test CA.
  start_server({"--cert", pki.server_cert_file.string(), "--key", pki.server_key_file.string()});
  const auto data = dir_ / "client";
  std::filesystem::create_directories(data);
  ::setenv("TESSARY_MASTER_KEY_FILE", (dir_ / "master.key").c_str(), 1);
  std::vector<std::string> lines;
  std::mutex lock;
  // Client log lines are collected under a mutex because client code may log from other threads;
  // the sink is cleared before lines is read.
  tsy::set_log_sink([&](std::string_view line) {
    std::lock_guard guard(lock);
    lines.emplace_back(line);
  });
  const std::string host = "localhost:" + std::to_string(events_port_);
  {
    libcommunicator::usage_stats::options o;
    o.data_dir = data;
    o.stats_host = host;
    o.poster = libcommunicator::curl_event_poster(pki.ca_file);
    libcommunicator::usage_stats stats(std::move(o));
    std::vector<int64_t> batch(libcommunicator::counter_count, 0);
    batch[0] = 3;    // TimesLaunched
    batch[17] = 10;  // TotalCalls: log class 3
    stats.submit_batch(batch);
    stats.wait_idle();
  }
  libcommunicator::send_onboarding_ping(data, host, 2, libcommunicator::curl_event_poster(pki.ca_file), 1'700'000'000);
  tsy::set_log_sink({});
  const auto has = [&](const std::string& text) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  // Two successful posts: the usage report and the onboarding ping.
  EXPECT_EQ(has("send_stats successful: response = {\"response_code\":200}"), 2);
  const auto totals = libcommunicator::read_disk_counters(libcommunicator::stats_path(data));
  EXPECT_EQ(totals[0], 0);  // confirmed, so subtracted
  stop_server();

  const auto [status, table] = run({TSY_STATS_TOOL, "report", "--store", store_});
  EXPECT_EQ(status, 0);
  EXPECT_EQ(row_total(table, "TimesLaunched"), 3) << table;
  // The 10 calls submitted in slot 17 reach the report as 3, not 10.
  EXPECT_EQ(row_total(table, "TotalCalls"), 3) << table;
  EXPECT_EQ(row_total(table, "Tessary-tracking"), 1) << table;
  // The onboarding ping's state 2 becomes the counter OnBoardingState=2.
  EXPECT_EQ(row_total(table, "OnBoardingState=2"), 1) << table;
}

TEST_F(StatsProgram, ReportsWithoutTheSuccessTextStayOnDisk) {
  // A plain HTTP listener cannot answer an HTTPS client: the transfer fails, the totals stay.
  start_server({});
  const auto data = dir_ / "client";
  std::filesystem::create_directories(data);
  ::setenv("TESSARY_MASTER_KEY_FILE", (dir_ / "master.key").c_str(), 1);
  {
    libcommunicator::usage_stats::options o;
    o.data_dir = data;
    o.stats_host = "127.0.0.1:" + std::to_string(events_port_);
    // No CA file is given and the listener is plain HTTP, so the transfer cannot complete.
    o.poster = libcommunicator::curl_event_poster({});
    libcommunicator::usage_stats stats(std::move(o));
    std::vector<int64_t> batch(libcommunicator::counter_count, 0);
    batch[0] = 4;
    stats.submit_batch(batch);
    stats.wait_idle();
  }
  // The unconfirmed 4 launches are still on disk, unlike the 0 left after a confirmed report.
  EXPECT_EQ(libcommunicator::read_disk_counters(libcommunicator::stats_path(data))[0], 4);
}

}  // namespace
}  // namespace tsy::stats
