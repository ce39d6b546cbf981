// The DHT node's view of the communicator's external socket, and the address
// conversions between Asio endpoints and the node's SockAddr.
#pragma once

#include "communicator/udp_listener.h"
#include "dht/dht.h"

namespace libcommunicator {

SockAddr to_sock_addr(const udp::endpoint& endpoint);
udp::endpoint to_endpoint(const SockAddr& address);

class udp_socket_adaptor final : public UDPSocketInterface {
 public:
  explicit udp_socket_adaptor(udp_listener& listener) : listener_(listener) {}
  // A failed send is the node's loss like any dropped datagram; nothing is thrown.
  void Send(const SockAddr& to, const uint8_t* data, size_t length) override;
  SockAddr GetBindAddr() const override;

 private:
  udp_listener& listener_;
};

}  // namespace libcommunicator
