// ProcessDatagram on a node whose table holds a few hundred nodes and which has pings
// outstanding toward the sender, so queries, replies and errors all reach their handlers.
#include <cstdint>
#include <cstring>

#include "dht/benc_writer.h"
#include "dht/dht_impl.h"
#include "platform/log.h"

using namespace libcommunicator;

namespace {

struct NullSocket : socket_wrapper {
  size_t send_to(const udp_endpoint&, const void*, size_t length, boost::system::error_code&) override { return length; }
  uint16_t local_port() const override { return 10000; }
};

struct Fixture {
  NullSocket socket;
  uint64_t ticks = 1'000'000'000;
  int64_t wall = 1'800'000'000;
  uint32_t counter = 0;
  uint64_t inputs = 0;
  DhtImpl* dht;
  const SockAddr sender = SockAddr::FromV4(0x7F000001, 7000);

  Fixture() {
    tsy::set_log_sink([](std::string_view) {});
    dht = new DhtImpl(nullptr, nullptr, [this] { return ticks; }, [this] { return wall; },
                      random_from_numbers([this] { return counter++; }));
    dht->SetSockets(&socket, &socket);
    dht->Enable(true, 0);
    for (uint32_t i = 0; i < 400; ++i) {
      node_id_t id{};
      for (size_t b = 0; b < id.size(); ++b) id[b] = uint8_t((i * 2654435761u) >> (b % 4 * 8)) ^ uint8_t(b * 7);
      dht->Table().UpdateNode(id, SockAddr::FromV4(0x0A000000 + i, uint16_t(1024 + i)), i % 3 == 0, int32_t(i),
                              wall - int64_t(i));
    }
  }

  // Pings with small transaction numbers (the random source counts up from 0 after
  // each refill) so that replies with "t" 0..7 find a request.
  void Refill() {
    if (dht->IsBusy()) return;
    counter = 0;
    const std::string a = BencWriter().Dict().Key("id").Str(dht->Id()).End().Take();
    for (int i = 0; i < 8; ++i) dht->SendQuery(sender, "ping", a, [](int, const DhtMessage*) {}, nullptr);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture f;
  f.Refill();
  f.dht->HandleDatagram(&f.socket, data, size, f.sender);
  f.dht->ProcessDatagram(data, size, f.sender);
  if (++f.inputs % 64 == 0) {
    f.ticks += 5'000'000;
    f.wall += 1;
    f.dht->Tick();
  }
  return 0;
}
