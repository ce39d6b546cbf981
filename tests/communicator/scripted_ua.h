// A scripted SIP user agent on a real loopback UDP socket, and a communicator running on
// its own thread with its own data folder and ports.
#pragma once

#include "communicator/communicator.h"
#include "communicator/communicator_host.h"
#include "sip/sip_packet.h"
#include "storage/settings_file.h"

#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <random>
#include <string>
#include <thread>

namespace scripted {

using boost::asio::ip::udp;
using namespace std::chrono_literals;

// Binds port 0 on all addresses, reads the kernel's choice and releases it when the socket closes
// at return; the caller binds that port afterwards.
inline uint16_t free_udp_port() {
  boost::asio::io_context io;
  udp::socket s(io, udp::endpoint(boost::asio::ip::address_v4::any(), 0));
  return s.local_endpoint().port();
}

// Waits up to `milliseconds` for a datagram on the socket.
inline bool readable(udp::socket& socket, int milliseconds) {
  // True only when poll reports the one descriptor ready; a timeout or a poll error gives false.
  pollfd p{socket.native_handle(), POLLIN, 0};
  return ::poll(&p, 1, milliseconds) == 1;
}

// Its socket is on a kernel-chosen loopback port, and it sends only to the communicator at
// loopback:communicator_port.
class user_agent {
 public:
  // io_ is declared before socket_, so it exists when socket_ is built from it.
  explicit user_agent(uint16_t communicator_port)
      : socket_(io_, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0)),
        communicator_(boost::asio::ip::address_v4::loopback(), communicator_port) {
  }
  uint16_t port() const { return socket_.local_endpoint().port(); }

  // Blocking send; with no error_code argument, Boost reports a failure by throwing.
  void send(const std::string& text) { socket_.send_to(boost::asio::buffer(text), communicator_); }

  // The next datagram whose text starts with `start`, skipping others; empty on timeout.
  std::string wait_for(const std::string& start, std::chrono::milliseconds timeout = 5s) {
    // Each pass waits at most 100 ms, so the deadline is checked at least that often.
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (!readable(socket_, 100)) continue;
      char buffer[4000];
      udp::endpoint from;
      boost::system::error_code error;
      const size_t n = socket_.receive_from(boost::asio::buffer(buffer), from, 0, error);
      if (error) continue;
      std::string text(buffer, n);
      // Every datagram read, matched or skipped, is kept in received.
      received.push_back(text);
      // An empty start matches any datagram, since every string begins with "".
      if (text.rfind(start, 0) == 0) return text;
    }
    return {};
  }

  // Every datagram wait_for has read, in order of arrival.
  std::vector<std::string> received;

 private:
  boost::asio::io_context io_;
  udp::socket socket_;
  udp::endpoint communicator_;
};

struct node {
  libcommunicator::communicator comm;
  std::filesystem::path folder;
  // Built after comm, which it takes by reference.
  libcommunicator::communicator_host host{comm};

  explicit node(const std::filesystem::path& data) : folder(data) {
    comm.set_data_dir(folder);
    comm.set_sip_port(free_udp_port());
    // The generator lives only for this statement; the DHT port is drawn from 20000-59000 and not
    // checked for use.
    comm.set_dht_port(static_cast<uint16_t>(std::uniform_int_distribution<int>(20000, 59000)(
        *std::make_unique<std::mt19937>(std::random_device{}()))));
  }
  // A failed ASSERT here leaves only start, not the calling test.
  void start() { ASSERT_TRUE(host.start(5s)); }
  libcommunicator::key_pair keys(const std::string& name) {
    libcommunicator::settings_file settings(folder, 0);
    // The name must have keys stored; the result of find_keys is dereferenced unchecked.
    return *settings.find_keys(name);
  }
  std::string installation_id() {
    libcommunicator::settings_file settings(folder, 0);
    return settings.get_str(libcommunicator::settings_file::str_installation_id);
  }
};

// The user agent's 200 to a request it received.
inline std::string answer_to(const std::string& request_text) {
  libcommunicator::sip::packet request(request_text, true);
  std::string out = "SIP/2.0 200 OK\r\n";
  for (const char* name : {"via", "from", "to", "call-id", "cseq"}) {
    out += std::string(name) + ": " + request.header(name);
    if (std::string(name) == "to") out += ";tag=answer";
    out += "\r\n";
  }
  return out + "Content-Length: 0\r\n\r\n";
}

inline std::string register_request(const std::string& user, uint16_t ua_port) {
  const std::string contact = "<sip:" + user + "@127.0.0.1:" + std::to_string(ua_port) + ">";
  return "REGISTER sip:127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(ua_port) +
         ";branch=z9hG4bKr\r\nFrom: " + contact + ";tag=1\r\nTo: " + contact +
         "\r\nCall-ID: reg-" + user + "\r\nCSeq: 1 REGISTER\r\nContact: " + contact +
         "\r\nExpires: 300\r\nContent-Length: 0\r\n\r\n";
}

inline std::string subscribe_request(const std::string& target, const std::string& user, uint16_t ua_port) {
  // The From has no port, so only the Via tells the communicator where the user agent listens;
  // Call-ID is sub-<user>.
  return "SUBSCRIBE sip:" + target + "@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(ua_port) +
         ";branch=z9hG4bKs\r\nFrom: <sip:" + user + "@127.0.0.1>;tag=9\r\nTo: <sip:" + target +
         "@127.0.0.1>\r\nCall-ID: sub-" + user + "\r\nCSeq: 1 SUBSCRIBE\r\nEvent: presence\r\nExpires: 600\r\n"
         "Content-Length: 0\r\n\r\n";
}

inline std::string message_request(const std::string& target, const std::string& user, uint16_t ua_port,
                                   const std::string& call_id, const std::string& body) {
  // The branch ends in the call id, so each message gets its own; Content-Length is the body's
  // size, 2 for "hi".
  return "MESSAGE sip:" + target + "@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(ua_port) +
         ";branch=z9hG4bK" + call_id + "\r\nFrom: <sip:" + user + "@127.0.0.1>;tag=5\r\nTo: <sip:" + target +
         "@127.0.0.1>\r\nCall-ID: " + call_id + "\r\nCSeq: 2 MESSAGE\r\nContact: <sip:" + user + "@127.0.0.1:" +
         std::to_string(ua_port) + ">\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

}  // namespace scripted
