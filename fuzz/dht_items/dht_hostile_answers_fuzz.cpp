// Hostile answers to a running lookup: a node runs a Put chain (get with CAS hashes, then
// put) and an AnnouncePeers chain; the input, split at "\xff\xfe", gives the body of the
// answer to each outstanding query in turn ("r" contents after "id": odd "nodes",
// "values", tokens, keys, sequence numbers and signatures). A body starting with "!"
// becomes an error answer whose code is the next byte plus 200. Time advances now and
// then so soft and hard timeouts interleave with the answers.
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <string_view>

#include "dht/benc_writer.h"
#include "dht/dht_impl.h"
#include "dht/item_operations.h"
#include "dht/sock_addr_asio.h"
#include "platform/log.h"

using namespace libcommunicator;

namespace {

struct Sent {
  SockAddr to;
  std::string bytes;
};

struct CapturingSocket : socket_wrapper {
  std::deque<Sent> sent;
  size_t send_to(const udp_endpoint& to, const void* data, size_t length, boost::system::error_code&) override {
    if (sent.size() < 4096) sent.push_back({ToSockAddr(to), std::string(static_cast<const char*>(data), length)});
    return length;
  }
  uint16_t local_port() const override { return 10000; }
};

struct Fixture {
  CapturingSocket socket;
  uint64_t ticks = 1'000'000'000;
  int64_t wall = 1'800'000'000;
  uint32_t counter = 1;
  DhtImpl* dht;
  std::map<SockAddr, node_id_t> ids;
  item_key_t key{};
  item_secret_t secret;

  Fixture() {
    tsy::set_log_sink([](std::string_view) {});
    dht = new DhtImpl(nullptr, nullptr, [this] { return ticks; }, [this] { return wall; },
                      random_from_numbers([this] { return counter = counter * 1103515245u + 12345u; }));
    dht->SetSockets(&socket, &socket);
    dht->Enable(true, 0);
    for (uint32_t i = 0; i < 64; ++i) {
      node_id_t id{};
      for (size_t b = 0; b < id.size(); ++b) id[b] = uint8_t((i * 2654435761u) >> (b % 4 * 8)) ^ uint8_t(b * 13);
      const SockAddr addr = SockAddr::FromV4(0x0A000000 + i, uint16_t(2000 + i));
      dht->Table().UpdateNode(id, addr, true, 20, wall - 1000);
      ids[addr] = id;
    }
    std::array<uint8_t, 32> seed{};
    seed.fill(7);
    Ed25519KeyPairFromSeed(seed, key, secret);
  }

  void StartChains() {
    if (dht->IsBusy()) return;
    socket.sent.clear();
    DhtPutOptions options;
    options.options = kDhtUseCas;
    DhtPutItem(*dht, key, secret, [](std::vector<uint8_t>& v, int64_t) { v.assign({'2', ':', 'h', 'i'}); },
               std::move(options));
    dht->AnnouncePeers(item_hash_t{3}, "room", [](const std::vector<std::array<uint8_t, 6>>&) {}, {}, 0);
  }

  // Answers the oldest captured query with `body`.
  void Answer(std::string_view body) {
    while (!socket.sent.empty()) {
      Sent q = std::move(socket.sent.front());
      socket.sent.pop_front();
      BencEntity m;
      const auto* begin = reinterpret_cast<const uint8_t*>(q.bytes.data());
      if (!Decode(begin, m, begin + q.bytes.size())) continue;
      const std::string_view t = m.Find("t") ? m.Find("t")->GetView() : std::string_view{};
      auto it = ids.find(q.to);
      if (t.empty() || it == ids.end()) continue;
      BencWriter w;
      w.Dict();
      const bool error = !body.empty() && body[0] == '!';
      if (error) {
        const int code = body.size() > 1 ? 200 + uint8_t(body[1]) : 301;
        w.Key("e").List().Int(code).Str("x").End();
      }
      w.Key("r").Dict().Key("id").Str(it->second).Raw(error ? std::string_view{} : body).End();
      w.Key("t").Str(t).Key("v").Str("ct\x00\x01", 4).Key("y").Str(error ? "e" : "r").End();
      const std::string reply = w.Take();
      dht->ProcessDatagram(reinterpret_cast<const uint8_t*>(reply.data()), reply.size(), q.to);
      return;
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture f;
  f.StartChains();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  for (int step = 0; start <= input.size() && step < 64; ++step) {
    size_t end = input.find("\xff\xfe", start);
    if (end == std::string_view::npos) end = input.size();
    f.Answer(input.substr(start, end - start));
    if (step % 8 == 7) {
      f.ticks += 15'000'000;
      f.wall += 1;
      f.dht->Tick();
    }
    start = end + 2;
  }
  return 0;
}
