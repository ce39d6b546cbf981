// DHT nodes in one process on a simulated network in simulated time: no sockets, every
// datagram is an event delivered after the pair's one-way latency, or lost. Each node
// has a link with a delay and a loss rate drawn from half the given ranges; a pair's
// latency and loss are the sums of its two links, so they spread over the ranges. Every node ticks once a second at its own
// phase. Churn replaces a given share of the nodes every minute with fresh ones (new id,
// new address) that bootstrap through node 0, the router, which is never replaced.
// Addresses are labels in 127.0.0.0/8; nothing leaves the process.
// Used by the simulation benchmark and the simulated-swarm tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <queue>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "dht/dht.h"
#include "dht/dht_impl.h"
#include "dht/sock_addr_asio.h"

namespace libcommunicator::testing_support {

struct SimulatedNetworkOptions {
  size_t nodes = 100;
  uint64_t seed = 1;
  uint32_t min_latency_ms = 10;  // one way, per pair
  uint32_t max_latency_ms = 200;
  double min_loss = 0.0;         // share of datagrams lost, per pair
  double max_loss = 0.0;
  double churn_per_minute = 0.0;  // share of nodes replaced every minute
};

class SimulatedNetwork {
 public:
  static constexpr int64_t kWallStart = 1'800'000'000;
  static constexpr uint64_t kUsPerSecond = 1'000'000;

  explicit SimulatedNetwork(SimulatedNetworkOptions options) : options_(options), random_(options.seed) {
    hosts_.reserve(options_.nodes);
    for (size_t i = 0; i < options_.nodes; ++i) {
      hosts_.push_back(std::make_unique<Host>());
      hosts_[i]->network = this;
      hosts_[i]->slot = uint32_t(i);
      hosts_[i]->tick_phase_us = i == 0 ? 0 : random_() % kUsPerSecond;
      StartNode(i);
    }
    hosts_[0]->dht->Enable(true, 0);
    next_churn_us_ = now_us_ + ChurnIntervalUs();
  }

  ~SimulatedNetwork() = default;

  SimulatedNetwork(const SimulatedNetwork&) = delete;
  SimulatedNetwork& operator=(const SimulatedNetwork&) = delete;

  // Enables every node but the router at the same instant.
  void EnableAll() {
    for (size_t i = 1; i < hosts_.size(); ++i) hosts_[i]->dht->Enable(true, 0);
  }

  size_t Size() const { return hosts_.size(); }
  IDht& Node(size_t i) { return *hosts_[i]->dht; }
  DhtImpl& Impl(size_t i) { return static_cast<DhtImpl&>(*hosts_[i]->dht); }
  SockAddr Address(size_t i) const { return hosts_[i]->address; }
  // Bumped each time the node in a slot is replaced by churn.
  uint32_t Generation(size_t i) const { return hosts_[i]->generation; }
  uint64_t NowMs() const { return now_us_ / 1000; }
  std::mt19937_64& Random() { return random_; }
  uint64_t Delivered() const { return delivered_; }
  uint64_t Lost() const { return lost_; }
  uint64_t Replaced() const { return replaced_; }

  // Runs every event up to `ms` from now.
  void Advance(uint64_t ms) { RunTo(now_us_ + ms * 1000); }

  // Advances in 100 ms steps until `done` holds; false after `max_seconds`.
  bool RunUntil(const std::function<bool()>& done, int max_seconds) {
    for (int i = 0; i < max_seconds * 10; ++i) {
      if (done()) return true;
      Advance(100);
    }
    return done();
  }

  bool AllBootstrapped() {
    for (size_t i = 1; i < hosts_.size(); ++i)
      if (hosts_[i]->dht->BootstrapState() != -2) return false;
    return true;
  }

 private:
  struct Host : socket_wrapper {
    SimulatedNetwork* network = nullptr;
    uint32_t slot = 0;
    uint32_t generation = 0;
    uint64_t tick_phase_us = 0;
    uint32_t link_ms = 0;
    double link_loss = 0;
    SockAddr address;
    std::unique_ptr<IDht> dht;
    size_t send_to(const udp_endpoint& to, const void* data, size_t length, boost::system::error_code&) override {
      network->Send(*this, ToSockAddr(to), static_cast<const uint8_t*>(data), length);
      return length;
    }
    uint16_t local_port() const override { return address.port; }
  };

  struct Datagram {
    uint64_t at_us;
    uint64_t order;
    uint32_t to_slot;
    uint32_t to_generation;
    SockAddr from;
    std::string bytes;
    bool operator>(const Datagram& o) const { return at_us != o.at_us ? at_us > o.at_us : order > o.order; }
  };

  static uint64_t Key(const SockAddr& a) { return uint64_t(a.V4()) << 16 | a.port; }

  uint64_t ChurnIntervalUs() const {
    const double per_minute = options_.churn_per_minute * double(hosts_.size());
    if (per_minute <= 0) return UINT64_MAX / 2;
    return uint64_t(60.0 * double(kUsPerSecond) / per_minute);
  }

