// The DHT node's view of the communicator's external socket.
#pragma once

#include "communicator/udp_listener.h"
#include "dht/dht.h"
#include "dht/sock_addr_asio.h"

namespace libcommunicator {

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
