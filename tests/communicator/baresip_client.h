// Debian's baresip as a test's standard SIP client: its own configuration folder, the
// account <sip:USER@127.0.0.1> through a tessary-node as outbound proxy, one contact (a
// URI as a person writes it) followed for presence. It is driven through its ctrl_tcp
// module (netstring JSON commands on a loopback TCP port); the events it reports there
// (CALL_INCOMING, CALL_ESTABLISHED, CALL_CLOSED, ...) are kept for the test to wait for.
// baresip listens on its SIP port and the port after it.
//
// With `audio`, calls play a WAV file as the microphone (the aufile module: its rate is
// the source rate, and the call ends when the file does) and the sndfile module writes
// what the call sent and received into the dump folder, as dump-<time>-enc.wav and
// dump-<time>-dec.wav at the codec's rate. Media stays on 127.0.0.1, on the given RTP
// ports.
#pragma once

#include "node_processes.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace node_processes {

constexpr const char* baresip_path = "/usr/bin/baresip";

struct baresip_audio {
  fs::path source_wav;   // 16-bit mono
  int source_rate = 16000;
  fs::path dump_folder;  // what calls sent and received
  std::vector<std::string> codecs = {"g711"};  // codec modules, in the order baresip offers them
  uint16_t rtp_first = 0, rtp_last = 0;        // RTP port range; 0: baresip's own
};

class baresip {
 public:
  baresip(const fs::path& root, const std::string& user, uint16_t sip_port, uint16_t control_port)
      : folder_(root / ("baresip-" + user)),
        user_(user),
        sip_port_(sip_port),
        control_port_(control_port),
        program_(baresip_path, root / ("baresip-" + user + ".log")) {
    fs::create_directories(folder_);
  }
  ~baresip() { stop(); }

  void set_audio(baresip_audio audio) { audio_ = std::move(audio); }

  // A restart listens on other ports: the last instance's may still be held.
  void start(uint16_t gateway_port, const std::string& contact_uri) {
    const int shift = 10 * static_cast<int>(starts_);
    control_ = static_cast<uint16_t>(control_port_ + shift);
    std::ofstream config(folder_ / "config");
    config << "poll_method epoll\n"
           << "sip_listen 127.0.0.1:" << sip_port_ + shift << "\n"
           << "module_path /usr/lib/baresip/modules\n";
    if (audio_) {
      // Media on loopback only: without it baresip offers the address of its default
      // interface.
      config << "net_interface 127.0.0.1\nstatmode_default off\n";
      for (const std::string& codec : audio_->codecs) config << "module " << codec << ".so\n";
      config << "module aufile.so\nmodule sndfile.so\n"
             << "audio_source aufile," << audio_->source_wav.string() << "\n"
             << "ausrc_srate " << audio_->source_rate << "\n"
             << "snd_path " << audio_->dump_folder.string() << "\n";
      if (audio_->rtp_first) config << "rtp_ports " << audio_->rtp_first << "-" << audio_->rtp_last << "\n";
      fs::create_directories(audio_->dump_folder);
    }
    config << "module_tmp account.so\n"
           << "module_app contact.so\n"
           << "module_app menu.so\n"
           << "module_app presence.so\n"
           << "module_app ctrl_tcp.so\n"
           << "ctrl_tcp_listen 127.0.0.1:" << control_ << "\n";
    config.close();
    std::ofstream(folder_ / "accounts") << "<sip:" << user_ << "@127.0.0.1>;auth_pass=none;outbound=\"sip:127.0.0.1:"
                                        << gateway_port << "\";regint=60\n";
    std::ofstream(folder_ / "contacts") << "\"Peer\" <" << contact_uri << ">;presence=p2p\n";
    own_ports_.push_back(static_cast<uint16_t>(sip_port_ + shift));
    events_.clear();
    program_.start({"-s", "-f", folder_.string()});  // -s: SIP trace in the log
    ++starts_;
    ASSERT_TRUE(program_.wait_for("200 OK () [1 binding]", 20s, starts_)) << log();
    connect();
    ASSERT_TRUE(ok(command("uanext"))) << log();  // makes the account the current one for "message" and "dial"
  }
  // baresip unregisters and unsubscribes before it exits; it may wait for ever on a
  // gateway that is gone, so it is given a few seconds.
  void stop() {
    socket_.reset();
    program_.stop_within(SIGTERM, 5s);
  }

