// Feeds arbitrary datagrams from the TURN server to a TURN client with an allocation
// request and a permission outstanding, and checks what the STUN reader reports: every
// attribute lies inside the datagram, and an unwrapped packet fits the buffer.
#include "transport/stun_message.h"
#include "transport/turn_client.h"

#include "fuzz/transport/null_socket.h"

#include <cstdlib>
#include <cstring>
#include <vector>

using namespace libcommunicator;
using fuzzing::null_socket;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 2048) return 0;
  if (const auto message = stun::parse(data, size)) {
    for (const auto& a : message->attributes)
      if (a.value < data || a.value + a.length > data + size) std::abort();
    message->xor_address(stun::attribute::xor_peer_address);
    message->error();
  }
  stun::fingerprint_matches(data, size);

  static null_socket socket;
  const udp_endpoint server(boost::asio::ip::make_address("203.0.113.12"), 3478);
  turn_client client(socket, server, {"user", "password"});
  client.allocate();
  std::vector<uint8_t> buffer(data, data + size);
  size_t length = size;
  chat_endpoint endpoint;
  if (client.incoming(server, buffer.data(), length, endpoint) && length > size) std::abort();
  return 0;
}
