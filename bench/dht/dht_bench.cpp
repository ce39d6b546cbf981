// Queries handled per second by one node (ping, and find_node on a table of 1,000 nodes),
// each next to a reference run that only decodes the same datagram; and the memory of a
// node whose table holds 1,000 nodes next to an empty node. Compare the pairs as ratios.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>

#include "dht/benc_writer.h"
#include "dht/dht_impl.h"
#include "platform/log.h"

// Live heap bytes, for the memory figures.
static std::atomic<int64_t> g_live_bytes{0};

// Global new is replaced so g_live_bytes tracks the heap; it adds the block's usable size rather
// than the requested size, so the matching delete can subtract exactly the same amount without
// knowing the request. A zero-byte request allocates one byte, so each new returns a distinct
// pointer.
void* operator new(size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  g_live_bytes += int64_t(malloc_usable_size(p));
  return p;
}
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Subtracts the same usable size the block was counted with, so the counter returns to its earlier
// value once everything allocated since then is freed.
void operator delete(void* p) noexcept {
  if (!p) return;
  g_live_bytes -= int64_t(malloc_usable_size(p));
  std::free(p);
}
// The size argument is ignored because the count is kept by usable size.
void operator delete(void* p, size_t) noexcept { operator delete(p); }
#pragma GCC diagnostic pop

using namespace libcommunicator;

namespace {

// Discards every datagram and reports it fully sent, so handling a query runs the whole reply path
// without a network.
struct NullSocket : socket_wrapper {
  size_t send_to(const udp_endpoint&, const void*, size_t length, boost::system::error_code&) override { return length; }
  uint16_t local_port() const override { return 10000; }
};

// The generator is seeded with 7, so the ids that Fill makes repeat from run to run. The DhtImpl's
// random source captures this, so a Node must stay where it was built.
struct Node {
  NullSocket socket;
  std::mt19937 rng{7};
  std::unique_ptr<DhtImpl> dht;
  Node() {
    tsy::set_log_sink([](std::string_view) {});
    dht = std::make_unique<DhtImpl>(nullptr, nullptr, steady_ticks, system_seconds,
                                    random_from_numbers([this] { return uint32_t(rng()); }));
    dht->SetSockets(&socket, &socket);
    dht->Enable(true, 0);
  }

  // Ids that share a random-length prefix with ours, so the table splits and keeps them.
  void Fill(size_t count) {
    // Each id copies the top `shared` bits of our id (0 to 39) and flips the next one, so its
    // first difference from ours is at bit 159 - shared; for example, shared = 3 copies bits 159
    // to 157 and flips bit 156. Filling stops at the requested count or after 200,000 attempts,
    // whichever comes first. Each attempt gets its own address, 0x0A000000 + i, and a last-seen
    // time 600 s in the past.
    const int64_t now = dht->NowSeconds();
    for (uint32_t i = 0; dht->Table().NodeCount() < count && i < 200000; ++i) {
      node_id_t id;
      for (auto& b : id) b = uint8_t(rng());
      const int shared = int(rng() % 40);
      for (int bit = 159; bit > 159 - shared; --bit) SetIdBit(id, bit, IdBit(dht->Id(), bit));
      SetIdBit(id, 159 - shared, !IdBit(dht->Id(), 159 - shared));
      dht->Table().UpdateNode(id, SockAddr::FromV4(0x0A000000 + i, uint16_t(1024 + i % 60000)), true,
                              int32_t(rng() % 400), now - 600);
    }
  }
};

// The version string is built with an explicit length of 4, so its zero byte is kept.
std::string PingQuery() {
  node_id_t id{};
  id.fill(0x5A);
  return BencWriter()
      .Dict()
      .Key("a").Dict().Key("id").Str(id).End()
      .Key("q").Str("ping").Key("t").Str("aa").Key("v").Str(std::string("ct\0\1", 4)).Key("y").Str("q")
      .End()
      .Take();
}

std::string FindNodeQuery() {
  node_id_t id{}, target{};
  id.fill(0x5A);
  target.fill(0x33);
  return BencWriter()
      .Dict()
      .Key("a").Dict().Key("id").Str(id).Key("target").Str(target).End()
      .Key("q").Str("find_node").Key("t").Str("aa").Key("v").Str(std::string("ct\0\1", 4)).Key("y").Str("q")
      .End()
      .Take();
}

// Decodes with the same span paths as the DHT's receive path and nothing else, giving the baseline
// that Handle is compared with.
void DecodeOnly(benchmark::State& state, const std::string& datagram) {
  const auto* data = reinterpret_cast<const uint8_t*>(datagram.data());
  for (auto _ : state) {
    BencEntity e;
    BencSpan span;
    benchmark::DoNotOptimize(
        DecodeCapturingSpan(data, e, data + datagram.size(), {{"a", "v"}, {"r", "v"}}, span));
  }
  state.SetItemsProcessed(state.iterations());
}

// The table is filled before timing, and the counter reports its real size, because Fill can stop
// short of the request.
void Handle(benchmark::State& state, const std::string& datagram, size_t table_nodes) {
  Node node;
  node.Fill(table_nodes);
  const auto* data = reinterpret_cast<const uint8_t*>(datagram.data());
  const SockAddr from = SockAddr::FromV4(0x7F000001, 7000);
  for (auto _ : state) benchmark::DoNotOptimize(node.dht->HandleDatagram(&node.socket, data, datagram.size(), from));
  state.SetItemsProcessed(state.iterations());
  state.counters["table_nodes"] = double(node.dht->Table().NodeCount());
}

void BM_Reference_DecodePing(benchmark::State& s) { DecodeOnly(s, PingQuery()); }
void BM_HandlePing(benchmark::State& s) { Handle(s, PingQuery(), 1000); }
void BM_Reference_DecodeFindNode(benchmark::State& s) { DecodeOnly(s, FindNodeQuery()); }
void BM_HandleFindNode(benchmark::State& s) { Handle(s, FindNodeQuery(), 1000); }

// The difference is read while the node still exists, so it covers the node and its table; the
// figure kept is the last iteration's.
void NodeMemory(benchmark::State& state, size_t table_nodes) {
  int64_t bytes = 0;
  size_t held = 0;
  for (auto _ : state) {
    const int64_t before = g_live_bytes.load();
    {
      Node node;
      node.Fill(table_nodes);
      held = node.dht->Table().NodeCount();
      bytes = g_live_bytes.load() - before;
    }
  }
  state.counters["bytes"] = double(bytes);
  state.counters["table_nodes"] = double(held);
}

void BM_Reference_EmptyNodeMemory(benchmark::State& s) { NodeMemory(s, 0); }
void BM_NodeMemory1000(benchmark::State& s) { NodeMemory(s, 1000); }

}  // namespace

BENCHMARK(BM_Reference_DecodePing);
BENCHMARK(BM_HandlePing);
BENCHMARK(BM_Reference_DecodeFindNode);
BENCHMARK(BM_HandleFindNode);
BENCHMARK(BM_Reference_EmptyNodeMemory)->Iterations(3);
BENCHMARK(BM_NodeMemory1000)->Iterations(3);
BENCHMARK_MAIN();