  // The reply of a ctrl_tcp command: {"response":true,"ok":...,"data":...}; events that
  // arrive meanwhile are kept.
  std::string command(const std::string& name, const std::string& params = "") {
    if (!socket_) return {};
    const std::string token = "t" + std::to_string(++sequence_);
    const std::string json = "{\"command\":\"" + name + "\",\"params\":\"" + params + "\",\"token\":\"" + token + "\"}";
    const std::string netstring = std::to_string(json.size()) + ":" + json + ",";
    boost::system::error_code error;
    boost::asio::write(*socket_, boost::asio::buffer(netstring), error);
    while (!error) {
      const std::string reply = next_netstring(error);
      if (reply.find("\"response\":true") != std::string::npos && reply.find("\"" + token + "\"") != std::string::npos)
        return reply;
    }
    return {};
  }
  static bool ok(const std::string& reply) { return reply.find("\"ok\":true") != std::string::npos; }

  // The first event not yet taken of `type` ("CALL_ESTABLISHED", ...); none after `timeout`.
  std::optional<std::string> wait_event(const std::string& type, std::chrono::milliseconds timeout) {
    const std::string wanted = "\"type\":\"" + type + "\"";
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto at = std::find_if(events_.begin(), events_.end(),
                                   [&](const std::string& e) { return e.find(wanted) != std::string::npos; });
      if (at != events_.end()) {
        std::string found = *at;
        events_.erase(at);
        return found;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (!socket_ || left.count() <= 0) return std::nullopt;
      pollfd readable{socket_->native_handle(), POLLIN, 0};
      if (::poll(&readable, 1, static_cast<int>(std::min<long>(left.count(), 100))) <= 0) continue;
      boost::system::error_code error;
      next_netstring(error);
      if (error) return std::nullopt;
    }
  }

  // Polls the contact list until the followed contact shows `state` ("Online", "Offline").
  bool wait_for_contact(const std::string& state, std::chrono::seconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (command("contacts").find(state) != std::string::npos) return true;
      std::this_thread::sleep_for(250ms);
    }
    return false;
  }
  bool send_message(const std::string& text) { return ok(command("message", text)); }
  // The start of a request that reaches this baresip at its registered Contact: its
  // account's user, a suffix of its own and its current port.
  std::string request_line(const std::string& method) const { return method + " sip:" + user_ + "-"; }
  // Waits until baresip has received (its trace) `times` SIP messages whose text starts
  // with `start` and holds `part`.
  bool wait_received(const std::string& start, const std::string& part, std::chrono::seconds timeout,
                     size_t times = 1) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (received(start, part) >= times) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  std::string log() const { return program_.log(); }

 private:
  void connect() {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      socket_ = std::make_unique<boost::asio::ip::tcp::socket>(io_);
      boost::system::error_code error;
      socket_->connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), control_), error);
      if (!error) return;
      std::this_thread::sleep_for(100ms);
    }
    socket_.reset();
    FAIL() << "baresip's ctrl_tcp did not answer";
  }
  // The trace writes each message as "UDP FROM -> TO", a line break and the message.
  size_t received(const std::string& start, const std::string& part) const {
    const std::string text = log();
    size_t n = 0;
    for (size_t at = text.find("\nUDP "); at != std::string::npos; at = text.find("\nUDP ", at + 1)) {
      const size_t line_end = text.find('\n', at + 1);
      if (line_end == std::string::npos) break;
      const std::string line = text.substr(at + 1, line_end - at - 1);
      const bool inbound = std::any_of(own_ports_.begin(), own_ports_.end(), [&](uint16_t port) {
        return line.size() > 0 && line.ends_with("-> 127.0.0.1:" + std::to_string(port));
      });
      if (!inbound) continue;
      const size_t next = text.find("\nUDP ", line_end);
      const std::string message = text.substr(line_end + 1, next == std::string::npos ? std::string::npos : next - line_end - 1);
      n += message.rfind(start, 0) == 0 && message.find(part) != std::string::npos;
    }
    return n;
  }
  // "LENGTH:DATA," read from the control connection; an event is kept.
  std::string next_netstring(boost::system::error_code& error) {
    std::string length;
    char c = 0;
    while (boost::asio::read(*socket_, boost::asio::buffer(&c, 1), error) == 1 && c != ':') length += c;
    if (error || length.empty() || !std::all_of(length.begin(), length.end(), ::isdigit)) {
      if (!error) error = boost::asio::error::invalid_argument;
      return {};
    }
    std::string data(std::stoul(length) + 1, '\0');
    boost::asio::read(*socket_, boost::asio::buffer(data), error);
    data.pop_back();
    if (data.find("\"event\":true") != std::string::npos) events_.push_back(data);
    return data;
  }

  fs::path folder_;
  std::string user_;
  uint16_t sip_port_, control_port_, control_ = 0;
  program program_;
  size_t starts_ = 0;
  std::vector<uint16_t> own_ports_;
  int sequence_ = 0;
  std::optional<baresip_audio> audio_;
  std::deque<std::string> events_;
  boost::asio::io_context io_;
  std::unique_ptr<boost::asio::ip::tcp::socket> socket_;
};

}  // namespace node_processes
