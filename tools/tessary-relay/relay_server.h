// The relay server's tables and its answer to each datagram, apart from any socket.
//
// A client's ping gets its public address and a token that names it here: 16 random
// bytes, kept while the client keeps pinging from the same endpoint. A "forward" from a
// client that holds a token is delivered to the client that its token names, with the
// token replaced by the sender's own. The tables are bounded: a client silent for the
// idle time is forgotten, and when the table is full the longest-silent client gives
// way to a new one.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tessary_relay {

using endpoint = boost::asio::ip::udp::endpoint;

constexpr size_t token_size = 16;

struct relay_options {
  size_t max_clients = 100000;
  uint64_t idle_seconds = 900;
};

struct outgoing {
  endpoint to;
  std::vector<uint8_t> datagram;
};

struct relay_counters {
  uint64_t pings = 0;
  uint64_t forwarded = 0;
  uint64_t dropped = 0;
  uint64_t evicted = 0;
};

class relay_server {
 public:
  explicit relay_server(relay_options options);

  // One datagram from `from` at `now` (seconds); the answer or forward to send, if any.
  std::optional<outgoing> handle(const uint8_t* data, size_t length, const endpoint& from, uint64_t now);
  // Forgets the clients silent for longer than the idle time.
  void expire(uint64_t now);

  size_t clients() const { return by_token_.size(); }
  const relay_counters& counters() const { return counters_; }

 private:
  struct client {
    endpoint address;
    uint64_t last_seen = 0;
  };
  std::string register_client(const endpoint& from, uint64_t now);
  void forget(const std::string& token);

  relay_options options_;
  std::map<std::string, client> by_token_;
  std::map<endpoint, std::string> by_endpoint_;
  relay_counters counters_;
};

}  // namespace tessary_relay
