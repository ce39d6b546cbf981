// Reception from peers: decrypted data from the connection table, SIP among it checked
// against the peer's authenticated key and rewritten for the user agent; ONLINE and
// OFFLINE notifications and the answers to ours handled here; connection failures turned
// into error answers to the user agent.
#include "gateway/key_text.h"
#include "gateway/message_router.h"
#include "gateway/peer_rewrite.h"
#include "platform/log.h"
#include "transport/connection_manager.h"
#include "voice/rtp_tunnel_manager.h"
#include "voice/sdp_rewrite.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/error.hpp>

#include <charconv>

namespace libcommunicator {
namespace {

// connection_failed reconnects after a reset only while the device's reconnect_count, incremented
// before this comparison, stays at 3 or below. A device therefore gets at most three such
// reconnects.
constexpr int max_reconnections = 3;
// These are single-bit masks into chat_endpoint::flags, built from slot numbers. on_packet uses
// them to choose which server address goes into X-Relay-Server.
constexpr uint8_t turn_flag = 1u << chat_endpoint::turn_slot;
constexpr uint8_t relay_flag = 1u << chat_endpoint::relay_slot;

// Gives the key in canonical text when it decoded, otherwise the raw user text, so log lines still
// name an undecodable user.
std::string text_of(const std::optional<public_key_t>& key, const std::string& fallback) {
  return key ? key_to_text(*key) : fallback;
}

// Parses the x-device-id header as hexadecimal. "1a2b" gives 6699. from_chars stops at the first
// non-hex character and leaves value untouched on failure, so a missing or invalid header yields
// device 0.
uint32_t hex_value(std::string_view text) {
  uint32_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value, 16);
  return value;
}

// New slots of `from` replace those of `into`; flags and token accumulate.
void merge_endpoint(chat_endpoint& into, const chat_endpoint& from) {
  for (int slot = 0; slot < chat_endpoint::slot_count; ++slot)
    if (from.is_set(slot)) into.slots[slot] = from.slots[slot];
  // Flags are OR-ed, so a relay or TURN bit once learned stays set. Only send_to_device clears the
  // relay bit again, just before opening a connection.
  into.flags |= from.flags;
  // An empty token leaves the earlier token in place.
  if (!from.token.empty()) into.token = from.token;
}

}  // namespace

