// Two connection managers on real loopback UDP sockets sharing a fake clock, a socket
// that records every datagram a manager sends, and a log capture.
#pragma once

#include "platform/log.h"
#include "transport/connection_manager.h"
#include "transport/halite.h"

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace libcommunicator::testing {

using boost::asio::ip::udp;

// One listener call as recorded: error value and category name, data copied or marked null, id,
// peer key and endpoint.
struct event {
  int error = 0;
  std::string category;
  std::string data;
  bool null_data = false;
  uint32_t id = 0;
  public_key_t peer{};
  chat_endpoint endpoint;
};

// Sends through a real socket and keeps a copy of every datagram.
class recording_socket final : public socket_wrapper {
 public:
  explicit recording_socket(udp::socket& socket) : inner_(socket) {}
  // Keeps the bytes and destination of each datagram, then sends it through the real socket.
  size_t send_to(const udp_endpoint& to, const void* data, size_t length, boost::system::error_code& error) override {
    sent.emplace_back(static_cast<const char*>(data), length);
    destinations.push_back(to);
    return inner_.send_to(to, data, length, error);
  }
  uint16_t local_port() const override { return inner_.local_port(); }
  std::vector<std::string> sent;
  std::vector<udp_endpoint> destinations;

  size_t count_of(char type) const {
    size_t n = 0;
    // Counts datagrams whose byte 5 equals the type; datagrams of five bytes or fewer are skipped.
    for (const auto& p : sent) n += p.size() > 5 && p[5] == type;
    return n;
  }

 private:
  udp_socket_sender inner_;
};

struct peer {
  // Members are built in declaration order: the socket binds an ephemeral port, the recorder wraps
  // it, and the manager sends through the recorder with fresh keys and the shared clock.
  peer(boost::asio::io_context& io, const monotonic_clock& clock, const char* address = "127.0.0.1")
      : socket(io, udp::endpoint(boost::asio::ip::make_address(address), 0)),
        recorder(socket),
        keys(generate_key_pair()),
        manager(std::make_unique<connection_manager>(recorder, keys.public_key, keys.secret_key, clock)) {
    // Non-blocking, so drain ends on the first empty read.
    socket.non_blocking(true);
    manager->add_listener([this](const boost::system::error_code& e, const char* data, int length, unsigned id,
                                 const public_key_t& key, const chat_endpoint& ep) {
      // A null data pointer is kept apart from empty data; data_events leaves out the null ones.
      events.push_back({e.value(), e.category().name(), data ? std::string(data, length) : std::string(), data == nullptr,
                        id, key, ep});
    });
  }
  udp_endpoint address() const { return socket.local_endpoint(); }
  // An endpoint holding only this peer's address in slot 0, marked by flags 1.
  chat_endpoint reach() const {
    chat_endpoint e;
    e.slots[0] = address();
    e.flags = 1;
    return e;
  }
  // Hands every waiting datagram to the manager; returns how many there were.
  int drain() {
    int count = 0;
    char buffer[4096];
    for (;;) {
      udp::endpoint from;
      boost::system::error_code error;
      const size_t n = socket.receive_from(boost::asio::buffer(buffer), from, 0, error);
      if (error) return count;
      ++count;
      // Each datagram is handed over as coming directly from the address it arrived from.
      manager->incoming(buffer, n, direct_source_endpoint(from));
    }
  }
  std::vector<event> data_events() const {
    std::vector<event> out;
    for (const auto& e : events)
      if (!e.null_data) out.push_back(e);
    return out;
  }

  udp::socket socket;
  recording_socket recorder;
  key_pair keys;
  std::unique_ptr<connection_manager> manager;
  std::vector<event> events;
};

class ManagerPair : public ::testing::Test {
 protected:
  ManagerPair() {
    // Collects log lines into log; the destructor resets the sink, so later lines no longer reach
    // this fixture.
    tsy::set_log_sink([this](std::string_view line) { log.emplace_back(line); });
  }
  ~ManagerPair() override { tsy::set_log_sink({}); }

  void pump() {
    // Repeats until neither peer has anything left to read.
    while (a.drain() + b.drain() > 0) {
    }
  }
  bool logged(const std::string& text) const {
    for (const auto& line : log)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  // A connects to B and both sides see the handshake through; returns A's id.
  uint32_t establish() {
    const uint32_t id = a.manager->connect(b.reach(), b.keys.public_key);
    EXPECT_NE(id, 0u);
    pump();
    EXPECT_EQ(a.manager->established_count(), 1u);
    EXPECT_EQ(b.manager->established_count(), 1u);
    return id;
  }
  static const char* bytes(const std::string& s) { return s.data(); }

  // Fake time starts at 50 seconds; clock reads now, so tests move time by changing it.
  uint64_t now = 50 * ticks_per_second;
  monotonic_clock clock = [this] { return now; };
  std::vector<std::string> log;
  boost::asio::io_context io;
  // Declared after io and clock, which each peer needs at construction.
  peer a{io, clock};
  peer b{io, clock};
};

}  // namespace libcommunicator::testing
