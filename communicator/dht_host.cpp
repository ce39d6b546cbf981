#include "communicator/dht_host.h"

namespace libcommunicator {

SockAddr to_sock_addr(const udp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v4()) return SockAddr::FromV4(address.to_v4().to_uint(), endpoint.port());
  SockAddr out;
  out.bytes = address.to_v6().to_bytes();
  out.port = endpoint.port();
  return out;
}

udp::endpoint to_endpoint(const SockAddr& address) {
  if (address.IsV4()) return udp::endpoint(boost::asio::ip::address_v4(address.V4()), address.port);
  return udp::endpoint(boost::asio::ip::address_v6(address.bytes), address.port);
}

void udp_socket_adaptor::Send(const SockAddr& to, const uint8_t* data, size_t length) {
  const udp::endpoint destination = to_endpoint(to);
  if (!destination.address().is_v4()) return;  // the external socket is IPv4
  boost::system::error_code ignored;
  listener_.socket().send_to(boost::asio::buffer(data, length), destination, 0, ignored);
}

SockAddr udp_socket_adaptor::GetBindAddr() const {
  boost::system::error_code error;
  const auto local = listener_.socket().local_endpoint(error);
  return error ? SockAddr{} : to_sock_addr(local);
}

}  // namespace libcommunicator
