// A DHT node on a fake clock and a socket that records what it sends.
#pragma once

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "dht/benc_writer.h"
#include "dht/dht_impl.h"
#include "dht/sock_addr_asio.h"

namespace libcommunicator::testing_util {

struct RecordingSocket : socket_wrapper {
  std::vector<std::pair<SockAddr, std::string>> sent;
  SockAddr bound = SockAddr::FromV4(0x7F000001, 10000);
  size_t send_to(const udp_endpoint& to, const void* data, size_t length, boost::system::error_code&) override {
    sent.emplace_back(ToSockAddr(to), std::string(static_cast<const char*>(data), length));
    return length;
  }
  uint16_t local_port() const override { return bound.port; }
};

// The clocks returned capture this, so the FakeTime must outlive every use of them.
struct FakeTime {
  uint64_t ticks = 1'000'000'000;  // 100 ns units
  int64_t wall = 1'800'000'000;
  monotonic_clock Ticks() {
    return [this] { return ticks; };
  }
  wall_clock Wall() {
    return [this] { return wall; };
  }
  // Wall seconds are recomputed from the total ticks since the start, so they never drift: 600 ms
  // twice adds 12,000,000 ticks and exactly 1 s of wall time.
  void AdvanceMs(uint64_t ms) {
    ticks += ms * 10000;
    wall = 1'800'000'000 + int64_t((ticks - 1'000'000'000) / 10'000'000);
  }
};

// Random values: queued ones first, then a counter.
struct FakeRandom {
  std::deque<uint32_t> queued;
  uint32_t counter = 0x1000;
  // The source captures this, so the FakeRandom must outlive it.
  random_source Source() {
    return random_from_numbers([this] {
      if (!queued.empty()) {
        uint32_t v = queued.front();
        queued.pop_front();
        return v;
      }
      return counter++;
    });
  }
};

// Only the first and last bytes are set; all the others stay zero.
inline node_id_t IdOf(uint8_t b0, uint8_t last = 0) {
  node_id_t id{};
  id[0] = b0;
  id[19] = last;
  return id;
}

// The 20 raw id bytes, ready to be written as a bencoded string.
inline std::string S(const node_id_t& id) { return std::string(reinterpret_cast<const char*>(id.data()), 20); }

inline SockAddr Loopback(uint16_t port) { return SockAddr::FromV4(0x7F000001, port); }

// The explicit length of 4 keeps the embedded zero byte.
inline const std::string kVersion("ct\x00\x01", 4);

// An incoming query in the usual envelope.
inline std::string Query(std::string_view method, const std::string& a, std::string_view t = "aa",
                         std::string_view v = kVersion) {
  // Keys a, q, t, v, y are written in sorted order; a is already encoded and goes in raw, and an
  // empty v leaves that key out.
  BencWriter w;
  w.Dict().Key("a").Raw(a).Key("q").Str(method).Key("t").Str(t);
  if (!v.empty()) w.Key("v").Str(v);
  w.Key("y").Str("q").End();
  return w.Take();
}

inline std::string Reply(const node_id_t& id, std::string_view t, const std::string& extra = "",
                         std::string_view ip = "") {
  // Keys ip, r, t, v, y stay sorted; extra holds already-encoded pairs placed after id inside r.
  BencWriter w;
  w.Dict();
  if (!ip.empty()) w.Key("ip").Str(ip);
  w.Key("r").Dict().Key("id").Str(id).Raw(extra).End();
  w.Key("t").Str(t).Key("v").Str(kVersion).Key("y").Str("r").End();
  return w.Take();
}

// "t" of a message this node sent.
inline std::string TransactionOf(const std::string& message) {
  // Takes the four bytes after the first "1:t4:", so it reads only 4-byte transaction ids; empty
  // when none is found.
  auto at = message.find("1:t4:");
  return at == std::string::npos ? std::string() : message.substr(at + 5, 4);
}

}  // namespace libcommunicator::testing_util
