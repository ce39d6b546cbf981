// Loading dht.dat: the file's bytes are decoded and handed to a fresh node, which then
// saves its state again.
#include <cstdint>

#include "dht/dht_impl.h"
#include "platform/log.h"

using namespace libcommunicator;

namespace {
struct NullSocket : socket_wrapper {
  size_t send_to(const udp_endpoint&, const void*, size_t length, boost::system::error_code&) override { return length; }
  uint16_t local_port() const override { return 10000; }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (tsy::set_log_sink([](std::string_view) {}), true);
  (void)quiet;
  NullSocket socket;
  uint32_t counter = 0;
  auto dht = std::make_unique<DhtImpl>(
      [](const uint8_t*, size_t) {},
      [&](BencEntity& state) {
        if (!Decode(data, state, data + size)) state.Clear();
      },
      [] { return uint64_t(1'000'000'000); }, [] { return int64_t(1'800'000'000); },
      random_from_numbers([&] { return counter++; }));
  dht->SetSockets(&socket, &socket);
  dht->Shutdown();
  return 0;
}
