// The client of a TURN server (RFC 5766 over UDP). It keeps one allocation: Allocate
// once the server's name is resolved, Refresh at half the granted lifetime, and the
// long-term credential exchange when the server asks for it and credentials are given.
// Peers reach us at the relayed address (published as our "relay" slot); their packets
// come back as Data indications, which are unwrapped here. Our answers to such a peer go
// out as Send indications through the server, and every peer we send to gets a
// permission so that its packets pass the allocation.
// Single-threaded: the communicator's event loop.
#pragma once

#include "platform/socket_wrapper.h"
#include "platform/sources.h"
#include "transport/chat_endpoint.h"
#include "transport/stun_message.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace libcommunicator {

struct turn_credentials {
  std::string user;
  std::string password;
  bool given() const { return !user.empty(); }
};

class turn_client {
 public:
  static constexpr uint32_t allocate_lifetime = 300;
  static constexpr uint32_t refresh_lifetime = 600;
  static constexpr uint64_t permission_renewal = 240 * ticks_per_second;  // permissions last 300 s
  static constexpr size_t max_peers = 256;

  turn_client(socket_wrapper& socket, udp_endpoint server, turn_credentials credentials = {},
              monotonic_clock clock = steady_ticks);

  void allocate();
  void refresh();
  // The timer's work: refresh a live allocation, or ask again for one that was not granted.
  void on_timer();
  // When on_timer should run next.
  std::chrono::seconds next_timer() const;

  // One external datagram after the relay client. True when it came from the server and
  // was ours: a Data indication leaves its packet at the start of `buffer` and the peer
  // in slot 2 of `endpoint`; an answer to our requests leaves `length` 0.
  bool incoming(const udp_endpoint& source, uint8_t* buffer, size_t& length, chat_endpoint& endpoint);

  // Whether `peer` reached us through the allocation (its answers go back that way).
  bool routes(const udp_endpoint& peer) const;
  // Sends a packet to a peer in a Send indication.
  void send_to_peer(const udp_endpoint& peer, const uint8_t* packet, size_t length);
  // Installs or renews the permission for a peer's address.
  void permit(const boost::asio::ip::address& peer);

  const udp_endpoint& server_endpoint() const { return server_; }
  const std::optional<udp_endpoint>& relayed_endpoint() const { return relayed_; }
  uint32_t lifetime() const { return lifetime_; }
  int refreshes_granted() const { return refreshes_granted_; }

 private:
  enum class request_kind { allocate, refresh, permission };
  struct request {
    request_kind kind;
    boost::asio::ip::address peer;  // permission only
  };

  stun::transaction_id new_transaction(request_kind kind, boost::asio::ip::address peer = {});
  void send_request(stun::builder& message);
  void send(const std::vector<uint8_t>& datagram);
  void handle_answer(const stun::message& answer, const request& asked);
  bool take_challenge(const stun::message& answer);

  socket_wrapper& socket_;
  udp_endpoint server_;
  turn_credentials credentials_;
  monotonic_clock clock_;
  std::string realm_, nonce_;
  std::optional<udp_endpoint> relayed_;
  uint32_t lifetime_ = 0;
  int unanswered_allocations_ = 0;
  int refreshes_granted_ = 0;
  std::map<stun::transaction_id, request> outstanding_;
  std::map<boost::asio::ip::address, uint64_t> permissions_;  // peer address -> last request
  std::map<udp_endpoint, uint64_t> peers_;                    // peers seen through the allocation
};

// The connection table's socket: a packet for a peer that reached us through the TURN
// allocation goes back through it; every other destination is sent directly and given a
// permission on the allocation, so that the peer's packets can reach us there.
class turn_routing_socket final : public socket_wrapper {
 public:
  turn_routing_socket(socket_wrapper& direct, std::function<turn_client*()> turn)
      : direct_(direct), turn_(std::move(turn)) {}

  size_t send_to(const udp_endpoint& destination, const void* data, size_t length,
                 boost::system::error_code& error) override;
  uint16_t local_port() const override { return direct_.local_port(); }

 private:
  socket_wrapper& direct_;
  std::function<turn_client*()> turn_;
};

}  // namespace libcommunicator
