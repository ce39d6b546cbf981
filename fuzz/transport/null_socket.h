// A socket that takes every datagram and sends nothing, for the transport fuzzers.
#pragma once

#include "platform/socket_wrapper.h"

namespace fuzzing {

struct null_socket final : libcommunicator::socket_wrapper {
  size_t send_to(const libcommunicator::udp_endpoint&, const void*, size_t length,
                 boost::system::error_code&) override {
    return length;
  }
  uint16_t local_port() const override { return 40000; }
};

}  // namespace fuzzing
