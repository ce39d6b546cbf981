// Transport costs against their bare references, reported side by side with ratios:
//   DATA path: seal + open through the key chains vs. crypto_box_afternm,
//              crypto_box_open_afternm and one SHA-256 per side (target >= 0.9)
//   handshake: two managers in one process vs. the 8 X25519 operations the handshake
//              needs (target >= 0.8)
//   table:     DATA send and receive through two managers with 1, 100 and 1000
//              connections in their tables (the lookup should not grow with the table)
//   memory:    heap per established idle connection with 10,000 of them (target <= 2 KiB)
#include "transport/connection_manager.h"
#include "transport/halite.h"

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace libcommunicator;

// ---- DATA path --------------------------------------------------------------------

void BM_DataPath(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  secret_key_t shared;
  randombytes_buf(shared.data(), 32);
  sending_chain send;
  receiving_chain receive;
  send.start(shared, 0x1234);
  receive.start(shared, 0x1234);
  public_key_t key{};
  std::vector<uint8_t> payload(size, 0x61);
  uint8_t packet[halite::data_max_size + 32], plain[2048];
  for (auto _ : state) {
    const size_t length = halite::build_data(packet, sizeof packet, key, send, payload.data(), payload.size());
    benchmark::DoNotOptimize(halite::open_data(packet, length, receive, plain, sizeof plain));
  }
  state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_DataPath)->Arg(100)->Arg(1200);

void BM_DataPathBare(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  uint8_t key[32], nonce[24]{}, digest[32];
  randombytes_buf(key, sizeof key);
  std::vector<uint8_t> m(size + 1 + 32, 0x61), c(m.size()), back(m.size());
  std::memset(m.data(), 0, 32);
  for (auto _ : state) {
    crypto_box_afternm(c.data(), m.data(), m.size(), nonce, key);
    crypto_hash_sha256(digest, key, 32);
    benchmark::DoNotOptimize(crypto_box_open_afternm(back.data(), c.data(), c.size(), nonce, key));
    crypto_hash_sha256(digest, key, 32);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_DataPathBare)->Arg(100)->Arg(1200);

// ---- handshakes --------------------------------------------------------------------

struct memory_socket final : socket_wrapper {
  size_t send_to(const udp_endpoint&, const void* data, size_t length, boost::system::error_code&) override {
    queue.emplace_back(static_cast<const char*>(data), length);
    return length;
  }
  uint16_t local_port() const override { return 1; }
  std::deque<std::string> queue;
};

struct manager_pair {
  memory_socket socket_a, socket_b;
  key_pair keys_a = generate_key_pair(), keys_b = generate_key_pair();
  connection_manager a{socket_a, keys_a.public_key, keys_a.secret_key};
  connection_manager b{socket_b, keys_b.public_key, keys_b.secret_key};
  chat_endpoint at_a = direct_source_endpoint(udp_endpoint(boost::asio::ip::make_address("127.0.0.1"), 40001));
  chat_endpoint at_b = direct_source_endpoint(udp_endpoint(boost::asio::ip::make_address("127.0.0.1"), 40002));
  uint32_t last_b_id = 0;

  manager_pair() {
    b.add_listener([this](const boost::system::error_code&, const char*, int, unsigned id, const public_key_t&,
                          const chat_endpoint&) { last_b_id = id; });
  }
  void pump() {
    while (!socket_a.queue.empty() || !socket_b.queue.empty()) {
      while (!socket_a.queue.empty()) {
        b.incoming(socket_a.queue.front().data(), socket_a.queue.front().size(), at_a);
        socket_a.queue.pop_front();
      }
      while (!socket_b.queue.empty()) {
        a.incoming(socket_b.queue.front().data(), socket_b.queue.front().size(), at_b);
        socket_b.queue.pop_front();
      }
    }
  }
  uint32_t handshake() {
    const uint32_t id = a.connect(at_b, keys_b.public_key);
    pump();
    return id;
  }
};

void BM_Handshake(benchmark::State& state) {
  manager_pair pair;
  for (auto _ : state) {
    const uint32_t id = pair.handshake();
    // The responder learns of the connection with its first DATA; close both records.
    pair.a.send(id, "x", 1, pair.keys_b.public_key);
    pair.pump();
    pair.a.close(id);
    pair.b.close(pair.last_b_id);
  }
  if (pair.a.stats().rejected + pair.b.stats().rejected) state.SkipWithError("handshake rejected a packet");
}
BENCHMARK(BM_Handshake)->Unit(benchmark::kMicrosecond);

void BM_HandshakeBare(benchmark::State& state) {
  uint8_t lt_a[32], lt_a_pub[32], lt_b[32], lt_b_pub[32], eph_a[32], eph_a_pub[32], eph_b[32], eph_b_pub[32], k[32];
  randombytes_buf(lt_a, 32);
  randombytes_buf(lt_b, 32);
  crypto_scalarmult_base(lt_a_pub, lt_a);
  crypto_scalarmult_base(lt_b_pub, lt_b);
  int failures = 0;
  for (auto _ : state) {
    randombytes_buf(eph_a, 32);
    crypto_scalarmult_base(eph_a_pub, eph_a);   // initiator ephemeral
    failures += crypto_box_beforenm(k, lt_b_pub, eph_a);     // REQUEST / CHALLENGE key, initiator
    failures += crypto_box_beforenm(k, eph_a_pub, lt_b);     // same, responder
    randombytes_buf(eph_b, 32);
    crypto_scalarmult_base(eph_b_pub, eph_b);   // responder ephemeral
    failures += crypto_box_beforenm(k, eph_b_pub, eph_a);    // shared key, initiator
    failures += crypto_box_beforenm(k, eph_b_pub, lt_a);     // vouch, initiator
    failures += crypto_box_beforenm(k, eph_a_pub, eph_b);    // shared key, responder
    failures += crypto_box_beforenm(k, lt_a_pub, eph_b);     // vouch, responder
    benchmark::DoNotOptimize(k);
  }
  if (failures) state.SkipWithError("key agreement failed");
}
BENCHMARK(BM_HandshakeBare)->Unit(benchmark::kMicrosecond);

// ---- DATA through the connection table ----------------------------------------------

// send() on one manager and incoming() on the other, over an established connection in a
// table of range(0) connections; the connections take turns, so the cost of finding one
// is averaged over the table.
void BM_ManagerDataPath(benchmark::State& state) {
  const int connections = static_cast<int>(state.range(0));
  manager_pair pair;
  std::vector<uint32_t> ids;
  for (int i = 0; i < connections; ++i) ids.push_back(pair.handshake());
  if (pair.b.established_count() != static_cast<size_t>(connections)) state.SkipWithError("handshake failed");
  const std::string payload(100, 'a');
  size_t turn = 0;
  for (auto _ : state) {
    pair.a.send(ids[turn], payload.data(), static_cast<int>(payload.size()), pair.keys_b.public_key);
    if (++turn == ids.size()) turn = 0;
    const std::string& packet = pair.socket_a.queue.front();
    benchmark::DoNotOptimize(pair.b.incoming(packet.data(), packet.size(), pair.at_a));
    pair.socket_a.queue.pop_front();
  }
  if (pair.a.stats().rejected + pair.b.stats().rejected || !pair.socket_b.queue.empty())
    state.SkipWithError("a DATA packet was not delivered");
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(payload.size()));
}
BENCHMARK(BM_ManagerDataPath)->Arg(1)->Arg(100)->Arg(1000);

