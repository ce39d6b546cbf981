// The client of the relay server: a periodic ping tells us our public address and the
// token that names us at the server; peers reach us by sending "forward" messages with
// that token to the server, which hands them to us with a token naming the sender.
// Only datagrams from the server's own endpoint are taken as relay messages: a ping
// reply must also carry the id of our last ping, and a forward from anywhere else is
// never unwrapped. Single-threaded: the communicator's event loop.
#pragma once

#include "platform/socket_wrapper.h"
#include "platform/sources.h"
#include "transport/chat_endpoint.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace libcommunicator {

class relay_client {
 public:
  struct counters {
    uint64_t received_via_relay = 0;
    uint64_t sent_via_relay = 0;
  };

  relay_client(socket_wrapper& socket, udp_endpoint server, random_source random = system_random);

  // Sends a ping with a fresh transaction id in 1..2^64-1.
  void ping();
  // One external datagram, before any other handler. True when it was a relay message:
  // a ping reply leaves `length` 0; a forward leaves the packet inside at the start of
  // `buffer`, its size in `length` and the relay route in `endpoint`. False leaves
  // everything unchanged.
  bool incoming(const udp_endpoint& source, uint8_t* buffer, size_t& length, chat_endpoint& endpoint);

  const udp_endpoint& server_endpoint() const { return server_; }
  const std::optional<udp_endpoint>& public_endpoint() const { return public_endpoint_; }
  const std::string& token() const { return token_; }
  uint64_t transaction_id() const { return transaction_id_; }
  // The packets that went through the relay (kept for the usage statistics).
  const counters& stats() const { return counters_; }

  // Wraps a halite packet for the device that `token` names and sends it to `relay`;
  // nothing is sent without a token, and a send error is ignored.
  void send_via_relay(socket_wrapper& socket, const uint8_t* packet, size_t length, const std::string& token,
                      const udp_endpoint& relay);

 private:
  socket_wrapper& socket_;
  udp_endpoint server_;
  std::optional<udp_endpoint> public_endpoint_;
  std::string token_;
  uint64_t transaction_id_ = 0;
  random_source random_;
  counters counters_;
};

// The same without a client of our own (a peer's relay server can take a forward from
// anyone); true when something was sent.
bool send_relay_forward(socket_wrapper& socket, const uint8_t* packet, size_t length, const std::string& token,
                        const udp_endpoint& relay);

std::string hex_text(const std::string& bytes);

}  // namespace libcommunicator
