// Peer routing: a request or answer of the user agent is rewritten for peers and sent to
// every known device of the contact over the connection table, connecting first where
// needed and replacing stale connections; what cannot be sent waits in the contact's
// undelivered queue (4 hours at most). ONLINE and OFFLINE notifications are resent at
// 2, 6 and 12 seconds until answered and given up at 20 seconds.
#include "gateway/key_text.h"
#include "gateway/message_router.h"
#include "gateway/peer_rewrite.h"
#include "gateway/text_printf.h"
#include "platform/log.h"
#include "transport/connection_manager.h"

#include <boost/algorithm/string/predicate.hpp>

#include <cstring>

namespace libcommunicator {
namespace {

// All times in this file are counted in ticks; undelivered_limit is four hours of them.
constexpr int64_t second = ticks_per_second;
constexpr int64_t undelivered_limit = 4 * 3600 * second;
// A connection counts as stale when a request has waited more than 5 s for an answer on a
// connection opened more than 10 s ago.
constexpr int64_t stale_request_age = 5 * second;
constexpr int64_t stale_connect_age = 10 * second;
// Notifications are built in a stack buffer of this size, and longer text is cut to fit.
constexpr size_t notification_capacity = 2000;
constexpr uint8_t relay_flag = 1u << chat_endpoint::relay_slot;

// ticks_since returning the int64 maximum maps to -1. Otherwise the value is truncated to whole
// seconds, so 12.7 s logs as 12.
int whole_seconds_since(int64_t now, int64_t then) {
  const int64_t ticks = ticks_since(now, then);
  return ticks == std::numeric_limits<int64_t>::max() ? -1 : static_cast<int>(ticks / second);
}

}  // namespace

// Sends a request or response from the user agent to the contact. The contact is in To for a
// request and in From for a response. Returns -2 for an unknown contact. Returns -1 when nothing
// went out: an undecodable user, no devices, no local keys, or every device failing. Returns 1
// when some device's stale connection was replaced, and 0 otherwise.
int message_router::forward_to_peer(sip::packet& packet, const std::string& datagram) {
  const bool response = packet.method() == "sip/2.0";
  const std::string target = extract_user(packet.header_view(response ? "from" : "to"));
  const auto key = decode_key_text(target);
  if (!key) {
    tsy::log("   \33[41minvalid username: %s\33[0m", target.c_str());
    return -1;
  }
  const std::string key_text = key_to_text(*key);
  tsy::log("\33[33mforwarding message to: %s\33[0m", key_text.c_str());
  subscription* s = table_.find_by_key(*key);
  if (!s) {
    tsy::log("   \33[41munknown user: %s\33[0m", key_text.c_str());
    return -2;
  }
  const int64_t now_ticks = now();
  // Expiry only looks at the front of the queue. This relies on queue_undelivered appending in
  // time order.
  while (!s->undelivered.empty() && now_ticks - s->undelivered.front().queued > undelivered_limit)
    s->undelivered.pop_front();
  if (s->devices.empty()) {
    tsy::log("   \33[41muser is offline: %s\33[0m", key_text.c_str());
    // The original user-agent datagram is queued, so deliver_undelivered can parse it and route it
    // again later.
    queue_undelivered(*s, datagram.data(), datagram.size());
    return -1;
  }
  const auto keys = identities_.find_keys(table_.local_user);
  if (!keys) {
    tsy::log("   \33[41minvalid from field: %s\33[0m", table_.local_user.c_str());
    return -1;
  }
  // The packet keeps a view of the value: it lives in the router, past this call.
  device_id_text_ = strprintf("%x", s->device_id);
  packet.set_header("x-device-id", device_id_text_);
  std::vector<char> buffer(peer_buffer_size);
  // print_for_peer writes our local user's public key into From (requests) or To (responses).
  const size_t length = print_for_peer(packet, buffer.data(), buffer.size(), key_to_text(keys->public_key));
  tsy::log("sending to %d devices", static_cast<int>(s->devices.size()));
  const bool relay_allowed = !boost::algorithm::iequals(packet.header_view("x-relay"), "no");
  // Responses and ACKs expect no answer, so they do not move last_request and cannot make a
  // connection look stale.
  const bool track = !response && packet.method() != "ack";
  bool all_failed = true, replaced = false;
  for (auto& [id, d] : s->devices) {
    const int r = send_to_device(*s, d, buffer.data(), length, relay_allowed, track);
    // The devices map is non-empty here. So all_failed stays true only when every device returned
    // -1.
    all_failed &= r == -1;
    replaced |= r == 1;
  }
  return all_failed ? -1 : replaced ? 1 : 0;
}

// Sends one prepared peer datagram to one device, connecting or reconnecting first when needed.
// Returns -1 when it was not sent, 1 when it was sent after a stale connection was replaced, and 0
// otherwise. Every -1 path queues the data on the contact, except the relay refusal below.
int message_router::send_to_device(subscription& s, device& d, const char* data, size_t length, bool relay_allowed,
                                   bool track) {
  if (!connections_) {
    queue_undelivered(s, data, length);
    return -1;
  }
  const int64_t now_ticks = now();
  bool stale = false;
  // Example: connected at 0 s, a request at 20 s and no answer since. At 26 s both ages are
  // exceeded, so the connection is closed and a new one opened.
  if (d.connection_id != 0 && d.last_request > d.last_response &&
      ticks_since(now_ticks, d.last_request) > stale_request_age &&
      ticks_since(now_ticks, d.last_connect) > stale_connect_age) {
    tsy::log("disconnecting suspected stale connection: (%08x) [req: %d s] [ack: %d s]", d.connection_id,
             whole_seconds_since(now_ticks, d.last_request), whole_seconds_since(now_ticks, d.last_response));
    connections_->close(d.connection_id);
    d.last_response = no_time;
    d.last_request = no_time;
    d.connection_id = 0;
    stale = true;
  }
  if (d.connection_id == 0) {
    // The relay bit follows this message's x-relay choice, but it only affects a connection opened
    // here.
    if (relay_allowed)
      d.endpoint.flags |= relay_flag;
    else
      d.endpoint.flags &= static_cast<uint8_t>(~relay_flag);
    d.connection_id = connections_->connect(d.endpoint, s.contact_key);
    tsy::log("connecting to: %s (%08x)", key_to_text(s.contact_key).c_str(), d.connection_id);
    d.last_connect = now_ticks;
  }
  // When the relay is forbidden and the connection's chosen destination goes through it, nothing
  // is sent and nothing is queued.
  if (!relay_allowed && choose_destination(connections_->endpoint_of(d.connection_id)).via_relay) return -1;

  bool accepted = false;
  if (d.connection_id != 0) {
    try {
      accepted = connections_->send(d.connection_id, data, static_cast<int>(length), s.contact_key);
    } catch (const std::exception& e) {
      tsy::log("   \33[41mFAILED TO SEND MESSAGE to device %08x: %s\33[0m", d.id, e.what());
    }
  }
  if (!accepted) {
    // With several devices, each failing device queues its own copy of the datagram.
    queue_undelivered(s, data, length);
    return -1;
  }
  if (track) {
    // max keeps last_request from moving backwards.
    d.last_request = std::max(d.last_request, now_ticks);
    tsy::log("sent REQUEST");
  }
  ++counters_.sent_to_peers;
  const auto to = choose_destination(connections_->endpoint_of(d.connection_id)).address;
  if (!is_empty_ipv4(to))
    tsy::log("   %09x: \33[32m  -> %s:%d\33[0m", d.id, to.address().to_string().c_str(), to.port());
  return stale ? 1 : 0;
}

void message_router::queue_undelivered(subscription& s, const char* data, size_t length) {
  s.undelivered.push_back({std::string(data, length), now()});
}

// Builds an ONLINE or OFFLINE request. The request URI is the contact's key, From is our own key,
// and x-device-id is our device id. The Via has a noforward branch and port 0. Each call takes a
// new CSeq from the subscription, and the text is cut to capacity.
size_t message_router::build_presence_notification(subscription& s, bool online, char* buffer, size_t capacity) {
  const char* method = online ? "ONLINE" : "OFFLINE";
  const std::string suffix = random_.text(7);
  const std::string call_id = random_.text(15);
  const int cseq = s.cseq++;
  std::string text;
  text += strprintf("%s %s SIP/2.0\r\n", method, key_to_text(s.contact_key).c_str());
  text += strprintf("to: %s\r\n", s.watched.c_str());
  text += "max-forwards: 10\r\n";
  text += strprintf("cseq: %d %s\r\n", cseq, method);
  text += strprintf("from: %s\r\n", key_to_text(s.own_key).c_str());
  text += strprintf("via: SIP/2.0/UDP 127.0.0.1:%d;branch=noforward%s\r\n", 0, suffix.c_str());
  text += "content-type: text/plain\r\n";
  text += "user-agent: Orvanta Chat/0.1\r\n";
  text += strprintf("call-id: %s\r\n", call_id.c_str());
  text += strprintf("x-device-id: %x\r\n", s.device_id);
  text += strprintf("content-length: %d\r\n", 0);
  text += "\r\n";
  const size_t length = std::min(text.size(), capacity);
  std::memcpy(buffer, text.data(), length);
  return length;
}

void message_router::send_presence_notification(subscription& s, device& d, bool online) {
  char buffer[notification_capacity];
  const size_t length = build_presence_notification(s, online, buffer, sizeof buffer);
  const char* method = online ? "ONLINE" : "OFFLINE";
  const std::string key_text = key_to_text(s.contact_key);
  if (send_to_device(s, d, buffer, length, true, true) >= 0)
    tsy::log("%s notification sent to : %s", method, key_text.c_str());
  else
    tsy::log("unable to send %s notification to: %s", method, key_text.c_str());
  // The notification is recorded as pending with one attempt even when the send failed, so
  // resend_pending retries it either way.
  table_.pending.push_back({now(), s.contact_key, std::make_shared<const std::string>(buffer, length), d.id, 1});
}

void message_router::connect_device(subscription& s, device& d) {
  // Does nothing when there is no connection manager or the device already has a connection.
  if (!connections_ || d.connection_id != 0) return;
  d.connection_id = connections_->connect(d.endpoint, s.contact_key);
  tsy::log("connecting to: %s (%08x)", key_to_text(s.contact_key).c_str(), d.connection_id);
  d.last_connect = now();
  if (hooks_.schedule_connection_tick) hooks_.schedule_connection_tick();
}

void message_router::deliver_undelivered(subscription& s) {
  if (s.undelivered.empty()) return;
  tsy::log("Found undelivered messages to deliver to %s, delivering now...", key_to_text(s.contact_key).c_str());
  const auto contact = s.contact_key;
  // The queue is moved out first. forward_to_peer may queue failures again, and those land in a
  // fresh queue rather than the one being iterated.
  auto waiting = std::move(s.undelivered);
  s.undelivered.clear();
  for (const auto& message : waiting) {
    sip::packet p(message.datagram, false);
    forward_to_peer(p, message.datagram);
    // s is not used after a send. The loop stops as soon as the contact has left the table.
    if (!table_.find_by_key(contact)) return;
  }
}

// An entry is resent once 2 × attempts seconds have passed since its last send: at 2, 6 and 12 s
// after the first send. At 20 s attempts is 4, so the entry is dropped. It is also dropped when
// its contact or device is gone.
void message_router::resend_pending() {
  const int64_t now_ticks = now();
  for (auto entry = table_.pending.begin(); entry != table_.pending.end();) {
    if (now_ticks - entry->sent < 2 * entry->attempts * second) {
      ++entry;
      continue;
    }
    subscription* s = entry->attempts <= 3 ? table_.find_by_key(entry->contact_key) : nullptr;
    // The default iterator is never compared; the !s test below short-circuits first.
    auto d = s ? s->devices.find(entry->device_id) : decltype(s->devices.end()){};
    if (!s || d == s->devices.end()) {
      entry = table_.pending.erase(entry);
      continue;
    }
    // Copying the shared pointer keeps the request text alive even if the send erases this entry.
    const auto request = entry->request;  // the send may drop entries of a removed contact
    sip::packet p(*request, false);
    const bool relay_allowed = !boost::algorithm::iequals(p.header_view("x-relay"), "no");
    send_to_device(*s, d->second, request->data(), request->size(), relay_allowed, true);
    tsy::log("re-sending SIP request %s", p.header("cseq").c_str());
    ++entry->attempts;
    entry->sent = now_ticks;
    ++entry;
  }
}

}  // namespace libcommunicator
