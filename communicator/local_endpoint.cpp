// The loopback SIP endpoint: REGISTER, SUBSCRIBE and PUBLISH are answered here; every
// other request and every response goes to peer routing, and undeliverable requests are
// answered 404 or 480.
#include "communicator/key_text.h"
#include "communicator/message_router.h"
#include "transport/rtp_tunnel_manager.h"
#include "platform/log.h"

#include <charconv>

namespace libcommunicator {
namespace {

// Seconds multiplied by this become clock ticks, as in the subscription expiry below.
constexpr int64_t second = ticks_per_second;
constexpr const char* failed_to_deliver = "*FAILED TO DELIVER MESSAGE*";

bool is_loopback(const boost::asio::ip::address& address) {
  if (address.is_v4()) return (address.to_v4().to_uint() >> 24) == 127;
  return address.to_v6().is_loopback();
}

// The decimal value of a header; 0 when absent or not a number.
long decimal(std::string_view text) {
  long value = 0;
  // from_chars rejects a leading '+', so it is stripped first: "+3600" gives 3600.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // On failure value stays 0, and parsing stops at the first non-digit: "abc" gives 0, "3600;x"
  // gives 3600.
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

}  // namespace

message_router::message_router(socket_wrapper& sip_socket, identity_store& identities, monotonic_clock clock,
                               text_random random)
    : sip_socket_(sip_socket), identities_(identities), clock_(clock), random_(std::move(random)), table_(clock) {
  // The callback reads own_presence_ each time it is called, so the table always sees the current
  // self subscription.
  table_.set_self_subscribed([this] { return own_presence_.active(); });
  set_presence_put(nullptr);
}

void message_router::set_presence_put(presence_publisher::put_function put) {
  // A new publisher replaces the old one, and the hook is rebound to it; the constructor's call
  // with nullptr makes sure publisher_ always exists.
  publisher_ = std::make_unique<presence_publisher>(table_, *this, std::move(put), clock_);
  table_.set_announce_hook([this](subscription& s, std::function<void()> completion, int flags) {
    publisher_->announce(s, std::move(completion), flags);
  });
}

std::optional<key_pair> message_router::local_keys(const std::string& identity) {
  return identities_.find_keys(identity);
}

own_addresses message_router::addresses() { return hooks_.addresses ? hooks_.addresses() : own_addresses{}; }

void message_router::set_connection_table(connection_manager_interface* table, queued_data_query queued) {
  connections_ = table;
  queued_data_ = std::move(queued);
}

void message_router::incoming_sip_packet(const uint8_t* data, size_t length, const udp_endpoint& source) {
  const std::string address = source.address().to_string();
  try {
    // This filter runs before any parsing, so nothing from a non-loopback sender is answered while
    // local_only_ is set.
    if (local_only_ && !is_loopback(source.address())) {
      tsy::log("packet originating from non-loopback on local socket: %s:%d", address.c_str(), source.port());
      return;
    }
    // Any datagram of at most four bytes is taken as a keepalive and is never parsed.
    if (length <= 4) {
      tsy::log("\33[36mkeepalive from UAC\33[0m");
      return;
    }
    sip::packet p(reinterpret_cast<const char*>(data), length, false);
    tsy::log("<=== [internal] %s:%d", address.c_str(), source.port());
    const std::string& method = p.method();
    if (method == "publish") tsy::log("\33[36mPUBLISH %s\33[0m", p.uri().c_str());
    // Methods are matched against lower-case names.
    if (method == "register")
      handle_register(p, source);
    else if (method == "subscribe")
      handle_subscribe(p, source);
    else if (method == "publish")
      handle_publish(p, source);
    else
      handle_other(p, source, data, length);
  } catch (const sip::packet::parse_error& e) {
    // A packet that fails to parse, or throws while being handled, is logged and dropped without a
    // response.
    tsy::log("incoming_sip_packet: unknown packet from: %s:%d %s", address.c_str(), source.port(), e.message());
  } catch (const std::exception& e) {
    tsy::log("error in incoming_sip_packet: %s:%d [%s]", address.c_str(), source.port(), e.what());
  }
}

void message_router::handle_register(const sip::packet& p, const udp_endpoint& source) {
  const std::string user = extract_user(p.header_view("contact"));
  const long expires = decimal(p.header_view("expires"));
  // A missing or non-numeric Expires also reads as 0, so such a REGISTER withdraws every entry.
  if (expires == 0) {
    table_.withdraw_all(nullptr, 0);  // entries withdrawn, subscriptions dropped
    send_response(p, source, 200, "OK", 0);
    return;
  }
  // The name is stored before the keys are fetched; start_connection_manager then finds the keys
  // by this name.
  table_.local_user = user;
  const auto keys = identities_.get_or_create_keys(user);
  if (!keys) {
    tsy::log("failed to create keypair\n");
    send_response(p, source, 500, "Failed to create keypair", 0);
    return;
  }
  tsy::log("my name: \"%s\" key: \"%s\"", user.c_str(), key_to_text(keys->public_key).c_str());
  start_connection_manager();
  send_response(p, source, 200, "OK", random_.tag());
}

void message_router::start_connection_manager() {
  // Once a connection table exists this does nothing, so a later REGISTER reuses the existing
  // table.
  if (connections_) return;
  const auto keys = identities_.find_keys(table_.local_user);
  if (!keys) {
    tsy::log("No keys available for currently logged-in user.\n");
    return;
  }
  if (hooks_.create_connection_table) hooks_.create_connection_table(*keys);
  if (hooks_.schedule_connection_tick) hooks_.schedule_connection_tick();
}

void message_router::handle_subscribe(const sip::packet& p, const udp_endpoint& source) {
  // A SUBSCRIBE that arrives before any REGISTER gets no response at all.
  if (table_.local_user.empty()) {
    tsy::log("not registered!");
    return;
  }
  const std::string user = extract_user(p.uri());
  const bool self = user == table_.local_user;
  const std::string event = p.header("event"), allow = p.header("allow-events");
  if (event.find("presence") == std::string::npos && allow.find("presence") == std::string::npos) {
    send_response(p, source, 200, "OK", random_.tag());
    tsy::log("don't know what to do with this subscription");
    return;
  }

  const std::string from = p.header("from"), to = p.header("to"), call_id = p.header("call-id");
  const int tag = random_.tag();
  const bool has_expires = p.has_header("expires");
  const long expires = decimal(p.header_view("expires"));
  const bool unsubscribe = has_expires && expires == 0;
  // An absent or zero Expires gives 300 s, and any other value is raised to at least 60 s: 30
  // gives 60 s, 3600 gives 3600 s, and -5 gives 60 s.
  const int64_t expiry = now() + (expires == 0 ? 300 : std::max(expires, 60L)) * second;

  std::optional<public_key_t> contact;
  if (!self) {
    contact = decode_key_text(user);
    if (!contact) {
      tsy::log("subscribe to unknown user, [invalid key]: %s (len=%d expected 64)", p.uri().c_str(),
               static_cast<int>(p.uri().size()));
      send_response(p, source, 200, "OK", tag);
      // The user is not a valid key, so a one-off closed NOTIFY is sent from a temporary record
      // that is never stored.
      if (!unsubscribe) {
        subscription temporary;
        temporary.dialog_id = call_id;
        temporary.expiry = expiry;
        temporary.ua_address = source;
        temporary.cseq = 1;
        temporary.subscriber = from;
        temporary.watched = from;
        temporary.tag = tag;
        send_notify(temporary, "closed");
        tsy::log("unknown subscription: %s", lenient_key_hex(user).c_str());
      } else {
        tsy::log("removing unknown subscription: %s", lenient_key_hex(user).c_str());
      }
      return;
    }
  }

  const std::string from_user = extract_user(from);
  const auto keys = identities_.find_keys(from_user);
  if (!keys) {
    tsy::log("could not find any keys for user. %s\n", from_user.c_str());
    // The keys come from the From user, not the watched user.
    send_response(p, source, 404, "No such user", tag);
    return;
  }
  send_response(p, source, 200, "OK", tag);

  subscription fresh;
  // A self subscription is written into own_presence_ in place; a subscription to a contact is
  // built in a local record and copied by the table.
  subscription& record = self ? own_presence_ : fresh;
  record.own_key = keys->public_key;
  record.dialog_id = call_id;
  record.expiry = expiry;
  record.ua_address = source;
  record.tag = tag;
  record.subscriber = from;
  record.watched = to;
  record.cseq = 1;
  if (self) {
    record.contact_key = {};
    record.device_id = 0;
    if (unsubscribe) {
      // A self unsubscribe clears the record and sends no NOTIFY.
      record.clear();
      return;
    }
    send_notify(record, "open");
    return;
  }
  record.contact_key = *contact;
  record.contact_name = user;
  record.local_identity = from_user;
  // The device id comes from this installation's id together with the contact's key.
  record.device_id = device_id_for(identities_.installation_id(), *contact);
  record.notify_presence = true;
  // An unsubscribe ends the subscription: the table withdraws our entry and drops it.
  if (unsubscribe) record.expiry = no_time;
  tsy::log("adding user: %s", p.uri().c_str());
  // The state sent is open only when the stored subscription already knows a device of the
  // contact, and closed when the table stored nothing.
  if (subscription* stored = table_.AddOrUpdateSubscription(record))
    send_notify(*stored, stored->devices.empty() ? "closed" : "open");
  else
    send_notify(record, "closed");
}

void message_router::handle_publish(const sip::packet& p, const udp_endpoint& source) {
  // The PUBLISH response reuses the self subscription's tag while that subscription is active.
  const int tag = own_presence_.active() ? own_presence_.tag : random_.tag();
  send_response(p, source, 200, "OK", tag);
  if (!own_presence_.active()) return;
  const int state = hooks_.connectivity ? hooks_.connectivity() : 0;
  // A connectivity value of 1 sends open and 2 sends closed; any other value, including 0 when
  // there is no hook, sends no NOTIFY.
  if (state == 1) send_notify(own_presence_, "open");
  if (state == 2) send_notify(own_presence_, "closed");
}

void message_router::handle_other(sip::packet& p, const udp_endpoint& source, const uint8_t* data, size_t length) {
  // Messages whose Via carries branch=noforward are dropped without any response.
  if (p.header_view("via").find("branch=noforward") != std::string_view::npos) return;
  if (table_.local_user.empty()) {
    tsy::log("not registered!");
    return;
  }
  if (tunnel_) tunnel_->on_message_from_user_agent(p);
  const bool request = p.method() != "sip/2.0";
  // Responses parse with the method "sip/2.0"; neither they nor an ACK ever get an error answer.
  const bool answerable = request && p.method() != "ack";
  int result = forward_to_peer(p, std::string(reinterpret_cast<const char*>(data), length));
  // -2 is answered 404 and then handled as 1, and -1 is answered 480; any result other than 0
  // leads on to the re-announce below.
  if (result == -2) {
    if (answerable) send_error(p, source, 404, "Not Found", failed_to_deliver);
    result = 1;
  } else if (result == -1 && answerable) {
    send_error(p, source, 480, "Temporarily Unavailable", failed_to_deliver);
  }
  if (result != 0) {
    if (const auto key = decode_key_text(extract_user(p.header_view("to")))) {
      subscription& s = table_.at_key(*key);
      // The contact named in To is announced again, but at most once per repeat_spacing since its
      // last announce.
      if (ticks_since(now(), s.last_announce) >= subscription_table::repeat_spacing) table_.AnnounceSubscription(s);
    }
  }
  // A tick is scheduled after every forwarded message, whether or not the delivery succeeded.
  if (hooks_.schedule_connection_tick) hooks_.schedule_connection_tick();
}

}  // namespace libcommunicator
