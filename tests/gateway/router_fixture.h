// A message_router on a fake clock, with a recording SIP socket, an in-memory identity
// store and a recording connection table, for tests of protocol timing and exact texts.
#pragma once

#include "gateway/key_text.h"
#include "gateway/message_router.h"
#include "transport/connection_manager.h"

#include <map>
#include <string>
#include <vector>

namespace fixture {

using namespace libcommunicator;

// Stands in for the SIP socket: each datagram is kept with its destination, and the reported local
// port is 7013, which the router writes into its Via headers.
struct recording_socket final : socket_wrapper {
  struct datagram {
    udp_endpoint to;
    std::string text;
  };
  std::vector<datagram> sent;
  uint16_t port = 7013;
  // Always reports the full length as sent and never sets the error code.
  size_t send_to(const udp_endpoint& to, const void* data, size_t length, boost::system::error_code&) override {
    sent.push_back({to, std::string(static_cast<const char*>(data), length)});
    return length;
  }
  uint16_t local_port() const override { return port; }
};

struct memory_identities final : identity_store {
  std::map<std::string, key_pair> keys;
  std::string installation = "0123456789abcdef0123456789abcdef0123";
  // The first request for a name generates a key pair; later requests return the same one, so
  // tests can read identities.keys["alice"] after registering.
  std::optional<key_pair> get_or_create_keys(const std::string& name) override {
    auto at = keys.find(name);
    if (at == keys.end()) at = keys.emplace(name, generate_key_pair()).first;
    return at->second;
  }
  // Unlike get_or_create_keys, this never adds a name, so tests use it to check that registering
  // created keys.
  std::optional<key_pair> find_keys(const std::string& name) override {
    auto at = keys.find(name);
    if (at == keys.end()) return std::nullopt;
    return at->second;
  }
  std::string installation_id() override { return installation; }
  void replace(identity_keys fresh) override { keys = std::move(fresh); }
};

// Stands in for the connection table: connect hands out ids 1, 2, 3 and so on, send records bytes
// unless accept is false, and close only records the id.
struct recording_connections final : connection_manager_interface {
  struct sent_data {
    uint32_t id;
    std::string text;
  };
  public_key_t own{};
  uint32_t next_id = 1;
  bool accept = true;
  std::vector<sent_data> sent;
  std::vector<uint32_t> connected, closed;
  std::map<uint32_t, chat_endpoint> endpoints;
  std::map<uint32_t, std::vector<std::string>> queued;

  const public_key_t& long_term_public_key() const override { return own; }
  bool send(uint32_t id, const char* bytes, int length, const public_key_t&) override {
    if (!accept) return false;
    sent.push_back({id, std::string(bytes, static_cast<size_t>(length))});
    return true;
  }
  uint32_t connect(const chat_endpoint& endpoint, const public_key_t&) override {
    const uint32_t id = next_id++;
    endpoints[id] = endpoint;
    connected.push_back(id);
    return id;
  }
  void close(uint32_t id) override { closed.push_back(id); }
  // Unknown ids give a default chat_endpoint.
  chat_endpoint endpoint_of(uint32_t id) const override {
    auto at = endpoints.find(id);
    return at == endpoints.end() ? chat_endpoint{} : at->second;
  }
};

constexpr uint64_t second = ticks_per_second;

struct router_fixture {
  // The clock starts at 1000 seconds rather than zero; tests move time only by adding to now,
  // which the router reads through the lambda below.
  uint64_t now = 1000 * second;
  recording_socket sip;
  memory_identities identities;
  recording_connections connections;
  // The random source counts up from 1000, so every generated tag and branch is the same on each
  // run.
  message_router router{sip, identities, [this] { return now; }, text_random(random_from_numbers([n = 1000u]() mutable { return n++; }))};
  udp_endpoint ua{boost::asio::ip::make_address("127.0.0.1"), 5060};

  router_fixture() {
    // Tells the router which texts still wait on a connection: whatever a test put in
    // connections.queued for that id, otherwise nullopt.
    router.set_connection_table(&connections, [this](uint32_t id) -> std::optional<std::vector<std::string>> {
      auto at = connections.queued.find(id);
      if (at == connections.queued.end()) return std::nullopt;
      return at->second;
    });
    router.subscriptions().sip_port = sip.port;
  }

  void from_ua(const std::string& text) {
    router.incoming_sip_packet(reinterpret_cast<const uint8_t*>(text.data()), text.size(), ua);
  }
  std::vector<std::string> take_sip() {
    // Returns and clears the captured datagrams, so each check sees only what the latest steps
    // produced.
    std::vector<std::string> out;
    for (auto& d : sip.sent) out.push_back(d.text);
    sip.sent.clear();
    return out;
  }
  // Registers alice and subscribes her to a contact; returns the contact's key.
  public_key_t register_and_subscribe(const std::string& expires = "500",
                                      const public_key_t& contact = generate_key_pair().public_key) {
    // Registration always asks for 500 seconds; the expires argument applies only to the
    // subscription. The default contact argument is evaluated per call, so each call gets a new
    // key.
    from_ua(register_request("alice", "500"));
    from_ua(subscribe_request(key_to_text(contact), "alice", expires));
    take_sip();
    return contact;
  }

  static std::string register_request(const std::string& user, const std::string& expires) {
    return "REGISTER sip:127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK1\r\n"
           "From: <sip:" + user + "@127.0.0.1>;tag=1\r\nTo: <sip:" + user + "@127.0.0.1>\r\n"
           "Call-ID: reg1\r\nCSeq: 1 REGISTER\r\nContact: <sip:" + user + "@127.0.0.1:5060>\r\n"
           "Expires: " + expires + "\r\nContent-Length: 0\r\n\r\n";
  }
  static std::string subscribe_request(const std::string& target, const std::string& from_user,
                                       const std::string& expires, const std::string& event = "presence") {
    // The Call-ID is "sub-" plus the target's first eight characters, so a repeated subscription
    // to the same target reuses the Call-ID and counts as a refresh.
    std::string text = "SUBSCRIBE sip:" + target + "@127.0.0.1 SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK2\r\n"
           "From: <sip:" + from_user + "@127.0.0.1>;tag=77\r\nTo: <sip:" + target + "@127.0.0.1>\r\n"
           "Call-ID: sub-" + target.substr(0, 8) + "\r\nCSeq: 1 SUBSCRIBE\r\nEvent: " + event + "\r\n";
    // An empty expires leaves out the Expires header, letting tests check the router's default.
    if (!expires.empty()) text += "Expires: " + expires + "\r\n";
    return text + "Content-Length: 0\r\n\r\n";
  }
  static std::string message_request(const std::string& target, const std::string& user_agent = "pjsip") {
    // The body "hello" is 5 bytes, matching its Content-Length.
    return "MESSAGE sip:" + target + "@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK3\r\n"
           "From: <sip:alice@127.0.0.1>;tag=5\r\nTo: <sip:" + target + "@127.0.0.1>\r\nCall-ID: msg1\r\n"
           "CSeq: 7 MESSAGE\r\nContact: <sip:alice@127.0.0.1:5060>\r\nUser-Agent: " + user_agent + "\r\n"
           "Content-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello";
  }
};

}  // namespace fixture