// Checks and routes one decoded packet from a peer. In a response the answering contact is in To
// and our user in From; in a request it is the other way round. The packet is accepted only when
// that sender decodes to the key authenticated on the connection and a subscription pairs that
// contact with a local identity whose public key matches. ONLINE, OFFLINE and responses to our
// pending notifications are consumed here. Every other packet is rewritten and sent to the user
// agent.
void message_router::forward_incoming(sip::packet& packet, const public_key_t& peer_key, const chat_endpoint& endpoint,
                                      uint32_t connection_id) {
  const std::string to_user = extract_user(packet.header_view("to"));
  const std::string from_user = extract_user(packet.header_view("from"));
  // method() is compared in lower case here and below, and a response's start line gives
  // "sip/2.0".
  const bool response = packet.method() == "sip/2.0";
  const auto to_key = decode_key_text(to_user), from_key = decode_key_text(from_user);
  const auto& sender = response ? to_key : from_key;
  const auto& local = response ? from_key : to_key;
  const std::string sender_text = text_of(sender, response ? to_user : from_user);
  tsy::log("\33[33mforwarding message to: %s\33[0m", text_of(local, response ? from_user : to_user).c_str());
  // Only the peer whose key secured the connection may appear as the sender; a mismatch drops the
  // packet without an answer.
  if (!sender || *sender != peer_key) {
    tsy::log("   \33[41mERROR: from-field mismatched signing source\33[0m (%s != %s)", sender_text.c_str(),
             key_to_text(peer_key).c_str());
    return;
  }
  subscription* s = nullptr;
  for (const auto& candidate : table_.all()) {
    // An undecodable local user matches no subscription, so such a packet ends in "source user not
    // found".
    if (candidate->contact_key != *sender || !local) continue;
    const auto keys = identities_.find_keys(extract_user(candidate->subscriber));
    if (keys && keys->public_key == *local) {
      s = candidate.get();
      break;
    }
  }
  if (!s) {
    tsy::log("   \33[41mERROR: source user not found\33[0m (%s)", sender_text.c_str());
    return;
  }

  // A packet without x-device-id is booked under device 0.
  const uint32_t device_id = hex_value(packet.header_view("x-device-id"));
  const std::string& method = packet.method();
  // For OFFLINE the device entry is removed and its time recorded in went_offline. The user agent
  // hears of it only when the contact's last device is gone. The packet then falls through to the
  // 200 OK below.
  if (method == "offline") {
    tsy::log("offline notification received from %s", sender_text.c_str());
    --counters_.devices_online;
    s->devices.erase(device_id);
    s->went_offline[device_id] = now();
    if (s->devices.empty()) presence_changed(*s);
  } else {
    // try_emplace creates the device on its first packet. An existing device keeps its counters
    // and times, and its endpoint is merged rather than replaced.
    auto [at, added] = s->devices.try_emplace(device_id);
    device& d = at->second;
    if (added) d.id = device_id;
    d.last_seen = now();
    d.connection_id = connection_id;
    merge_endpoint(d.endpoint, endpoint);
    // Clearing gone makes a device that connection_failed marked as refused count as live again.
    d.gone = false;
    if (response) {
      d.last_response = now();
      tsy::log("received ACK");
    }
    // This runs for every packet that is not OFFLINE, so a subscription with notify_presence
    // receives an "open" NOTIFY each time.
    if (s->has_live_device()) presence_changed(*s);

    if (method == "online") {
      tsy::log("online notification received from %s", sender_text.c_str());
      ++counters_.devices_online;
    } else {
      // A response matching a pending ONLINE/OFFLINE by contact, CSeq and Call-ID removes that
      // entry, which stops resend_pending retrying it. Such a response is neither forwarded nor
      // answered.
      if (response) {
        const std::string_view cseq = packet.header_view("cseq"), call_id = packet.header_view("call-id");
        for (auto entry = table_.pending.begin(); entry != table_.pending.end(); ++entry) {
          if (entry->contact_key != s->contact_key) continue;
          sip::packet request(*entry->request, false);
          if (request.header_view("cseq") != cseq || request.header_view("call-id") != call_id) continue;
          tsy::log("ACKed request: %s", std::string(cseq).c_str());
          table_.pending.erase(entry);
          return;
        }
      }
      // Requests other than ONLINE/OFFLINE, and unmatched responses, go to the user agent.
      // print_for_ua puts the subscriber's user into From/To and points Contact and Via at our SIP
      // port. The packet is not answered on the connection, because the user agent's own answer
      // travels back through the routing path. A send error is only logged, and the packet is
      // lost.
      char buffer[ua_buffer_size];
      const size_t length = print_for_ua(packet, buffer, sizeof buffer, table_.sip_port, extract_user(s->subscriber),
                                         registered_contact_);
      boost::system::error_code error;
      sip_socket_.send_to(s->ua_address, buffer, length, error);
      if (error) {
        tsy::log("FAILED TO FORWARD MESSAGE: (%d) %s", error.value(), error.message().c_str());
      } else {
        tsy::log("   \33[32m-> %d bytes to %s:%d\33[0m", static_cast<int>(length),
                 s->ua_address.address().to_string().c_str(), s->ua_address.port());
        ++counters_.forwarded_to_ua;
      }
      return;
    }
  }
  // Only ONLINE and OFFLINE reach this point. They are answered with 200 OK carrying our device
  // id, over the connection they arrived on.
  answer_on_connection(connection_id, peer_key, build_response(packet, 200, "OK", 0, s->device_id));
  // A device that tells us it is online takes what waited for the contact at once,
  // rather than at our next announce.
  if (method == "online") deliver_undelivered(*s);
}

