// tessary-stats: the statistics endpoint of our own, and its report.
//
//   tessary-stats serve [--store LOCATION] [--listen ADDR:PORT] [--cert PEM --key PEM]
//                       [--crash-listen ADDR:PORT]
//   tessary-stats report [--store LOCATION] [--from DAY] [--to DAY] [--png FILE]
//
// serve accepts the usage events (POST /e?i=1337 tracking, 1338 onboarding, 1440
// crashing, JSON bodies), answers {"response_code":200} and keeps each event and its
// daily totals. --listen speaks HTTPS when given --cert and --key (the clients' form),
// plain HTTP without; --crash-listen adds a plain HTTP listener for crash pings (port
// 80 in a deployment). Each listener is announced as "tessary-stats: listening on
// URL" on standard output. SIGINT or SIGTERM stops it.
//
// report prints the daily totals per counter as a table (day, counter, total) and, with
// --png, draws them as a line chart. Days are UTC dates "YYYY-MM-DD", inclusive.
//
// LOCATION is "sqlite:PATH" (default sqlite:tessary-stats.db) or a PostgreSQL URL or
// connection string, so that several servers can share one database.
// Exit codes: 0 done; 1 the store or a listener failed; 2 bad arguments.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "chart.h"
#include "platform/deployment.h"
#include "stats_book.h"
#include "stats_event.h"
#include "tools/server-common/http_server.h"

namespace {

using namespace tsy::stats;

constexpr int exit_ok = 0;
constexpr int exit_failed = 1;
constexpr int exit_usage = 2;

const char* const usage_text =
    "usage: tessary-stats serve [--store LOCATION] [--listen ADDR:PORT] [--cert PEM --key PEM] "
    "[--crash-listen ADDR:PORT]\n"
    "       tessary-stats report [--store LOCATION] [--from DAY] [--to DAY] [--png FILE]\n"
    "LOCATION: sqlite:PATH (default sqlite:tessary-stats.db) or a PostgreSQL URL; DAY: YYYY-MM-DD (UTC)\n";

int usage(const std::string& problem) {
  std::fprintf(stderr, "tessary-stats: %s\n%s", problem.c_str(), usage_text);
  return exit_usage;
}

const std::string received_answer = "{\"response_code\":200}";

tsy::server::http_response answer(unsigned status, const std::string& body) {
  tsy::server::http_response response;
  response.status = status;
  response.content_type = "application/json";
  response.body = body;
  return response;
}

tsy::server::http_response handle(stats_book& book, std::mutex& lock, const tsy::server::http_request& request) {
  if (request.method != "POST" || tsy::server::target_path(request.target) != "/e")
    return answer(404, "{\"response_code\":404}");
  const auto query = tsy::server::target_query(request.target);
  const auto id = query.find("i");
  const auto event = parse_event(request.body);
  if (!event || id == query.end() || id->second != std::to_string(event_id_of(event->name)))
    return answer(400, "{\"response_code\":400}");
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::lock_guard guard(lock);
  if (!book.record(*event, request.body, utc_day(now))) return answer(400, "{\"response_code\":400}");
  return answer(200, received_answer);
}

struct arguments {
  std::string command;
  std::map<std::string, std::string> options;
};

bool parse_arguments(int argc, char** argv, arguments& out, std::string& problem) {
  static const std::map<std::string, std::vector<std::string>> allowed = {
      {"serve", {"--store", "--listen", "--cert", "--key", "--crash-listen"}},
      {"report", {"--store", "--from", "--to", "--png"}},
  };
  if (argc < 2) {
    problem = "no command";
    return false;
  }
  out.command = argv[1];
  const auto names = allowed.find(out.command);
  if (names == allowed.end()) {
    problem = "unknown command \"" + out.command + "\"";
    return false;
  }
  for (int i = 2; i < argc; i += 2) {
    const std::string name = argv[i];
    if (std::find(names->second.begin(), names->second.end(), name) == names->second.end()) {
      problem = "unknown option \"" + name + "\"";
      return false;
    }
    if (i + 1 >= argc) {
      problem = name + " needs a value";
      return false;
    }
    out.options[name] = argv[i + 1];
  }
  return true;
}

std::string option(const arguments& args, const std::string& name, const std::string& fallback = {}) {
  const auto found = args.options.find(name);
  return found == args.options.end() ? fallback : found->second;
}

int serve(const arguments& args, tsy::server::store& store) {
  stats_book book(store);
  std::mutex lock;
  const auto handler = [&](const tsy::server::http_request& request) { return handle(book, lock, request); };

  // The stop signals are taken by sigwait below, on this thread only.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::vector<std::unique_ptr<tsy::server::http_server>> servers;
  const auto start = [&](const std::string& where, bool with_tls) {
    // Port 0 asks for a free port.
    const bool any_port = where.size() > 2 && where.compare(where.size() - 2, 2, ":0") == 0;
    const auto [address, port] =
        any_port ? std::pair<std::string, uint16_t>{where.substr(0, where.size() - 2), 0} : tsy::parse_host_port(where);
    tsy::server::http_server_options o;
    o.address = address;
    o.port = port;
    if (with_tls) {
      o.certificate_chain_file = option(args, "--cert");
      o.private_key_file = option(args, "--key");
    }
    servers.push_back(std::make_unique<tsy::server::http_server>(o, handler));
    std::printf("tessary-stats: listening on %s://%s:%u\n", servers.back()->tls() ? "https" : "http", address.c_str(),
                static_cast<unsigned>(servers.back()->port()));
  };
  const std::string listen = option(args, "--listen", "127.0.0.1:8443");
  start(listen, true);
  if (args.options.count("--crash-listen")) start(option(args, "--crash-listen"), false);
  std::fflush(stdout);

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  for (auto& server : servers) server->stop();
  return exit_ok;
}

int report(const arguments& args, tsy::server::store& store) {
  stats_book book(store);
  const auto totals = book.totals(option(args, "--from"), option(args, "--to"));
  size_t width = 7;
  for (const auto& t : totals) width = std::max(width, t.counter.size());
  std::printf("%-10s  %-*s  %s\n", "day", static_cast<int>(width), "counter", "total");
  for (const auto& t : totals)
    std::printf("%-10s  %-*s  %lld\n", t.day.c_str(), static_cast<int>(width), t.counter.c_str(),
                static_cast<long long>(t.total));
  if (args.options.count("--png")) {
    write_chart(totals, option(args, "--png"));
    std::printf("chart written to %s\n", option(args, "--png").c_str());
  }
  return exit_ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::fputs(usage_text, stdout);
    return exit_ok;
  }
  arguments args;
  std::string problem;
  if (!parse_arguments(argc, argv, args, problem)) return usage(problem);
  if (args.options.count("--cert") != args.options.count("--key")) return usage("--cert and --key go together");
  try {
    auto store = tsy::server::open_store(option(args, "--store", "sqlite:tessary-stats.db"));
    return args.command == "serve" ? serve(args, *store) : report(args, *store);
  } catch (const std::invalid_argument& e) {
    return usage(e.what());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tessary-stats: %s\n", e.what());
    return exit_failed;
  }
}
