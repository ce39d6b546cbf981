// Feeds arbitrary datagrams to both ends of the relay protocol: the client (from the
// relay server's endpoint, with a ping outstanding) and the server (from a client that
// holds a token, with a second client to forward to).
#include "tools/tessary-relay/relay_server.h"
#include "transport/relay_client.h"
#include "transport/relay_messages.h"

#include "fuzz/transport/null_socket.h"

#include <cstdlib>
#include <vector>

using namespace libcommunicator;
using fuzzing::null_socket;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 2048) return 0;
  static null_socket socket;
  const udp_endpoint server_at(boost::asio::ip::make_address("203.0.113.11"), 12000);
  relay_client client(socket, server_at);
  client.ping();
  std::vector<uint8_t> buffer(data, data + size);
  size_t length = size;
  chat_endpoint endpoint;
  if (client.incoming(server_at, buffer.data(), length, endpoint) && length > size) std::abort();

  tessary_relay::relay_server server({.max_clients = 4, .idle_seconds = 60});
  const udp_endpoint a(boost::asio::ip::make_address("198.51.100.1"), 1000);
  const udp_endpoint b(boost::asio::ip::make_address("198.51.100.2"), 2000);
  const auto ping = build_relay_ping(1);
  server.handle(ping.data(), ping.size(), a, 0);
  server.handle(ping.data(), ping.size(), b, 0);
  if (auto out = server.handle(data, size, a, 1)) {
    if (out->to != a && out->to != b) std::abort();
  }
  return 0;
}
