// The sending view of a udp_listener: the transport's socket_wrapper over one of the
// communicator's sockets. Sends are synchronous; a failure is logged and reported.
#pragma once

#include "communicator/udp_listener.h"
#include "transport/socket_wrapper.h"

namespace libcommunicator {

class listener_socket final : public socket_wrapper {
 public:
  explicit listener_socket(udp_listener& listener) : listener_(listener) {}

  size_t send_to(const udp_endpoint& destination, const void* data, size_t length,
                 boost::system::error_code& error) override;
  uint16_t local_port() const override;

 private:
  udp_listener& listener_;
};

}  // namespace libcommunicator
