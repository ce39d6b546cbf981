/*
 * Owns one IPv4 UDP socket and its receive loop. start_receiving binds the socket and issues the
 * first receive; each completion calls the handler and then issues the next, so exactly one
 * receive is pending until the socket closes. Sends are synchronous and log their failures.
 */
#include "communicator/udp_listener.h"

#include "platform/log.h"

#include <boost/asio/error.hpp>

namespace libcommunicator {

udp_listener::udp_listener(boost::asio::io_context& loop) : socket_(loop) {
  boost::system::error_code ignored;
  // A failed open is ignored here; start_receiving then finds the socket closed and returns
  // bad_descriptor.
  socket_.open(udp::v4(), ignored);
}

boost::system::error_code udp_listener::start_receiving(receive_handler handler, const udp::endpoint& endpoint) {
  boost::system::error_code error;
  if (!socket_.is_open()) return boost::asio::error::bad_descriptor;
  // On a bind failure the handler is not stored and no receive is issued.
  socket_.bind(endpoint, error);
  if (error) return error;
  handler_ = std::move(handler);
  receive_next();
  return error;
}

size_t udp_listener::send_to(const udp_endpoint& destination, const void* data, size_t length,
                             boost::system::error_code& error) {
  const size_t sent = socket_.send_to(boost::asio::buffer(data, length), destination, 0, error);
  if (error)
    tsy::log("  \33[41mFAILED TO SEND MESSAGE to %s:%d: (%d) %s\33[0m", destination.address().to_string().c_str(),
             destination.port(), error.value(), error.message().c_str());
  return sent;
}

uint16_t udp_listener::local_port() const {
  boost::system::error_code error;
  return socket_.local_endpoint(error).port();
}

void udp_listener::receive_next() {
  socket_.async_receive_from(
      boost::asio::buffer(buffer_), sender_,
      [this](const boost::system::error_code& error, size_t length) { on_receive(error, length); });
}

void udp_listener::on_receive(const boost::system::error_code& error, size_t length) {
  // Cancellation or a closed descriptor ends the loop without issuing another receive.
  if (error == boost::asio::error::operation_aborted || error == boost::asio::error::bad_descriptor) return;
  // A length of buffer_size + 1 can only mean an oversized datagram, so it is dropped; errored
  // receives are skipped too, but the loop goes on.
  if (!error && length <= buffer_size) {
    try {
      handler_(buffer_.data(), length, sender_);
    } catch (const std::exception& e) {
      tsy::log("receive handler failed: %s", e.what());
    } catch (...) {
      tsy::log("receive handler failed");
    }
  }
  // The next receive is issued only while the socket is open, which is what ends the loop.
  if (socket_.is_open()) receive_next();
}

}  // namespace libcommunicator
