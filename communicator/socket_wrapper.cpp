/*
 * Sends datagrams synchronously through the wrapped listener's socket and logs each failure in
 * red, leaving the error in the caller's variable.
 */
#include "communicator/socket_wrapper.h"

#include "platform/log.h"

namespace libcommunicator {

void socket_wrapper::send_to(const udp::endpoint& to, const uint8_t* data, size_t length,
                             boost::system::error_code& error) {
  listener_.socket().send_to(boost::asio::buffer(data, length), to, 0, error);
  if (error)
    tsy::log("  \33[41mFAILED TO SEND MESSAGE to %s:%d: (%d) %s\33[0m", to.address().to_string().c_str(), to.port(),
             error.value(), error.message().c_str());
}

uint16_t socket_wrapper::local_port() {
  // The error is dropped; on an unbound or closed socket, Boost returns a default endpoint, whose
  // port is 0.
  boost::system::error_code error;
  return listener_.socket().local_endpoint(error).port();
}

}  // namespace libcommunicator
