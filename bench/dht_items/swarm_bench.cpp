// Swarm on loopback (fake clock, real sockets), in two modes: staggered, nodes join one
// router 200 ms apart and the swarm settles for 150 s; burst, every node is enabled at
// the same instant (a mass restart) and the operations start 20 s later. Then 100 puts
// and 100 gets of mutable items, one at a time, from random nodes. Reported per
// swarm size: simulated and wall seconds until every node is bootstrapped, queries sent
// and wall milliseconds per get and per put (median and 99th percentile), resident
// memory per node, and log2 of the swarm size (the Kademlia bound on lookup steps).
// The 100-node run is the reference that the 1000-node run is read against.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "dht/item_operations.h"
#include "platform/log.h"
#include "tests/dht_items/loopback_swarm.h"

using namespace libcommunicator;
using testing_support::LoopbackSwarm;

namespace {

constexpr size_t kOperations = 100;

double ResidentKb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return double(resident) * double(sysconf(_SC_PAGESIZE)) / 1024.0;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5));
  return v[i];
}

struct OpStats {
  std::vector<double> queries, ms;
  size_t failures = 0;
};

void Report(benchmark::State& state, const char* name, const OpStats& s) {
  state.counters[std::string(name) + "_queries_p50"] = Percentile(s.queries, 0.5);
  state.counters[std::string(name) + "_queries_p99"] = Percentile(s.queries, 0.99);
  state.counters[std::string(name) + "_ms_p50"] = Percentile(s.ms, 0.5);
  state.counters[std::string(name) + "_ms_p99"] = Percentile(s.ms, 0.99);
  state.counters[std::string(name) + "_failures"] = double(s.failures);
}

void BM_Swarm(benchmark::State& state) {
  tsy::set_log_sink([](std::string_view) {});
  const size_t n = size_t(state.range(0));
  const bool burst = state.range(1) != 0;
  for (auto _ : state) {
    const double rss_before = ResidentKb();
    LoopbackSwarm swarm(n, 7);
    const auto wall_start = std::chrono::steady_clock::now();
    const uint64_t sim_start = swarm.NowMs();
    if (burst)
      swarm.EnableAll();
    else
      swarm.Join(200);
    const bool bootstrapped = swarm.RunUntil([&] { return swarm.AllBootstrapped(); }, 3600);
    const double bootstrap_sim_s = double(swarm.NowMs() - sim_start) / 1000.0;
    const double bootstrap_wall_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    if (burst)
      swarm.Advance(sim_start + 20'000 - std::min<uint64_t>(swarm.NowMs(), sim_start + 20'000));
    else
      swarm.Advance(150'000);  // refreshes, and the age limit of find_node answers
    const double rss_after = ResidentKb();

    OpStats puts, gets;
    for (size_t i = 0; i < kOperations; ++i) {
      std::array<uint8_t, 32> seed{};
      seed[0] = uint8_t(i);
      seed[1] = uint8_t(i >> 8);
      item_key_t key;
      item_secret_t secret;
      Ed25519KeyPairFromSeed(seed, key, secret);
      const std::string value = "6:value" + std::to_string(i % 10);

      const size_t from = swarm.Random()() % n;
      const uint64_t sent_before = swarm.Impl(from).Stats().sent_requests.messages;
      bool done = false, stored = false;
      DhtPutOptions options;
      options.done = [&](bool ok) {
        done = true;
        stored = ok;
      };
      auto t0 = std::chrono::steady_clock::now();
      DhtPutItem(swarm.Node(from), key, secret,
                 [&](std::vector<uint8_t>& b, int64_t) { b.assign(value.begin(), value.end()); }, std::move(options));
      swarm.RunUntil([&] { return done; }, 120);
      puts.ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      puts.queries.push_back(double(swarm.Impl(from).Stats().sent_requests.messages - sent_before));
      puts.failures += !stored;

      const size_t reader = swarm.Random()() % n;
      const uint64_t get_before = swarm.Impl(reader).Stats().sent_requests.messages;
      bool got = false, found = false;
      t0 = std::chrono::steady_clock::now();
      DhtGetItem(swarm.Node(reader), Sha1(key), [&](const DhtFoundItem& item) {
        got = true;
        found = item.found && item.verified;
      });
      swarm.RunUntil([&] { return got; }, 120);
      gets.ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      gets.queries.push_back(double(swarm.Impl(reader).Stats().sent_requests.messages - get_before));
      gets.failures += !found;
    }
    state.counters["nodes"] = double(n);
    state.counters["burst"] = burst ? 1 : 0;
    state.counters["log2_nodes"] = std::log2(double(n));
    state.counters["bootstrapped"] = bootstrapped ? 1 : 0;
    state.counters["bootstrap_sim_s"] = bootstrap_sim_s;
    state.counters["bootstrap_wall_s"] = bootstrap_wall_s;
    state.counters["rss_kb_per_node"] = (rss_after - rss_before) / double(n);
    Report(state, "get", gets);
    Report(state, "put", puts);
  }
  tsy::set_log_sink({});
}

BENCHMARK(BM_Swarm)
    ->ArgNames({"nodes", "burst"})
    ->Args({100, 0})
    ->Args({1000, 0})
    ->Args({200, 1})
    ->Args({1000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
