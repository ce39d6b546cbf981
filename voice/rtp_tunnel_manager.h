// The voice tunnel: the user agent sends and receives a call's RTP on loopback only, and
// believes it talks to its peer directly. The tunnel rewrites the SDP of every call-setup
// message delivered to the user agent so that its audio goes to the tunnel's socket on
// 127.0.0.1, and carries those datagrams between the two devices as DATA over a secure
// connection of its own. One call at a time.
//
// Messages on the tunnel connection:
//   announcement     "tunnel " Call-ID "\n"    the called device opens the tunnel
//   acknowledgement  "tunnel ok\n"             the calling device accepted it
//   anything else    one RTP datagram, unchanged
//
// The called device holds the INVITE back until its tunnel connection is established
// (take_kept_invite), so its user agent rings only once the tunnel exists. Activity is
// RTP either way, the tunnel handshake and the call's own signalling; a call that rings
// (tunnel acknowledged, no final answer to the INVITE yet) does not time out. Any final
// answer (status 200 and above, errors and CANCEL's 487 included) ends the ringing. After
// idle_limit without activity, five unanswered announcements, a call-ending message or
// an error on its connection the tunnel closes; the tunnel of a refused call also gives
// way at once to the next call's INVITE.
//
// Only the calling device's own peer may open the tunnel (the announcement must arrive on
// a connection authenticated with the call's peer key), and only datagrams from the user
// agent's announced RTP endpoint are sent into it.
//
// Runs on the communicator's event loop; nothing here throws past a datagram or a tick.
#pragma once

#include "platform/sources.h"
#include "sip/sip_packet.h"
#include "storage/keys.h"
#include "transport/chat_endpoint.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace libcommunicator {

class connection_manager_interface;

struct rtp_tunnel_options {
  uint64_t idle_limit = 30 * ticks_per_second;
  uint64_t retry_interval = ticks_per_second;
  int max_retries = 5;
};

class rtp_tunnel_manager {
 public:
  using options = rtp_tunnel_options;
  // What the usage statistics take from the tunnel, and what it dropped.
  struct statistics {
    uint64_t attempts = 0;           // calls that started a tunnel
    uint64_t failures = 0;           // announcements never acknowledged
    uint64_t timeouts = 0;           // closed for inactivity
    uint64_t call_seconds = 0;       // time of acknowledged tunnels
    uint64_t to_peer = 0;            // RTP datagrams sent into the tunnel
    uint64_t to_user_agent = 0;      // RTP datagrams forwarded to the user agent
    uint64_t foreign_datagrams = 0;  // datagrams on the RTP socket from anyone but the user agent
  };
  enum class verdict {
    unchanged,  // deliver the message as it is
    rewritten,  // deliver `rewritten` instead
    held,       // an INVITE kept until the tunnel connection exists: deliver nothing now
  };
  struct kept_invite {
    std::string text;
    uint32_t connection_id = 0;  // the peer connection the INVITE came on
    public_key_t peer{};
    chat_endpoint endpoint;
  };

  rtp_tunnel_manager(boost::asio::io_context& loop, connection_manager_interface& connections,
                     monotonic_clock clock = steady_ticks, options o = {});
  ~rtp_tunnel_manager();
  rtp_tunnel_manager(const rtp_tunnel_manager&) = delete;
  rtp_tunnel_manager& operator=(const rtp_tunnel_manager&) = delete;

  // A SIP message from a peer, before it goes to the user agent.
  verdict on_message_to_user_agent(const sip::packet& packet, const public_key_t& peer_key,
                                   const chat_endpoint& peer_endpoint, std::string& rewritten);
  // The connection a held INVITE came on.
  void keep_connection(uint32_t connection_id);
  // The held INVITE, once; none when nothing is held.
  std::optional<kept_invite> take_kept_invite();

  // A SIP message from the user agent, before it goes to a peer. Never modifies it.
  void on_message_from_user_agent(const sip::packet& packet);

  // The connection manager's listener.
  void on_connection_event(const boost::system::error_code& error, const char* data, int length, uint32_t connection_id,
                           const public_key_t& peer_key, const chat_endpoint& endpoint);

  // Once a second.
  void tick();
  // At shutdown; a close error throws a system error "close".
  void close_socket();

  uint32_t connection_id() const { return connection_id_; }
  const std::string& call_id() const { return call_id_; }
  bool acknowledged() const { return acknowledged_; }
  uint16_t port() const { return port_; }
  const statistics& stats() const { return stats_; }

 private:
  using udp = boost::asio::ip::udp;

  uint64_t now() const { return clock_(); }
  bool ends_current_call(const sip::packet& packet) const;
  // Follows the INVITE transactions of the current call, in either direction.
  void note_invite_progress(const sip::packet& packet);
  void receive_next();
  void rtp_from_user_agent(size_t length);
  void send_on_tunnel(const char* data, size_t length);
  void send_announcement();
  bool learn_user_agent_port(const sip::packet& packet);
  void close_tunnel();

  connection_manager_interface& connections_;
  monotonic_clock clock_;
  options options_;
  udp::socket socket_;
  bool open_ = false;
  uint16_t port_ = 0;
  std::array<char, 2000> receive_buffer_{};
  udp::endpoint receive_source_;

  std::string call_id_;
  uint32_t connection_id_ = 0;
  chat_endpoint peer_endpoint_;
  public_key_t peer_key_{};
  std::optional<udp::endpoint> user_agent_;
  bool acknowledged_ = false;
  // The final answer to the current call's latest INVITE.
  enum class invite_answer { none, accepted, refused };
  invite_answer answer_ = invite_answer::none;
  int retries_ = 0;
  uint64_t last_activity_ = 0;
  uint64_t start_time_ = 0;
  std::optional<kept_invite> kept_;
  statistics stats_;
};

}  // namespace libcommunicator