  // A fresh node in slot i: new address, new id (its random source differs by generation).
  void StartNode(size_t i) {
    Host& h = *hosts_[i];
    if (h.dht) {
      addresses_.erase(Key(h.address));
      h.dht.reset();
      ++h.generation;
    }
    const uint32_t serial = next_serial_++;
    h.address = SockAddr::FromV4(0x7F000001 + serial / 50000, uint16_t(10000 + serial % 50000));
    addresses_[Key(h.address)] = h.slot;
    const uint32_t span = options_.max_latency_ms - options_.min_latency_ms;
    h.link_ms = (options_.min_latency_ms + (span ? uint32_t(random_() % (span + 1)) : 0)) / 2;
    h.link_loss = std::uniform_real_distribution<double>(options_.min_loss, options_.max_loss)(random_) / 2;
    auto rng = std::make_shared<std::mt19937>(uint32_t(options_.seed * 7919 + serial));
    h.dht = CreateDht(
        &h, nullptr, nullptr, nullptr, [this] { return now_us_ * 10; },
        [this] { return kWallStart + int64_t(now_us_ / kUsPerSecond); },
        random_from_numbers([rng] { return uint32_t((*rng)()); }));
    if (i != 0) h.dht->AddRouter(hosts_[0]->address);
  }

  void Send(const Host& from, const SockAddr& to, const uint8_t* data, size_t length) {
    auto it = addresses_.find(Key(to));
    if (it == addresses_.end()) {
      ++lost_;
      return;
    }
    const Host& dest = *hosts_[it->second];
    const double loss = from.link_loss + dest.link_loss;
    if (loss > 0 && std::uniform_real_distribution<double>(0, 1)(random_) < loss) {
      ++lost_;
      return;
    }
    const uint64_t latency_us = uint64_t(from.link_ms + dest.link_ms) * 1000;
    queue_.push(Datagram{now_us_ + latency_us, order_++, dest.slot, dest.generation, from.address,
                         std::string(reinterpret_cast<const char*>(data), length)});
  }

  uint64_t NextTickUs() const {
    const uint64_t second = now_us_ / kUsPerSecond * kUsPerSecond;
    return second + tick_order_phase(next_tick_);
  }
  uint64_t tick_order_phase(size_t k) const {
    return k < tick_order_.size() ? hosts_[tick_order_[k]]->tick_phase_us : kUsPerSecond;
  }

  void RunTo(uint64_t end_us) {
    if (tick_order_.size() != hosts_.size()) {
      tick_order_.resize(hosts_.size());
      for (size_t i = 0; i < hosts_.size(); ++i) tick_order_[i] = uint32_t(i);
      std::stable_sort(tick_order_.begin(), tick_order_.end(),
                       [&](uint32_t a, uint32_t b) { return hosts_[a]->tick_phase_us < hosts_[b]->tick_phase_us; });
      next_tick_ = 0;
      while (next_tick_ < tick_order_.size() && tick_order_phase(next_tick_) < now_us_ % kUsPerSecond) ++next_tick_;
    }
    for (;;) {
      // The next tick: this second's next phase, or the first phase of the next second.
      uint64_t tick_at = next_tick_ < tick_order_.size()
                             ? now_us_ / kUsPerSecond * kUsPerSecond + tick_order_phase(next_tick_)
                             : (now_us_ / kUsPerSecond + 1) * kUsPerSecond + tick_order_phase(0);
      const uint64_t datagram_at = queue_.empty() ? UINT64_MAX : queue_.top().at_us;
      const uint64_t next = std::min({tick_at, datagram_at, next_churn_us_});
      if (next > end_us) {
        now_us_ = end_us;
        return;
      }
      now_us_ = next;
      if (next == datagram_at) {
        Datagram d = queue_.top();
        queue_.pop();
        Host& h = *hosts_[d.to_slot];
        if (h.generation != d.to_generation) {
          ++lost_;
          continue;
        }
        ++delivered_;
        h.dht->HandleDatagram(&h, reinterpret_cast<const uint8_t*>(d.bytes.data()), d.bytes.size(), d.from);
      } else if (next == tick_at) {
        if (next_tick_ >= tick_order_.size()) next_tick_ = 0;
        hosts_[tick_order_[next_tick_++]]->dht->Tick();
      } else {
        next_churn_us_ += ChurnIntervalUs();
        const size_t slot = 1 + random_() % (hosts_.size() - 1);
        StartNode(slot);
        hosts_[slot]->dht->Enable(true, 0);
        ++replaced_;
      }
    }
  }

  SimulatedNetworkOptions options_;
  std::mt19937_64 random_;
  std::vector<std::unique_ptr<Host>> hosts_;
  std::unordered_map<uint64_t, uint32_t> addresses_;
  std::priority_queue<Datagram, std::vector<Datagram>, std::greater<Datagram>> queue_;
  std::vector<uint32_t> tick_order_;
  size_t next_tick_ = 0;
  uint64_t now_us_ = kUsPerSecond;  // one second in
  uint64_t next_churn_us_ = 0;
  uint64_t order_ = 0;
  uint32_t next_serial_ = 0;
  uint64_t delivered_ = 0, lost_ = 0, replaced_ = 0;
};

}  // namespace libcommunicator::testing_support
