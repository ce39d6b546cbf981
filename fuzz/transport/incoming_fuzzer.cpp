// Feeds arbitrary datagrams to connection_manager::incoming of a manager that holds a few
// live connections. The first input byte picks the mode:
//   bit 0: deliver to the responder (0) or the initiator (1)
//   bit 1: give the rest a valid header with a live connection key (type = second byte)
//   bit 2: claim the datagram came from an address that matches no connection
//   bit 3: advance the clock by 1..256 s (third byte) and tick both managers first
#include "transport/connection_manager.h"
#include "transport/halite.h"

#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

using namespace libcommunicator;

struct memory_socket final : socket_wrapper {
  explicit memory_socket(uint16_t port) : port(port) {}
  size_t send_to(const udp_endpoint& to, const void* data, size_t length, boost::system::error_code&) override {
    if (queue.size() < 64) queue.emplace_back(to, std::string(static_cast<const char*>(data), length));
    return length;
  }
  uint16_t local_port() const override { return port; }
  uint16_t port;
  std::deque<std::pair<udp_endpoint, std::string>> queue;
};

uint64_t now = 100 * ticks_per_second;

struct world {
  memory_socket socket_a{40001}, socket_b{40002};
  key_pair keys_a = generate_key_pair(), keys_b = generate_key_pair();
  connection_manager a{socket_a, keys_a.public_key, keys_a.secret_key, [] { return now; }};
  connection_manager b{socket_b, keys_b.public_key, keys_b.secret_key, [] { return now; }};
  std::vector<public_key_t> live_keys;

  static chat_endpoint at(uint16_t port) {
    return direct_source_endpoint(udp_endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  }
  void pump() {
    for (int round = 0; round < 16 && (!socket_a.queue.empty() || !socket_b.queue.empty()); ++round) {
      auto to_b = std::move(socket_a.queue);
      auto to_a = std::move(socket_b.queue);
      socket_a.queue.clear();
      socket_b.queue.clear();
      for (auto& [to, p] : to_b) {
        if (p.size() > halite::header_size && p[5] == 'Q') {
          public_key_t key;
          std::memcpy(key.data(), p.data() + halite::key_offset, 32);
          live_keys.push_back(key);
        }
        b.incoming(p.data(), p.size(), at(socket_a.port));
      }
      for (auto& [to, p] : to_a) a.incoming(p.data(), p.size(), at(socket_b.port));
    }
  }
  world() {
    for (int i = 0; i < 3; ++i) {
      const uint32_t id = a.connect(at(socket_b.port), keys_b.public_key);
      pump();
      a.send(id, "hello", 5, keys_b.public_key);
      pump();
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static world w;
  if (size < 3) return 0;
  const uint8_t mode = data[0];
  const uint8_t type = data[1];
  const uint8_t advance = data[2];
  data += 3;
  size -= 3;
  if (mode & 8) {
    now += (advance + 1ull) * ticks_per_second;
    w.a.tick();
    w.b.tick();
  }
  std::string packet(reinterpret_cast<const char*>(data), size);
  if ((mode & 2) && !w.live_keys.empty()) {
    packet.resize(std::max<size_t>(packet.size(), halite::header_size));
    const public_key_t& key = w.live_keys[advance % w.live_keys.size()];
    halite::write_header(reinterpret_cast<uint8_t*>(packet.data()), type, static_cast<uint16_t>(advance << 8 | type), key);
  }
  connection_manager& target = (mode & 1) ? w.a : w.b;
  const uint16_t from = (mode & 4) ? 50000 : ((mode & 1) ? w.socket_b.port : w.socket_a.port);
  target.incoming(packet.data(), packet.size(), world::at(from));
  w.socket_a.queue.clear();
  w.socket_b.queue.clear();
  return 0;
}