// ---- memory ------------------------------------------------------------------------

size_t heap_in_use() { return mallinfo2().uordblks; }

void BM_IdleConnectionMemory(benchmark::State& state) {
  const int connections = static_cast<int>(state.range(0));
  for (auto _ : state) {
    manager_pair pair;
    pair.handshake();  // warm up the tables' first allocations
    const size_t before = heap_in_use();
    for (int i = 0; i < connections; ++i) pair.handshake();
    const size_t after = heap_in_use();
    if (pair.a.established_count() != static_cast<size_t>(connections + 1) ||
        pair.b.established_count() != static_cast<size_t>(connections + 1))
      state.SkipWithError("not every handshake completed");
    // Both managers hold one record per connection.
    state.counters["bytes_per_connection"] = static_cast<double>(after - before) / (2.0 * connections);
  }
}
BENCHMARK(BM_IdleConnectionMemory)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

// Collects the runs and prints the ratios once everything has run.
class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      times_[run.benchmark_name()] = run.GetAdjustedCPUTime();  // CPU time: the build machine is shared
      if (auto it = run.counters.find("bytes_per_connection"); it != run.counters.end())
        memory_ = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nratios (reference CPU time / our CPU time; higher is better):\n");
    for (const char* size : {"100", "1200"}) {
      const std::string ours = std::string("BM_DataPath/") + size, bare = std::string("BM_DataPathBare/") + size;
      if (times_.count(ours) && times_.count(bare))
        std::printf("  DATA path %5s bytes: %.3f (target >= 0.9)\n", size, times_[bare] / times_[ours]);
    }
    if (times_.count("BM_Handshake") && times_.count("BM_HandshakeBare"))
      std::printf("  handshake:             %.3f (target >= 0.8)\n", times_["BM_HandshakeBare"] / times_["BM_Handshake"]);
    if (memory_ > 0)
      std::printf("  idle connection:       %.0f bytes = %.3f of 2 KiB (target <= 1)\n", memory_, memory_ / 2048.0);
  }

 private:
  std::map<std::string, double> times_;
  double memory_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
