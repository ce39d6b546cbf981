/*
 * Implements the transport's socket_wrapper over a udp_listener: send_to sends synchronously, logs
 * any failure with its destination and error, and returns the byte count, leaving the error to the
 * caller.
 */
#include "communicator/listener_socket.h"

#include "platform/log.h"

namespace libcommunicator {

size_t listener_socket::send_to(const udp_endpoint& destination, const void* data, size_t length,
                                boost::system::error_code& error) {
  const size_t sent = listener_.socket().send_to(boost::asio::buffer(data, length), destination, 0, error);
  if (error)
    tsy::log("  \33[41mFAILED TO SEND MESSAGE to %s:%d: (%d) %s\33[0m", destination.address().to_string().c_str(),
             destination.port(), error.value(), error.message().c_str());
  return sent;
}

uint16_t listener_socket::local_port() const {
  boost::system::error_code error;
  // On error the default endpoint is returned, so the port reads as 0.
  return listener_.socket().local_endpoint(error).port();
}

}  // namespace libcommunicator