void message_router::answer_on_connection(uint32_t connection_id, const public_key_t& peer, const std::string& text) {
  // Without a connection manager the answer is silently skipped.
  if (!connections_) return;
  connections_->send(connection_id, text.data(), static_cast<int>(text.size()), peer);
}

// Entry point for everything the connection table delivers: errors, tunnel signals and decrypted
// datagrams. Any exception is logged here and goes no further.
void message_router::on_packet(const boost::system::error_code& error, const char* data, int length,
                               uint32_t connection_id, const public_key_t& peer_key, const chat_endpoint& endpoint) {
  try {
    if (error) {
      connection_failed(error, connection_id, peer_key);
      return;
    }
    // A call with no data and zero length on the tunnel's connection is the tunnel's signal to
    // release a held INVITE. The INVITE is replayed through forward_incoming with the peer,
    // endpoint and connection it originally arrived with. The check connection_id != 0 keeps an
    // unset tunnel connection from matching.
    if (tunnel_ && !data && length == 0 && connection_id != 0 && connection_id == tunnel_->connection_id()) {
      if (auto kept = tunnel_->take_kept_invite()) {
        tsy::log(
            "Forwarding the delayed voice invite packet to the UAC by calling forward_incoming() in subscriptions.");
        sip::packet invite(kept->text, true);
        forward_incoming(invite, kept->peer, kept->endpoint, kept->connection_id);
      }
      return;
    }
    // Datagrams that do not pass looks_like_sip are dropped before parsing.
    if (length <= 0 || data == nullptr || !looks_like_sip(data, static_cast<size_t>(length))) return;
    sip::packet packet(data, static_cast<size_t>(length), false);
    // An offer whose audio cannot be carried is answered 488 when the sender has a subscription.
    // Otherwise it is dropped without an answer.
    if (offer_not_carried(packet)) {
      tsy::log("no audio we can carry in the SDP of a %s from %s", packet.method().c_str(),
               key_to_text(peer_key).c_str());
      if (const subscription* s = table_.find_by_key(peer_key))
        answer_on_connection(connection_id, peer_key,
                             build_response(packet, 488, "Not Acceptable Here", 0, s->device_id));
      return;
    }
    // The relay flag wins over the TURN flag. A missing hook still adds X-Relay-Server, only with
    // an empty value.
    std::string relay_server;
    if (endpoint.flags & relay_flag)
      relay_server = hooks_.relay_server_address ? hooks_.relay_server_address() : std::string();
    else if (endpoint.flags & turn_flag)
      relay_server = hooks_.turn_server_address ? hooks_.turn_server_address() : std::string();
    if (endpoint.flags & (relay_flag | turn_flag)) packet.add_header("X-Relay-Server", relay_server);
    if (tunnel_) {
      std::string rewritten;
      // A held INVITE stays inside the tunnel and its connection is kept, so the branch above can
      // replay it later. A held packet of any other method falls through and is forwarded
      // unchanged. A rewritten packet is parsed anew from the tunnel's text.
      switch (tunnel_->on_message_to_user_agent(packet, peer_key, endpoint, rewritten)) {
        case rtp_tunnel_manager::verdict::held:
          if (packet.method() == "invite") {
            tsy::log("Delaying the voice invite packet and saving the packet in the rtp_tunnel_manager");
            tunnel_->keep_connection(connection_id);
            break;
          }
          [[fallthrough]];
        case rtp_tunnel_manager::verdict::unchanged: forward_incoming(packet, peer_key, endpoint, connection_id); break;
        case rtp_tunnel_manager::verdict::rewritten: {
          sip::packet with_tunnel(rewritten, true);
          forward_incoming(with_tunnel, peer_key, endpoint, connection_id);
          break;
        }
      }
    } else {
      forward_incoming(packet, peer_key, endpoint, connection_id);
    }
    // The tick is scheduled after every SIP packet that got this far, including packets
    // forward_incoming dropped.
    if (hooks_.schedule_connection_tick) hooks_.schedule_connection_tick();
  } catch (const std::exception& e) {
    tsy::log("on_packet failed with exception: %s", e.what());
  }
}

