// tessary-relay [--bind ADDR] [--port N] [--max-clients N] [--idle-seconds S]
// The relay server: answers pings with the client's address and token and carries
// "forward" messages between its clients. Logs to standard output; SIGINT and SIGTERM
// stop it.
#include "tools/tessary-relay/relay_server.h"

#include "platform/crypto_init.h"
#include "platform/log.h"

#include <boost/asio.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace {

using boost::asio::ip::udp;
using namespace std::chrono_literals;

constexpr const char* usage =
    "usage: tessary-relay [--bind ADDR] [--port N] [--max-clients N] [--idle-seconds S]\n"
    "  --bind ADDR         address to listen on (default 127.0.0.1)\n"
    "  --port N            UDP port (default 12000)\n"
    "  --max-clients N     clients kept at once (default 100000)\n"
    "  --idle-seconds S    a client silent this long is forgotten (default 900)\n"
    "Clients ping every few minutes; keep --idle-seconds above their ping period.\n";

struct options {
  std::string bind = "127.0.0.1";
  uint16_t port = 12000;
  tessary_relay::relay_options relay;
};

// Parses the whole text as an unsigned decimal within [low, high]. When stoull throws (no digits
// or out of range), used is reset to 0 so the check below rejects it. Trailing text fails too:
// "12x" stops at 2 of 3 characters. "-1" wraps to a huge value and fails the high bound.
uint64_t number(const std::string& text, const std::string& option, uint64_t low, uint64_t high) {
  size_t used = 0;
  unsigned long long value = 0;
  try {
    value = std::stoull(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used != text.size() || text.empty() || value < low || value > high)
    throw std::invalid_argument("bad value for " + option + ": " + text);
  return value;
}

// Every option takes exactly one value, consumed with ++i. A repeated option overrides the earlier
// one. --help exits with status 0 wherever it appears, but only if no earlier argument has already
// thrown.
options parse(int argc, char** argv) {
  options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(usage, stdout);
      std::exit(0);
    }
    if (arg != "--bind" && arg != "--port" && arg != "--max-clients" && arg != "--idle-seconds")
      throw std::invalid_argument("unknown option " + arg);
    if (i + 1 >= argc) throw std::invalid_argument("missing value for " + arg);
    const std::string value = argv[++i];
    if (arg == "--bind") o.bind = value;
    // The 1..65535 range check comes before the cast, so the cast never truncates.
    if (arg == "--port") o.port = static_cast<uint16_t>(number(value, arg, 1, 65535));
    if (arg == "--max-clients") o.relay.max_clients = number(value, arg, 1, 10'000'000);
    if (arg == "--idle-seconds") o.relay.idle_seconds = number(value, arg, 1, 86400);
  }
  return o;
}

// Steady-clock seconds since an unspecified epoch. relay_server only compares differences against
// last_seen, so a wall-clock change does not expire clients.
uint64_t now_seconds() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// Owns the bound UDP socket, the 60-second sweep timer and the relay tables. main runs the
// io_context on one thread, so the receive and sweep handlers never run concurrently and relay_
// needs no lock.
class server {
 public:
  server(boost::asio::io_context& io, const udp::endpoint& at, tessary_relay::relay_options o)
      : socket_(io, at), sweep_(io), relay_(o) {}

  void start() {
    receive();
    arm_sweep();
  }
  void stop() {
    boost::system::error_code ignored;
    socket_.close(ignored);
    sweep_.cancel();
  }
  const tessary_relay::relay_server& relay() const { return relay_; }

 private:
  // Only one receive is outstanding at a time. buffer_ and from_ are reused, so the reply is sent
  // synchronously before the next receive is armed.
  void receive() {
    socket_.async_receive_from(
        boost::asio::buffer(buffer_), from_, [this](const boost::system::error_code& error, size_t length) {
          // stop() closes the socket, which aborts the pending receive. Returning here ends the
          // loop. Any other error skips the datagram and re-arms.
          if (error == boost::asio::error::operation_aborted || error == boost::asio::error::bad_descriptor) return;
          if (!error) {
            try {
              if (auto out = relay_.handle(buffer_.data(), length, from_, now_seconds())) {
                boost::system::error_code ignored;
                // A send error is ignored; the peer sees the same outcome as a lost datagram.
                socket_.send_to(boost::asio::buffer(out->datagram), out->to, 0, ignored);
              }
            } catch (const std::exception& e) {
              // An exception while handling a datagram drops only that datagram, and receiving
              // continues.
              tsy::log("datagram from %s:%d dropped: %s", from_.address().to_string().c_str(), from_.port(), e.what());
            }
          }
          receive();
        });
  }
  void arm_sweep() {
    // Expires idle clients once a minute. The cancel in stop() delivers an error, which ends the
    // re-arming.
    sweep_.expires_after(60s);
    sweep_.async_wait([this](const boost::system::error_code& error) {
      if (error) return;
      relay_.expire(now_seconds());
      arm_sweep();
    });
  }

  udp::socket socket_;
  boost::asio::steady_timer sweep_;
  tessary_relay::relay_server relay_;
  std::array<uint8_t, 2048> buffer_{};
  udp::endpoint from_;
};

}  // namespace

// Exit status is 2 for bad arguments or a bad address, 1 when the socket cannot be bound, and 0
// after a stop signal.
int main(int argc, char** argv) {
  options o;
  udp::endpoint at;
  try {
    o = parse(argc, argv);
    at = udp::endpoint(boost::asio::ip::make_address(o.bind), o.port);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tessary-relay: %s\n", e.what());
    return 2;
  }
  tsy::init_crypto();
  boost::asio::io_context io;
  std::unique_ptr<server> relay;
  try {
    // The socket constructor opens and binds the socket and throws on failure, for example when
    // the port is in use.
    relay = std::make_unique<server>(io, at, o.relay);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tessary-relay: cannot listen on %s:%d: %s\n", o.bind.c_str(), o.port, e.what());
    return 1;
  }
  relay->start();
  tsy::log("tessary-relay: listening on %s:%d", o.bind.c_str(), o.port);
  boost::asio::signal_set stop_signals(io, SIGINT, SIGTERM);
  // On SIGINT or SIGTERM, logs the counters, closes the socket and timer, and stops io so run()
  // returns.
  stop_signals.async_wait([&](const boost::system::error_code& error, int) {
    if (error) return;
    const auto& c = relay->relay().counters();
    tsy::log("tessary-relay: shutting down (%llu pings, %llu forwarded, %llu dropped)",
             static_cast<unsigned long long>(c.pings), static_cast<unsigned long long>(c.forwarded),
             static_cast<unsigned long long>(c.dropped));
    relay->stop();
    io.stop();
  });
  io.run();
  return 0;
}
