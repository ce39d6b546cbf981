// DHT nodes in one process, each on its own UDP socket on 127.0.0.1 (ephemeral ports),
// sharing one fake clock: datagrams travel through the real loopback interface, time
// only moves when the caller advances it (every whole second ticks every node). Node 0
// is every other node's router. Used by the swarm test and the swarm benchmark.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <fcntl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "dht/dht.h"
#include "dht/dht_impl.h"
#include "dht/signing_input.h"

namespace libcommunicator::testing_support {

class LoopbackSwarm {
 public:
  static constexpr int64_t kWallStart = 1'800'000'000;

  LoopbackSwarm(size_t count, uint64_t seed) : random_(seed) {
    hosts_.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      auto h = std::make_unique<Host>();
      h->fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
      if (h->fd < 0) throw std::runtime_error("socket failed");
      int size = 1 << 20;
      ::setsockopt(h->fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(h->fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind failed");
      socklen_t len = sizeof a;
      ::getsockname(h->fd, reinterpret_cast<sockaddr*>(&a), &len);
      h->bound = SockAddr::FromV4(INADDR_LOOPBACK, ntohs(a.sin_port));
      hosts_.push_back(std::move(h));
    }
    for (size_t i = 0; i < count; ++i) {
      Host& h = *hosts_[i];
      auto rng = std::make_shared<std::mt19937>(uint32_t(seed * 7919 + i));
      h.dht = CreateDht(
          &h, nullptr, nullptr, nullptr, [this] { return ticks_; },
          [this] { return kWallStart + int64_t(ticks_ / 10'000'000); },
          random_from_numbers([rng] { return uint32_t((*rng)()); }));
      if (i != 0) h.dht->AddRouter(hosts_[0]->bound);
    }
    hosts_[0]->dht->Enable(true, 0);
  }

  // Enables the nodes one after another, `interval_ms` apart, as nodes join a network.
  void Join(uint64_t interval_ms) {
    for (size_t i = 1; i < hosts_.size(); ++i) {
      hosts_[i]->dht->Enable(true, 0);
      Advance(interval_ms);
    }
  }

  // Enables every node at the same instant, as after a mass restart or an outage.
  void EnableAll() {
    for (size_t i = 1; i < hosts_.size(); ++i) hosts_[i]->dht->Enable(true, 0);
  }

  ~LoopbackSwarm() {
    for (auto& h : hosts_) {
      h->dht.reset();
      ::close(h->fd);
    }
  }

  size_t Size() const { return hosts_.size(); }
  IDht& Node(size_t i) { return *hosts_[i]->dht; }
  DhtImpl& Impl(size_t i) { return static_cast<DhtImpl&>(*hosts_[i]->dht); }
  SockAddr Address(size_t i) const { return hosts_[i]->bound; }
  uint64_t NowMs() const { return ticks_ / 10'000; }
  std::mt19937_64& Random() { return random_; }

  // Delivers datagrams until the loopback interface is quiet.
  void Pump() {
    std::vector<uint8_t> buffer(65536);
    for (;;) {
      bool any = false;
      for (auto& h : hosts_) any |= Drain(*h, buffer);
      if (any) continue;
      if (!AnyReadable()) return;
    }
  }

  // Moves the clock by `ms`, ticking every node at each whole second, and pumps.
  void Advance(uint64_t ms) {
    const uint64_t target = ticks_ + ms * 10'000;
    while (ticks_ < target) {
      const uint64_t next_second = (ticks_ / 10'000'000 + 1) * 10'000'000;
      const uint64_t step = std::min<uint64_t>(target, std::min<uint64_t>(next_second, ticks_ + 1'000'000));
      ticks_ = step;
      if (ticks_ % 10'000'000 == 0) {
        std::vector<uint8_t> buffer(65536);
        for (auto& h : hosts_) {
          h->dht->Tick();
          Drain(*h, buffer);
        }
      }
      Pump();
    }
  }

  // Pumps and advances in 100 ms steps until `done` holds; false after `max_seconds`.
  bool RunUntil(const std::function<bool()>& done, int max_seconds) {
    Pump();
    for (int i = 0; i < max_seconds * 10; ++i) {
      if (done()) return true;
      Advance(100);
    }
    return done();
  }

  // Every node but the router (which has no router of its own) is bootstrapped.
  bool AllBootstrapped() {
    for (size_t i = 1; i < hosts_.size(); ++i)
      if (hosts_[i]->dht->BootstrapState() != -2) return false;
    return true;
  }

 private:
  struct Host : socket_wrapper {
    int fd = -1;
    SockAddr bound;
    std::unique_ptr<IDht> dht;
    size_t send_to(const udp_endpoint& to, const void* data, size_t length, boost::system::error_code&) override {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(to.address().to_v4().to_uint());
      a.sin_port = htons(to.port());
      ::sendto(fd, data, length, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
      return length;
    }
    uint16_t local_port() const override { return bound.port; }
  };

  bool Drain(Host& h, std::vector<uint8_t>& buffer) {
    bool any = false;
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(h.fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) return any;
      any = true;
      h.dht->HandleDatagram(&h, buffer.data(), size_t(n),
                            SockAddr::FromV4(ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)));
    }
  }

  bool AnyReadable() {
    std::vector<pollfd> fds;
    fds.reserve(hosts_.size());
    for (auto& h : hosts_) fds.push_back({h->fd, POLLIN, 0});
    return ::poll(fds.data(), fds.size(), 0) > 0;
  }

  std::vector<std::unique_ptr<Host>> hosts_;
  uint64_t ticks_ = 10'000'000;  // one second in
  std::mt19937_64 random_;
};

// The signing key pair of test item i: fixed, so that runs repeat; `salt` keeps the items
// of different tests apart.
struct ItemKey {
  item_key_t key{};
  item_secret_t secret;
};

inline ItemKey ItemKeyFor(size_t i, uint8_t salt) {
  std::array<uint8_t, 32> seed{};
  seed[0] = uint8_t(i);
  seed[1] = uint8_t(i >> 8);
  seed[31] = salt;
  ItemKey k;
  Ed25519KeyPairFromSeed(seed, k.key, k.secret);
  return k;
}

}  // namespace libcommunicator::testing_support
