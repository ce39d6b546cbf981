// Hosts DHT nodes in one process: each node on its own UDP socket (consecutive ports from
// the base port, or ephemeral ports when the base is 0), all ticked once a second by one
// timer on the caller's io_context, each saving its state to DIR/dht-<port>.dat when a
// data folder is given. Used by tessary-dht and by tests and benchmarks for local swarms.
// Every method except the constructor runs on the io_context's thread.
#pragma once

#include <utility>

#include <boost/asio.hpp>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dht/dht.h"

namespace libcommunicator {

struct DhtSwarmOptions {
  std::string bind = "127.0.0.1";
  uint16_t port = 10000;  // 0: each node on an ephemeral port
  int count = 1;
  std::vector<SockAddr> routers;
  std::string data_dir;  // empty: nothing is saved
};

class DhtSwarm {
 public:
  DhtSwarm(boost::asio::io_context& io, DhtSwarmOptions options);
  ~DhtSwarm();
  DhtSwarm(const DhtSwarm&) = delete;
  DhtSwarm& operator=(const DhtSwarm&) = delete;

  // Binds every socket (throws boost::system::system_error on failure), creates the nodes,
  // adds the routers, enables them and starts the tick timer.
  void Start();
  // Saves every node's state, closes the sockets and stops the timer.
  void Stop();
  void DumpTables();

  size_t Size() const { return nodes_.size(); }
  IDht& Node(size_t i);
  SockAddr Address(size_t i) const;
  std::vector<int> BootstrapStates() const;

 private:
  struct Host;
  void Receive(Host& node);
  void ScheduleTick();

  boost::asio::io_context& io_;
  DhtSwarmOptions options_;
  boost::asio::steady_timer timer_;
  std::vector<std::unique_ptr<Host>> nodes_;
  bool stopped_ = false;
};

// "a.b.c.d:port" (IPv4 literal) to an address; nullopt when it is not one.
std::optional<SockAddr> ParseV4Endpoint(const std::string& text);

}  // namespace libcommunicator
