// The sending side of a UDP socket: the one interface through which the DHT node, the
// connection table, the relay and TURN clients and the SIP handlers send. It sits here,
// below both the DHT and the transport, because the two share the external socket and
// neither builds on the other. The communicator's udp_listener implements it;
// udp_socket_sender does for a plain Asio socket (tools, tests). DHT addresses become
// endpoints in dht/sock_addr_asio.h only.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>

namespace libcommunicator {

using udp_endpoint = boost::asio::ip::udp::endpoint;

class socket_wrapper {
 public:
  virtual ~socket_wrapper() = default;
  // Sends one datagram; failures are reported through `error`, never thrown.
  virtual size_t send_to(const udp_endpoint& destination, const void* data, size_t length,
                         boost::system::error_code& error) = 0;
  // The bound port; 0 when the socket is not bound.
  virtual uint16_t local_port() const = 0;
};

class udp_socket_sender final : public socket_wrapper {
 public:
  explicit udp_socket_sender(boost::asio::ip::udp::socket& socket) : socket_(socket) {}

  size_t send_to(const udp_endpoint& destination, const void* data, size_t length,
                 boost::system::error_code& error) override {
    return socket_.send_to(boost::asio::buffer(data, length), destination, 0, error);
  }
  uint16_t local_port() const override {
    boost::system::error_code error;
    return socket_.local_endpoint(error).port();
  }

 private:
  boost::asio::ip::udp::socket& socket_;
};

}  // namespace libcommunicator
