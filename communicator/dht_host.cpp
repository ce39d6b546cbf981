/*
 * Gives the DHT node the communicator's external socket: sends go out synchronously through the
 * listener with errors discarded, and the bind address is read from the same socket.
 */
#include "communicator/dht_host.h"

namespace libcommunicator {

void udp_socket_adaptor::Send(const SockAddr& to, const uint8_t* data, size_t length) {
  const udp::endpoint destination = ToEndpoint(to);
  if (!destination.address().is_v4()) return;  // the external socket is IPv4
  boost::system::error_code ignored;
  listener_.socket().send_to(boost::asio::buffer(data, length), destination, 0, ignored);
}

SockAddr udp_socket_adaptor::GetBindAddr() const {
  boost::system::error_code error;
  const auto local = listener_.socket().local_endpoint(error);
  // An unbound or closed socket yields a default SockAddr instead of an error.
  return error ? SockAddr{} : ToSockAddr(local);
}

}  // namespace libcommunicator
