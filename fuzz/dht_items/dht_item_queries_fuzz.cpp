// ProcessDatagram with get, put, get_peers, announce_peer and vote queries on a node whose
// stores hold items, peers and votes. Every "5:token20:" in the input is followed by the
// sender's valid write token, so the store rules behind the token check are reached.
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "dht/dht_impl.h"
#include "dht/item_operations.h"
#include "platform/log.h"

using namespace libcommunicator;

namespace {

// Reports every datagram as fully sent without sending it, so replies to the fuzzed queries go
// nowhere.
struct NullSocket : socket_wrapper {
  size_t send_to(const udp_endpoint&, const void*, size_t length, boost::system::error_code&) override { return length; }
  uint16_t local_port() const override { return 10000; }
};

// Built once as a static and kept across inputs, so the stores and the clocks carry over from one
// input to the next.
struct Fixture {
  NullSocket socket;
  uint64_t ticks = 1'000'000'000;
  int64_t wall = 1'800'000'000;
  uint32_t counter = 0;
  uint64_t inputs = 0;
  DhtImpl* dht;
  const SockAddr sender = SockAddr::FromV4(0x7F000001, 7000);
  sha1_hash token{};

  Fixture() {
    tsy::set_log_sink([](std::string_view) {});
    dht = new DhtImpl(nullptr, nullptr, [this] { return ticks; }, [this] { return wall; },
                      random_from_numbers([this] { return counter++ * 2654435761u; }));
    dht->SetSockets(&socket, &socket);
    dht->Enable(true, 0);
    for (uint32_t i = 0; i < 100; ++i) {
      node_id_t id{};
      for (size_t b = 0; b < id.size(); ++b) id[b] = uint8_t((i * 2654435761u) >> (b % 4 * 8)) ^ uint8_t(b * 7);
      dht->Table().UpdateNode(id, SockAddr::FromV4(0x0A000000 + i, uint16_t(1024 + i)), true, 20, wall - 1000);
    }
    // A mutable item (seed 0x01...), an immutable one, peers and votes.
    std::array<uint8_t, 32> seed{};
    seed.fill(1);
    item_key_t key;
    item_secret_t secret;
    Ed25519KeyPairFromSeed(seed, key, secret);
    const std::string value = "5:hello";
    const std::vector<uint8_t> raw(value.begin(), value.end());
    const item_sig_t sig = Ed25519Sign(SigningInput(1, raw), secret);
    PutArguments a;
    a.raw_value = raw;
    a.key = std::span<const uint8_t>(key);
    a.sig = std::span<const uint8_t>(sig);
    a.seq = 1;
    const uint8_t ip[4] = {10, 0, 0, 1};
    auto& ops = dht->ItemOperations();
    // Stored with a key, a signature over sequence 1 and seq 1; the second Put below gives only
    // the raw value.
    ops.Items().Put(a, ip, wall);
    PutArguments im;
    im.raw_value = raw;
    ops.Items().Put(im, ip, wall);
    // Twenty peer hashes 0..19, and every second announcement passes true.
    for (uint8_t i = 0; i < 20; ++i)
      ops.Peers().Announce(item_hash_t{i}, "name", {10, 0, 0, i, 0x1A, 0xE1}, i % 2 == 0, wall);
    ops.Votes().Vote(item_hash_t{1}, 3, wall);
    // Taken after the stores are filled, and renewed each time Tick runs below, so the patched
    // token stays valid.
    token = dht->MakeToken(sender);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture f;
  // A writable copy, because the token bytes are written into it.
  std::vector<uint8_t> input(data, data + size);
  static constexpr std::string_view kToken = "5:token20:";
  // The bound leaves room for the 20 token bytes after the marker: a 30-byte input tests only i =
  // 0.
  for (size_t i = 0; i + kToken.size() + 20 <= input.size(); ++i) {
    if (std::memcmp(input.data() + i, kToken.data(), kToken.size()) == 0)
      std::memcpy(input.data() + i + kToken.size(), f.token.data(), 20);
  }
  f.dht->ProcessDatagram(input.data(), input.size(), f.sender);
  // Every 256th input advances the clocks by 10,000,000 ticks and one second and runs Tick.
  if (++f.inputs % 256 == 0) {
    f.ticks += 10'000'000;
    f.wall += 1;
    f.dht->Tick();
    f.token = f.dht->MakeToken(f.sender);
  }
  return 0;
}
