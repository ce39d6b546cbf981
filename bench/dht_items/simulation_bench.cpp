// The DHT at scale on a simulated network (simulated time, latency 10-200 ms, 1-5 % loss,
// optional churn): all nodes start at once and settle; 100 mutable items are put from
// random nodes; a minute later each is got from another random node. Reported per run:
// first-attempt get success (percent), queries and simulated milliseconds per get (mean,
// median, 99th percentile), heap bytes per node, nodes replaced by churn, and log2 of
// the node count, the Kademlia bound that queries per get are read against.
//
//   build/bench/dht_items/dht_items_simulation_bench --benchmark_filter='/1000/'
//
// Arguments: nodes, churn in tenths of a percent of the nodes per minute.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "dht/item_operations.h"
#include "platform/log.h"
#include "tests/dht_items/simulated_network.h"

// Live heap bytes, for the memory per node.
static std::atomic<int64_t> g_live_bytes{0};

// Counts the heap as in the other benches; relaxed ordering is enough because only the running
// total is read.
void* operator new(size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  g_live_bytes.fetch_add(int64_t(malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Subtracts the same usable size that new added.
void operator delete(void* p) noexcept {
  if (!p) return;
  g_live_bytes.fetch_sub(int64_t(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }
#pragma GCC diagnostic pop

using namespace libcommunicator;
using testing_support::SimulatedNetwork;
using testing_support::SimulatedNetworkOptions;

namespace {

// The network settles for 300,000 simulated ms (five minutes) before the puts, and the gets start
// 60,000 ms (one minute) after the puts finish.
constexpr size_t kItems = 100;
constexpr uint64_t kSettleMs = 300'000;
constexpr uint64_t kStoreToGetMs = 60'000;

// Forwards to a node's operations and counts the queries one lookup chain sends.
class CountingHost : public DhtProcessHost {
 public:
  // Wraps another host and forwards every call unchanged; only SendQuery adds to queries. The
  // wrapped host must outlive the wrapper.
  explicit CountingHost(DhtProcessHost& inner) : inner_(inner) {}
  const node_id_t& MyId() const override { return inner_.MyId(); }
  bool SendQuery(const node_id_t& id, const SockAddr& to, std::string_view method, BencEntity&& args,
                 DhtRequestListenerFn listener) override {
    // The query is counted before forwarding, so it still counts if the wrapped host returns
    // false.
    ++queries;
    return inner_.SendQuery(id, to, method, std::move(args), std::move(listener));
  }
  void NodeFailed(const node_id_t& id, const SockAddr& addr) override { inner_.NodeFailed(id, addr); }
  std::vector<std::pair<node_id_t, SockAddr>> ClosestNodes(const node_id_t& target, size_t count,
                                                           int questionable_budget) override {
    return inner_.ClosestNodes(target, count, questionable_budget);
  }
  void PingRouters() override { inner_.PingRouters(); }
  void NodeSeen(const node_id_t& id, const SockAddr& addr) override { inner_.NodeSeen(id, addr); }
  uint16_t BoundPort() const override { return inner_.BoundPort(); }
  item_hash_t Hash(std::span<const uint8_t> data) override { return inner_.Hash(data); }
  bool Verify(const item_sig_t& sig, std::span<const uint8_t> message, const item_key_t& key) override {
    return inner_.Verify(sig, message, key);
  }
  item_sig_t Sign(std::span<const uint8_t> message, const item_secret_t& secret) override {
    return inner_.Sign(message, secret);
  }
  size_t queries = 0;

 private:
  DhtProcessHost& inner_;
};

// Takes the value at index round(p * (n - 1)), clamped to the last element; with 100 values, p =
// 0.5 gives index 50 and p = 0.99 gives index 98. The vector is taken by value, so sorting leaves
// the caller's order alone, and an empty one gives 0.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

double Mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return v.empty() ? 0 : sum / double(v.size());
}

// Returns the text as a bencoded string; for example, i = 7 gives "16:simulated item 7". The put
// stores it and the get compares against it.
std::string ItemValue(size_t i) {
  const std::string text = "simulated item " + std::to_string(i);
  return std::to_string(text.size()) + ":" + text;
}

void BM_Simulation(benchmark::State& state) {
  tsy::set_log_sink([](std::string_view) {});
  SimulatedNetworkOptions options;
  options.nodes = size_t(state.range(0));
  // The argument is in permille: 10 becomes 0.01 of the nodes per minute, reported as 1 percent.
  options.churn_per_minute = double(state.range(1)) / 1000.0;
  options.seed = 20;
  options.min_latency_ms = 10;
  options.max_latency_ms = 200;
  options.min_loss = 0.01;
  options.max_loss = 0.05;
  for (auto _ : state) {
    // The heap is sampled before the network is built and after it has settled, so the per-node
    // figure includes each node's routing state.
    const int64_t heap_before = g_live_bytes.load();
    SimulatedNetwork net(options);
    net.EnableAll();
    net.Advance(kSettleMs);
    const double bytes_per_node = double(g_live_bytes.load() - heap_before) / double(options.nodes);

    std::vector<item_key_t> keys(kItems);
    std::vector<size_t> writers(kItems);
    size_t put_done = 0, put_ok = 0;
    for (size_t i = 0; i < kItems; ++i) {
      std::array<uint8_t, 32> seed{};
      // The key seed holds the low two bytes of i and a fixed third byte, so each of the 100 items
      // gets its own key pair.
      seed[0] = uint8_t(i);
      seed[1] = uint8_t(i >> 8);
      seed[2] = 0x51;
      item_secret_t secret;
      Ed25519KeyPairFromSeed(seed, keys[i], secret);
      // Writers are drawn from 1 to nodes - 1, so node 0 is never a writer and the node count must
      // be at least 2.
      writers[i] = 1 + net.Random()() % (options.nodes - 1);
      DhtPutOptions put;
      // The callback captures the counters by reference; it runs inside net.RunUntil below.
      put.done = [&](bool ok) {
        ++put_done;
        put_ok += ok;
      };
      const std::string value = ItemValue(i);
      DhtPutItem(net.Node(writers[i]), keys[i], secret,
                 [value](std::vector<uint8_t>& b, int64_t) { b.assign(value.begin(), value.end()); }, std::move(put));
    }
    // The gets run even if some puts did not finish or failed; put_ok_pct reports those
    // separately.
    net.RunUntil([&] { return put_done == kItems; }, 300);
    net.Advance(kStoreToGetMs);

    struct Get {
      std::unique_ptr<CountingHost> host;
      uint64_t started_ms = 0, finished_ms = 0;
      bool done = false, found = false;
    };
    std::vector<Get> gets(kItems);
    for (size_t i = 0; i < kItems; ++i) {
      size_t reader = 1 + net.Random()() % (options.nodes - 1);
      // A reader that drew its item's writer moves to the next node, wrapping within 1 to nodes -
      // 1; with 1,000 nodes, 5 becomes 6 and 999 becomes 1.
      if (reader == writers[i]) reader = 1 + reader % (options.nodes - 1);
      Get& g = gets[i];
      // The reader's own operations are wrapped, so each get counts only the queries of its own
      // lookup. gets is sized once and never grows, so the &g captured by the callback stays
      // valid.
      g.host = std::make_unique<CountingHost>(net.Impl(reader).ItemOperations());
      g.started_ms = net.NowMs();
      RunGet(*g.host, Sha1(keys[i]), [&g, &net, i](const DhtFoundItem& item) {
        g.done = true;
        g.finished_ms = net.NowMs();
        // A get counts as found only if the item was found and verified, and its value equals what
        // was put.
        g.found = item.found && item.verified && std::string(item.value.begin(), item.value.end()) == ItemValue(i);
      });
    }
    net.RunUntil([&] { return std::all_of(gets.begin(), gets.end(), [](const Get& g) { return g.done; }); }, 300);

    std::vector<double> queries, ms;
    size_t found = 0;
    for (const Get& g : gets) {
      found += g.found;
      queries.push_back(double(g.host->queries));
      ms.push_back(double(g.finished_ms - g.started_ms));
    }
    state.counters["nodes"] = double(options.nodes);
    state.counters["log2_nodes"] = std::log2(double(options.nodes));
    state.counters["churn_pct_per_min"] = options.churn_per_minute * 100;
    state.counters["replaced"] = double(net.Replaced());
    state.counters["put_ok_pct"] = 100.0 * double(put_ok) / double(kItems);
    state.counters["get_first_attempt_pct"] = 100.0 * double(found) / double(kItems);
    state.counters["get_queries_mean"] = Mean(queries);
    state.counters["get_queries_p50"] = Percentile(queries, 0.5);
    state.counters["get_queries_p99"] = Percentile(queries, 0.99);
    state.counters["get_sim_ms_mean"] = Mean(ms);
    state.counters["get_sim_ms_p50"] = Percentile(ms, 0.5);
    state.counters["get_sim_ms_p99"] = Percentile(ms, 0.99);
    state.counters["heap_bytes_per_node"] = bytes_per_node;
    // At least 1 in the divisor keeps the ratio defined when no datagram was sent.
    state.counters["datagrams_lost_pct"] =
        100.0 * double(net.Lost()) / double(std::max<uint64_t>(1, net.Lost() + net.Delivered()));
  }
  tsy::set_log_sink({});
}

// Each configuration is run once, because one iteration is a whole simulated network.
BENCHMARK(BM_Simulation)
    ->ArgNames({"nodes", "churn_permille"})
    ->Args({1000, 0})
    ->Args({1000, 10})
    ->Args({10000, 0})
    ->Args({10000, 10})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
