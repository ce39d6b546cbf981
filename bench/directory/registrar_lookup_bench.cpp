// Lookups per second that one tessary-registrar answers over HTTPS on loopback with
// 100,000 users stored, on SQLite and on PostgreSQL (a throwaway server of its own).
// Each iteration is one whole client lookup (growing prefixes over a kept-alive
// connection); "requests/lookup" says how many requests that took. The reference is
// the same HTTPS server answering every request with a fixed found-nothing body: the
// ceiling of the transport alone, to read the store's share against.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>

#include "platform/crypto_init.h"
#include "directory/directory.h"
#include "platform/log.h"
#include "tests/server-common/test_pki.h"
#include "tools/server-common/http_server.h"
#include "tools/server-common/local_postgres.h"
#include "tools/server-common/store.h"
#include "tools/tessary-registrar/registrar.h"

namespace {

namespace fs = std::filesystem;
constexpr int user_count = 100000;

// Gives the identities user0 to user99999 on one domain; the adding loop and the random lookups
// both use it, so every lookup names a stored user.
std::string user_identity(int i) { return "email:user" + std::to_string(i) + "@example.com"; }

// Holds one registrar (or the fixed-answer server) behind HTTPS with a test PKI, plus the client
// settings that point at its port and trust its CA. failure holds the reason PostgreSQL did not
// start.
struct environment {
  fs::path folder;
  tsy::test::test_pki pki;
  std::unique_ptr<tsy::server::local_postgres> postgres;
  std::unique_ptr<tsy::server::store> store;
  std::unique_ptr<tsy::registrar::registrar> registrar;
  std::unique_ptr<tsy::server::http_server> server;
  libcommunicator::directory_settings settings;
  std::string failure;

  enum class kind { sqlite, postgres, reference };

  explicit environment(kind k) {
    tsy::set_log_sink([](std::string_view) {});
    tsy::init_crypto();
    // The folder name includes the process id and the kind, so the three environments never share
    // files.
    folder = fs::temp_directory_path() / ("tsy-bench-registrar-" + std::to_string(::getpid()) + "-" +
                                          std::to_string(static_cast<int>(k)));
    fs::remove_all(folder);
    pki = tsy::test::make_test_pki(folder / "pki");
    tsy::server::http_server_options http;
    http.certificate_chain_file = pki.server_cert_file;
    http.private_key_file = pki.server_key_file;
    http.threads = 2;  // the program's default
    if (k == kind::reference) {
      // The reference answers every request with the same fixed body, whatever it asks, so its
      // time is the transport's alone.
      server = std::make_unique<tsy::server::http_server>(http, [](const tsy::server::http_request&) {
        return tsy::server::http_response{200, "application/octet-stream", "d7:resultsde6:statusi1ee"};
      });
    } else {
      if (k == kind::postgres) {
        postgres = tsy::server::local_postgres::start(failure);
        // Returning here leaves server empty, which run_lookups reads as a failed start.
        if (!postgres) return;
        store = tsy::server::open_store(postgres->connection());
      } else {
        store = tsy::server::open_store("sqlite:" + (folder / "registrar.db").string());
      }
      // Each run gives the registrar a fresh random seed.
      std::array<uint8_t, 32> seed{};
      randombytes_buf(seed.data(), seed.size());
      tsy::registrar::registrar_options options;
      options.lookup_rate = 0;
      registrar = std::make_unique<tsy::registrar::registrar>(
          *store, seed, [](const std::string&, const std::string&) {}, options);
      libcommunicator::public_key_t key{};
      // All 100,000 users are added in one transaction; only the key's first byte varies (the low
      // byte of i), so keys repeat every 256 users.
      store->transaction([&] {
        for (int i = 0; i < user_count; ++i) {
          key[0] = static_cast<uint8_t>(i);
          registrar->add_user(user_identity(i), key);
        }
      });
      // The handler captures this, so the environment must outlive the server.
      server = std::make_unique<tsy::server::http_server>(
          http, [this](const tsy::server::http_request& r) { return registrar->handle(r); });
    }
    fs::create_directories(folder / "client");
    std::ifstream ca(pki.ca_file);
    settings.data_folder = folder / "client";
    settings.base_url = "https://localhost:" + std::to_string(server->port()) + "/";
    settings.ca_pem.assign(std::istreambuf_iterator<char>(ca), {});
  }
  // The server is reset first, so no handler reaches the registrar while it is destroyed; then the
  // registrar goes before the store it was built on, and the store before the PostgreSQL server.
  ~environment() {
    server.reset();
    registrar.reset();
    store.reset();
    postgres.reset();
    fs::remove_all(folder);
  }
};

void run_lookups(benchmark::State& state, environment::kind k) {
  // The library calls a benchmark function more than once while it settles on an iteration count.
  // This map builds each environment, including its 100,000 inserts, on first use and keeps it
  // until the program exits, so the setup is not repeated.
  static std::map<environment::kind, std::unique_ptr<environment>> environments;
  auto& env = environments[k];
  if (!env) env = std::make_unique<environment>(k);
  if (!env->server) {
    state.SkipWithError(("PostgreSQL server could not start: " + env->failure).c_str());
    return;
  }
  // A new client is built on each call, so requests() counts only this call's requests, and
  // requests/lookup divides them by its iterations.
  libcommunicator::registration_client client(env->settings);
  std::mt19937 random(12345);
  // The fixed seed makes every run look up the same sequence of users.
  std::uniform_int_distribution<int> pick(0, user_count - 1);
  int64_t found = 0;
  for (auto _ : state) {
    const auto key = client.lookup(user_identity(pick(random)));
    found += key ? 1 : 0;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["lookups/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["requests/s"] =
      benchmark::Counter(static_cast<double>(client.requests()), benchmark::Counter::kIsRate);
  // At least 1 in the divisor keeps the ratios defined when no iteration ran.
  state.counters["requests/lookup"] =
      static_cast<double>(client.requests()) / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
  state.counters["found"] = static_cast<double>(found) / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
}

void BM_ReferenceFixedAnswer(benchmark::State& state) { run_lookups(state, environment::kind::reference); }
void BM_LookupSqlite(benchmark::State& state) { run_lookups(state, environment::kind::sqlite); }
void BM_LookupPostgres(benchmark::State& state) { run_lookups(state, environment::kind::postgres); }

// Real time is measured because the server answers on its own threads.
BENCHMARK(BM_ReferenceFixedAnswer)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_LookupSqlite)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_LookupPostgres)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