// Handles a failed connection in two steps. First the device using this connection id loses it: a
// refusal marks the device gone and updates presence, while a reset reconnects within the limit.
// Then, unless the operation was aborted, each queued request on that connection is answered to
// the user agent with an error. ONLINE/OFFLINE notifications get no answer.
void message_router::connection_failed(const boost::system::error_code& error, uint32_t connection_id,
                                       const public_key_t& peer_key) {
  const std::string key_text = key_to_text(peer_key);
  if (subscription* s = table_.find_by_key(peer_key); !s) {
    tsy::log("   \33[41mconnection error for unknown user: %s (%d) %s\33[0m", key_text.c_str(), error.value(),
             error.message().c_str());
  } else {
    auto d = std::find_if(s->devices.begin(), s->devices.end(),
                          [&](const auto& entry) { return entry.second.connection_id == connection_id; });
    if (d == s->devices.end()) {
      tsy::log("error for unknown device (%08x)", connection_id);
    } else {
      device& dev = d->second;
      dev.connection_id = 0;
      tsy::log("clearing connection id");
      // Resetting both times keeps send_to_device's staleness test from firing on the replacement
      // connection at once.
      dev.last_response = no_time;
      dev.last_request = no_time;
      if (error == transport_error::connection_refused) {
        dev.gone = true;
        presence_changed(*s);
      } else if (error == transport_error::connection_reset && connections_) {
        if (++dev.reconnect_count <= max_reconnections) {
          dev.connection_id = connections_->connect(dev.endpoint, s->contact_key);
          dev.last_connect = now();
          tsy::log("reconnecting to: %s (%08x)", key_text.c_str(), dev.connection_id);
        }
      }
    }
  }
  // An aborted operation produces neither a log line nor error answers.
  if (error == boost::asio::error::operation_aborted) return;
  tsy::log("   \33[41mERROR: connection failed to user: %s\33[0m", key_text.c_str());
  if (!queued_data_) return;
  const auto waiting = queued_data_(connection_id);
  if (!waiting) return;
  for (const std::string& datagram : *waiting) {
    sip::packet p(datagram, false);
    if (p.method() == "online" || p.method() == "offline") continue;
    subscription& s = table_.at_key(peer_key);
    // The UA may set x-relay: no. Then it is told 430 Flow Failed, since the relay was not
    // allowed; otherwise it gets 480.
    if (boost::algorithm::iequals(p.header_view("x-relay"), "no"))
      send_error(p, s.ua_address, 430, "Flow Failed",
                 "*FAILED TO DELIVER MESSAGE DIRECTLY -- PER UAC, WILL NOT ATTEMPT TO DELIVER VIA THE RELAY SERVER*");
    else
      send_error(p, s.ua_address, 480, "Temporarily Unavailable", "*FAILED TO DELIVER MESSAGE*");
  }
}

void message_router::purge_expired() {
  table_.PurgeExpired();
  // Besides the table's purge, our own presence is cleared once its expiry time has passed.
  if (own_presence_.active() && own_presence_.expiry <= now()) own_presence_.clear();
}

void message_router::forget_all_devices() {
  // Every contact loses all its devices and gets a presence update. After that our own active
  // presence is announced as closed.
  for (const auto& s : table_.all()) {
    s->devices.clear();
    presence_changed(*s);
  }
  if (own_presence_.active()) send_notify(own_presence_, "closed");
}

}  // namespace libcommunicator
