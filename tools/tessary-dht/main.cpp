// tessary-dht [--bind ADDR] [--port N] [--count K] [--router HOST:PORT]... [--data-dir DIR]
// Runs K DHT nodes on consecutive ports; with its defaults it is the local bootstrap
// router that the default deployment names. Without --router the first node is the
// others' router. SIGUSR1 dumps the tables; SIGINT and SIGTERM shut down cleanly.
#include <utility>

#include <boost/asio.hpp>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "dht/sock_addr_asio.h"
#include "platform/deployment.h"
#include "platform/log.h"
#include "tools/tessary-dht/dht_swarm.h"
#include "tools/tessary-dht/item_commands.h"

using namespace libcommunicator;

namespace {

// Prints the usage line to stderr and returns 2, the exit code for every command-line error.
int Usage() {
  std::fprintf(stderr,
               "usage: tessary-dht [--bind ADDR] [--port N] [--count K] [--router HOST:PORT]... [--data-dir DIR]\n");
  return 2;
}

// Tries a dotted IPv4 literal first. Otherwise it splits HOST:PORT and resolves the host to IPv4.
// Any parse or resolver exception is printed and gives nullopt, which main turns into a usage
// failure.
std::optional<SockAddr> ResolveRouter(boost::asio::io_context& io, const std::string& text) {
  if (auto literal = ParseV4Endpoint(text)) return literal;
  try {
    const auto [host, port] = tsy::parse_host_port(text);
    boost::asio::ip::udp::resolver resolver(io);
    // Returns the first IPv4 endpoint. If the resolver yields none, the loop falls through to
    // nullopt.
    for (const auto& r : resolver.resolve(boost::asio::ip::udp::v4(), host, std::to_string(port)))
      return ToSockAddr(r.endpoint());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tessary-dht: cannot resolve router \"%s\": %s\n", text.c_str(), e.what());
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  if (IsItemCommand(argc, argv)) return RunItemCommand(argc, argv);
  DhtSwarmOptions options;
  const auto& routers = tsy::current_deployment().routers;
  // Takes the default port from the first deployment router, so a run with no flags binds where
  // that router is expected. --port overrides it.
  if (!routers.empty()) options.port = routers.front().second;
  boost::asio::io_context io;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Every option takes a value, so a flag in last position is a usage error.
    if (i + 1 >= argc) return Usage();
    const std::string value = argv[++i];
    try {
      if (arg == "--bind") {
        options.bind = value;
      } else if (arg == "--port") {
        // std::stoi throws on text that does not start with a number. The catch below maps that to
        // usage.
        const int port = std::stoi(value);
        if (port < 0 || port > 65535) return Usage();
        options.port = uint16_t(port);
      } else if (arg == "--count") {
        options.count = std::stoi(value);
        if (options.count < 1 || options.count > 10000) return Usage();
      } else if (arg == "--router") {
        auto router = ResolveRouter(io, value);
        if (!router) return Usage();
        options.routers.push_back(*router);
      } else if (arg == "--data-dir") {
        options.data_dir = value;
      } else {
        return Usage();
      }
    } catch (const std::exception&) {
      return Usage();
    }
  }
  // With a nonzero base port the nodes take port through port+count-1, so the last one must fit.
  // For example, 65530 with --count 10 would need 65539 and is rejected.
  if (options.port != 0 && int(options.port) + options.count - 1 > 65535) return Usage();

  DhtSwarm swarm(io, options);
  try {
    // Start reports failure by throwing. Exit code 1 keeps this apart from usage errors, which
    // return 2.
    swarm.Start();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tessary-dht: %s\n", e.what());
    return 1;
  }
  tsy::log("tessary-dht: %d node(s) from %s", options.count, swarm.Address(0).ToString().c_str());

  boost::asio::signal_set stop_signals(io, SIGINT, SIGTERM);
  // A set error code means the wait was cancelled. Otherwise it stops the swarm first and then the
  // io_context, so io.run() returns and main exits 0.
  stop_signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    tsy::log("tessary-dht: shutting down");
    swarm.Stop();
    io.stop();
  });
  boost::asio::signal_set dump_signal(io, SIGUSR1);
  // signal_set waits are one-shot, so each handled SIGUSR1 calls wait_dump again to re-arm.
  // Capturing by reference is sound because wait_dump lives until io.run() returns.
  std::function<void()> wait_dump = [&] {
    dump_signal.async_wait([&](const boost::system::error_code& ec, int) {
      if (ec) return;
      swarm.DumpTables();
      wait_dump();
    });
  };
  wait_dump();
  // Blocks until the SIGINT/SIGTERM handler calls io.stop().
  io.run();
  return 0;
}
