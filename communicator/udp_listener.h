// One UDP socket of the event loop with its receive cycle: one receive outstanding
// into a fixed 2000-byte buffer, the handler called per datagram, longer datagrams
// dropped, and the cycle ended only by closing the socket. It is also the socket's
// sending side for everything that sends through it (the DHT node, the connection
// table, the relay and TURN clients, the SIP handlers): sends are synchronous and a
// failure is logged and reported.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <cstdint>
#include <functional>

#include "platform/socket_wrapper.h"

namespace libcommunicator {

using udp = boost::asio::ip::udp;

class udp_listener final : public socket_wrapper {
 public:
  static constexpr size_t buffer_size = 2000;
  using receive_handler = std::function<void(const uint8_t* data, size_t length, const udp::endpoint& sender)>;

  explicit udp_listener(boost::asio::io_context& loop);

  // Binds to the endpoint; only on success stores the handler and starts receiving.
  boost::system::error_code start_receiving(receive_handler handler, const udp::endpoint& endpoint);

  udp::socket& socket() { return socket_; }

  size_t send_to(const udp_endpoint& destination, const void* data, size_t length,
                 boost::system::error_code& error) override;
  uint16_t local_port() const override;

 private:
  void receive_next();
  void on_receive(const boost::system::error_code& error, size_t length);

  udp::socket socket_;
  // One byte more than any accepted datagram, so that a longer one shows as too long.
  std::array<uint8_t, buffer_size + 1> buffer_{};
  udp::endpoint sender_;
  receive_handler handler_;
};

}  // namespace libcommunicator
