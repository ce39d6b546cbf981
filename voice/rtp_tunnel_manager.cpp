/*
 * Bridges one call's RTP between the local user agent and the peer. A loopback UDP socket on a
 * system-chosen port talks to the user agent, and a connection from connections_ carries the
 * packets to the peer. SIP messages in both directions are watched: SDP bodies toward the user
 * agent are rewritten to name port_, INVITE and 200 OK bodies from it give the user agent's RTP
 * port, and BYE, CANCEL and 486, 487 or 603 end the call. On the called side the INVITE is held in
 * kept_ while the tunnel is announced; tick resends unanswered announcements and closes idle
 * calls. All state describes a single call and close_tunnel resets it.
 */
#include "voice/rtp_tunnel_manager.h"

#include "platform/log.h"
#include "transport/connection_manager.h"
#include "voice/sdp_rewrite.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/error.hpp>

#include <charconv>
#include <cstring>
#include <vector>

namespace libcommunicator {
namespace {

constexpr std::string_view acknowledgement = "tunnel ok\n";
constexpr std::string_view announcement_prefix = "tunnel ";
// Datagrams shorter than this are never taken as an announcement.
constexpr size_t shortest_announcement = 10;
// Room beyond the raw packet and the new body for printing the rewritten message.
constexpr size_t print_headroom = 512;

// e.g. call id abc gives "tunnel abc\n", sent by the called side and matched exactly by the
// calling side.
std::string announcement_for(const std::string& call_id) { return std::string(announcement_prefix) + call_id + "\n"; }

// Responses have "sip/2.0" in the method slot and their status code in uri(); methods are compared
// in lower case throughout.
bool is_response(const sip::packet& p) { return p.method() == "sip/2.0"; }

bool carries_sdp(const sip::packet& p) {
  return boost::algorithm::iequals(p.header_view("content-type"), "application/sdp");
}

// The user part of a request URI: after an optional "<" and "sip:", up to "@" or ";".
std::optional<public_key_t> key_of_request_uri(std::string_view uri) {
  if (!uri.empty() && uri.front() == '<') uri.remove_prefix(1);
  if (boost::algorithm::istarts_with(uri, "sip:")) uri.remove_prefix(4);
  // e.g. "<sip:KEY@host>" gives KEY; key_from_text decides whether that text is a key.
  return key_from_text(uri.substr(0, uri.find_first_of("@;")));
}

// The CSeq is checked so that responses to other requests of the call are not taken as the
// INVITE's answer.
bool answers_invite(const sip::packet& p) { return boost::algorithm::icontains(p.header_view("cseq"), "invite"); }

}  // namespace

rtp_tunnel_manager::rtp_tunnel_manager(boost::asio::io_context& loop, connection_manager_interface& connections,
                                       monotonic_clock clock, options o)
    : connections_(connections), clock_(std::move(clock)), options_(o), socket_(loop) {
  boost::system::error_code error;
  // Loopback only: nothing but the local user agent may put audio into a call.
  socket_.open(udp::v4(), error);
  // Port 0 lets the system choose; the chosen port is read back into port_ for the SDP rewrite.
  if (!error) socket_.bind(udp::endpoint(boost::asio::ip::address_v4::loopback(), 0), error);
  if (error) {
    tsy::log("failed to open RTP socket: (%d) %s", error.value(), error.message().c_str());
    boost::system::error_code ignored;
    socket_.close(ignored);
    // open_ stays false: SDP then passes unchanged and connection events are ignored.
    return;
  }
  port_ = socket_.local_endpoint(error).port();
  open_ = true;
  receive_next();
}

rtp_tunnel_manager::~rtp_tunnel_manager() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

bool rtp_tunnel_manager::ends_current_call(const sip::packet& p) const {
  // Only messages of the current call can end it; a request ends it as BYE or CANCEL, a response
  // as 486, 487 or 603.
  if (call_id_.empty() || p.header_view("call-id") != call_id_) return false;
  if (!is_response(p)) return p.method() == "bye" || p.method() == "cancel";
  const std::string& status = p.uri();
  return status == "486" || status == "487" || status == "603";
}

void rtp_tunnel_manager::note_invite_progress(const sip::packet& p) {
  if (!is_response(p)) {
    // A new INVITE resets the answer, so a re-INVITE counts as ringing again until its final
    // response.
    if (p.method() == "invite") answer_ = invite_answer::none;
    return;
  }
  if (!answers_invite(p)) return;
  int status = 0;
  const std::string& code = p.uri();
  // A non-numeric code leaves 0 and is ignored like a 1xx; e.g. 180 is ignored, 200 gives
  // accepted, 486 refused.
  std::from_chars(code.data(), code.data() + code.size(), status);
  if (status < 200) return;
  answer_ = status < 300 ? invite_answer::accepted : invite_answer::refused;
}

rtp_tunnel_manager::verdict rtp_tunnel_manager::on_message_to_user_agent(const sip::packet& p,
                                                                         const public_key_t& peer_key,
                                                                         const chat_endpoint& peer_endpoint,
                                                                         std::string& rewritten) {
  if (ends_current_call(p)) {
    close_tunnel();
    return verdict::unchanged;
  }
  const bool current_call = !call_id_.empty() && p.header_view("call-id") == call_id_;
  if (current_call) {
    last_activity_ = now();
    note_invite_progress(p);
  }
  if (!open_ || !carries_sdp(p)) return verdict::unchanged;
  const bool invite = p.method() == "invite";
  // A new INVITE after the current call was refused drops that call's state first.
  if (invite && !current_call && answer_ == invite_answer::refused) close_tunnel();
  // A repeat of the INVITE being held waits with it.
  if (invite && current_call && kept_) return verdict::held;

  const std::string body = rewrite_sdp(p.body_view(), port_);
  std::vector<char> buffer(p.raw().size() + body.size() + print_headroom);
  const size_t length = sip::print(p, buffer.data(), buffer.size(), sip::keep_all_headers{},
                                   [&](std::string_view, char* scratch, size_t capacity) {
                                     const size_t n = std::min(capacity, body.size());
                                     std::memcpy(scratch, body.data(), n);
                                     return n;
                                   });
  rewritten.assign(buffer.data(), length);
  tsy::log("rewritten SDP payload");
  tsy::log("%s", rewritten.c_str());

  // Responses, other SDP requests and an INVITE while a tunnel connection exists are only
  // rewritten and passed on.
  if (!invite || connection_id_ != 0) return verdict::rewritten;
  // We are the called device: open the tunnel and ring only once it exists.
  call_id_ = std::string(p.header_view("call-id"));
  peer_endpoint_ = peer_endpoint;
  peer_key_ = peer_key;
  ++stats_.attempts;
  tsy::log("connecting rtp tunnel");
  try {
    // A throwing connect leaves connection_id_ at 0: no announcement is sent, the INVITE is still
    // held and tick closes the call after idle_limit.
    connection_id_ = connections_.connect(peer_endpoint_, peer_key_);
  } catch (const std::exception& e) {
    tsy::log("failed to connect rtp tunnel: %s", e.what());
  }
  acknowledged_ = false;
  answer_ = invite_answer::none;
  retries_ = 0;
  send_announcement();
  last_activity_ = now();
  // The rewritten INVITE is held with connection id 0; keep_connection fills that in and
  // take_kept_invite hands it over, leaving kept_ empty.
  kept_ = kept_invite{rewritten, 0, peer_key, peer_endpoint};
  return verdict::held;
}

void rtp_tunnel_manager::keep_connection(uint32_t connection_id) {
  if (kept_) kept_->connection_id = connection_id;
}

std::optional<rtp_tunnel_manager::kept_invite> rtp_tunnel_manager::take_kept_invite() {
  std::optional<kept_invite> out;
  out.swap(kept_);
  return out;
}

bool rtp_tunnel_manager::learn_user_agent_port(const sip::packet& p) {
  const std::optional<uint16_t> port = sdp_audio_port(p.body_view());
  if (!port) {
    tsy::log("failed to parse rtp port from SDP packet");
    tsy::log("%.*s", static_cast<int>(p.raw().size()), p.raw().data());
    return false;
  }
  // The user agent's RTP is assumed to be on loopback at the SDP's audio port; rtp_from_user_agent
  // accepts datagrams only from this endpoint.
  user_agent_ = udp::endpoint(boost::asio::ip::address_v4::loopback(), *port);
  return true;
}

void rtp_tunnel_manager::on_message_from_user_agent(const sip::packet& p) {
  try {
    if (ends_current_call(p)) {
      close_tunnel();
      return;
    }
    const std::string_view call_id = p.header_view("call-id");
    const bool current_call = !call_id_.empty() && call_id == call_id_;
    if (current_call) {
      last_activity_ = now();
      note_invite_progress(p);
    }
    if (!carries_sdp(p)) return;

    if (p.method() == "invite") {
      if (current_call) {
        // A re-INVITE of the current call only updates the user agent's RTP port.
        learn_user_agent_port(p);
        return;
      }
      // We are the calling device. One call at a time: a new call replaces the tunnel.
      if (!call_id_.empty()) close_tunnel();
      call_id_ = std::string(call_id);
      answer_ = invite_answer::none;
      last_activity_ = now();
      // An unreadable request URI gives the default key.
      peer_key_ = key_of_request_uri(p.uri()).value_or(public_key_t{});
      if (learn_user_agent_port(p)) {
        tsy::log("local UAC rtp port: %u", static_cast<unsigned>(user_agent_->port()));
        ++stats_.attempts;
      }
      return;
    }
    // A 200 OK with SDP from the user agent means this side answered: its port is learned and the
    // call's time starts.
    if (is_response(p) && p.uri() == "200") {
      if (!current_call) {
        tsy::log("outgoing 200 OK does not refer to the current call [%s] current call is [%s]",
                 std::string(call_id).c_str(), call_id_.c_str());
        return;
      }
      if (!learn_user_agent_port(p)) return;
      start_time_ = now();
      acknowledged_ = true;
    }
  } catch (const std::exception& e) {
    tsy::log("rtp tunnel: message from the UAC failed: %s", e.what());
  }
}

void rtp_tunnel_manager::on_connection_event(const boost::system::error_code& error, const char* data, int length,
                                             uint32_t connection_id, const public_key_t& peer_key,
                                             const chat_endpoint& endpoint) {
  try {
    if (!open_) return;
    // Connection id 0 means no tunnel, so it never matches.
    const bool tunnel_connection = connection_id_ != 0 && connection_id == connection_id_;
    if (error) {
      if (tunnel_connection) {
        tsy::log("rtp tunnel connection failed: (%d) %s", error.value(), error.message().c_str());
        // Cleared before close_tunnel so that it does not close the failed connection again.
        connection_id_ = 0;
        close_tunnel();
      }
      return;
    }
    if (!data || length <= 0) return;
    const std::string_view bytes(data, static_cast<size_t>(length));
    if (tunnel_connection) {
      // Only an exact "tunnel ok\n" is the acknowledgement; start_time_ is kept when a 200 OK
      // already set it.
      if (bytes == acknowledgement) {
        acknowledged_ = true;
        last_activity_ = now();
        if (!start_time_) start_time_ = now();
      } else if (acknowledged_) {
        if (!user_agent_) return;
        tsy::log("forwarding incoming rtp to the UAC [%s:%u]", user_agent_->address().to_string().c_str(),
                 static_cast<unsigned>(user_agent_->port()));
        boost::system::error_code send_error;
        // Sent synchronously; on error the packet is dropped and only logged.
        socket_.send_to(boost::asio::buffer(data, bytes.size()), *user_agent_, 0, send_error);
        if (send_error) {
          tsy::log("failed to forward incoming packet from tunnel: (%d) %s", send_error.value(),
                   send_error.message().c_str());
        } else {
          ++stats_.to_user_agent;
          last_activity_ = now();
        }
      } else {
        tsy::log("tunnel not acked");
      }
      return;
    }
    // A connection other than the tunnel can become it only by sending the current call's exact
    // announcement.
    if (call_id_.empty() || bytes.size() < shortest_announcement || bytes != announcement_for(call_id_)) return;
    if (peer_key != peer_key_) {
      tsy::log("ignoring an RTP tunnel announcement from %s: not the peer of the current call",
               key_to_text(peer_key).c_str());
      return;
    }
    // The calling side accepts the announcement: that connection becomes the tunnel, and the
    // acknowledgement goes back on it.
    connection_id_ = connection_id;
    peer_endpoint_ = endpoint;
    tsy::log("accepted new incoming RTP tunnel from %s, connid: %d", key_to_text(peer_key).c_str(),
             static_cast<int>(connection_id));
    send_on_tunnel(acknowledgement.data(), acknowledgement.size());
    last_activity_ = now();
    acknowledged_ = true;
    start_time_ = now();
  } catch (const std::exception& e) {
    tsy::log("rtp tunnel: connection event failed: %s", e.what());
  }
}

void rtp_tunnel_manager::receive_next() {
  socket_.async_receive_from(boost::asio::buffer(receive_buffer_), receive_source_,
                             [this](const boost::system::error_code& error, size_t length) {
                               // The receive is aborted when the socket closes and not re-armed
                               // once open_ is false; other errors re-arm it.
                               if (error == boost::asio::error::operation_aborted || !open_) return;
                               if (!error) rtp_from_user_agent(length);
                               receive_next();
                             });
}

void rtp_tunnel_manager::rtp_from_user_agent(size_t length) {
  try {
    // Datagrams from any source but the learned user agent endpoint are counted and dropped.
    if (!user_agent_ || receive_source_ != *user_agent_) {
      ++stats_.foreign_datagrams;
      return;
    }
    last_activity_ = now();
    if (connection_id_ == 0) {
      tsy::log("received incoming RTP packet without an established connection");
      return;
    }
    send_on_tunnel(receive_buffer_.data(), length);
    ++stats_.to_peer;
  } catch (const std::exception& e) {
    tsy::log("rtp tunnel: RTP from the UAC failed: %s", e.what());
  }
}

void rtp_tunnel_manager::send_on_tunnel(const char* data, size_t length) {
  try {
    connections_.send(connection_id_, data, static_cast<int>(length), peer_key_);
  } catch (const std::exception& e) {
    tsy::log("rtp tunnel: send failed: %s", e.what());
  }
}

void rtp_tunnel_manager::send_announcement() {
  if (connection_id_ == 0) return;
  const std::string text = announcement_for(call_id_);
  send_on_tunnel(text.data(), text.size());
}

void rtp_tunnel_manager::tick() {
  try {
    const uint64_t t = now();
    // An unacknowledged tunnel is re-announced every retry_interval up to max_retries times; e.g.
    // with 3, the fourth interval without an answer counts a failure and closes.
    if (connection_id_ != 0 && !acknowledged_ && t - last_activity_ >= options_.retry_interval) {
      if (retries_ < options_.max_retries) {
        ++retries_;
        send_announcement();
        last_activity_ = t;
      } else {
        ++stats_.failures;
        close_tunnel();
        return;
      }
    }
    // A ringing call waits for its answer without traffic.
    const bool ringing = acknowledged_ && answer_ == invite_answer::none;
    // Any other call, including one with no tunnel yet, closes after idle_limit without activity.
    if (!call_id_.empty() && !ringing && t - last_activity_ >= options_.idle_limit) {
      ++stats_.timeouts;
      close_tunnel();
    }
  } catch (const std::exception& e) {
    tsy::log("rtp tunnel tick failed: %s", e.what());
  }
}

void rtp_tunnel_manager::close_tunnel() {
  tsy::log("closing the RTP tunnel.");
  if (connection_id_ != 0) {
    try {
      connections_.close(connection_id_);
    } catch (const std::exception& e) {
      tsy::log("rtp tunnel: close failed: %s", e.what());
    }
  }
  connection_id_ = 0;
  user_agent_.reset();
  call_id_.clear();
  retries_ = 0;
  // Call time is added in whole seconds and only for acknowledged calls with a start time; e.g.
  // 2.9 seconds of ticks add 2.
  if (acknowledged_ && start_time_) stats_.call_seconds += (now() - start_time_) / ticks_per_second;
  acknowledged_ = false;
  answer_ = invite_answer::none;
  start_time_ = 0;
  peer_key_ = public_key_t{};
  kept_.reset();
}

void rtp_tunnel_manager::close_socket() {
  open_ = false;
  boost::system::error_code error;
  socket_.close(error);
  // Unlike the destructor, this passes a close error to the caller.
  if (error) throw boost::system::system_error(error, "close");
}

}  // namespace libcommunicator
