// A sending view of a udp_listener: synchronous sends that log and report failures.
#pragma once

#include "communicator/udp_listener.h"

#include <boost/system/error_code.hpp>

namespace libcommunicator {

class socket_wrapper {
 public:
  explicit socket_wrapper(udp_listener& listener) : listener_(listener) {}
  virtual ~socket_wrapper() = default;

  virtual void send_to(const udp::endpoint& to, const uint8_t* data, size_t length, boost::system::error_code& error);
  virtual uint16_t local_port();

 private:
  udp_listener& listener_;
};

}  // namespace libcommunicator
