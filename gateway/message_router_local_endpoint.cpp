// The loopback SIP endpoint: REGISTER, SUBSCRIBE and PUBLISH are answered here; every
// other request and every response goes to peer routing, and undeliverable requests are
// answered 404 or 480.
#include "gateway/key_text.h"
#include "gateway/message_router.h"
#include "platform/deployment.h"
#include "platform/log.h"
#include "sip/sip_values.h"
#include "voice/rtp_tunnel_manager.h"
#include "voice/sdp_rewrite.h"

#include <boost/algorithm/string/predicate.hpp>

#include <array>
#include <charconv>

namespace libcommunicator {
namespace {

// Monotonic clock ticks per second, used to turn expiry seconds into clock units.
constexpr int64_t second = ticks_per_second;
// Body text of the 404 and 480 answers sent when a forwarded request cannot be delivered.
constexpr const char* failed_to_deliver = "*FAILED TO DELIVER MESSAGE*";

bool is_loopback(const boost::asio::ip::address& address) {
  if (address.is_v4()) return (address.to_v4().to_uint() >> 24) == 127;
  return address.to_v6().is_loopback();
}

// The decimal value of a header; 0 when absent or not a number.
long decimal(std::string_view text) {
  long value = 0;
  // from_chars does not accept a leading plus, so it is dropped first. Parsing stops at the first
  // non-digit, so "60 ;x" gives 60, and a failed parse leaves 0.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// A registration that names no expiry lasts this long.
constexpr long default_registration_seconds = 3600;

// Methods are matched in lower case, as p.method() is compared everywhere in this file.
constexpr std::array<std::string_view, 11> forwarded_methods = {
    "invite", "ack", "bye", "cancel", "message", "info", "update", "prack", "options", "notify", "refer"};
constexpr const char* allow_line =
    "Allow: REGISTER, SUBSCRIBE, PUBLISH, MESSAGE, INVITE, ACK, BYE, CANCEL, OPTIONS, INFO, UPDATE, PRACK, NOTIFY, "
    "REFER\r\n";
constexpr const char* message_accept_line = "Accept: text/plain, application/im-iscomposing+xml\r\n";

bool is_forwarded(const std::string& method) {
  return std::find(forwarded_methods.begin(), forwarded_methods.end(), method) != forwarded_methods.end();
}

// Our embedded user agent subscribes with a Contact that names no user
// ("sip:127.0.0.1:port") or with none; a standard client's Contact names one. Such a
// client is sent our loopback address as Contact and presence documents that also tell
// the status in the default namespace.
bool is_standard_client(const sip::packet& subscribe) {
  // Only the first Contact value is looked at, and inside brackets only up to '>', so an '@' in
  // parameters after the URI does not count.
  std::string_view contact = sip::first_value(subscribe.header_view("contact"));
  if (const size_t open = contact.find('<'); open != std::string_view::npos)
    contact = contact.substr(open, contact.find('>', open) - open);
  return contact.find('@') != std::string_view::npos;
}

// The URI of a Contact value: inside "<...>", or up to its parameters; empty for "*" or
// anything but a SIP URI.
std::string contact_uri(std::string_view contact) {
  if (const size_t open = contact.find('<'); open != std::string_view::npos)
    contact = contact.substr(open + 1, contact.find('>', open) - open - 1);
  else
    contact = contact.substr(0, contact.find(';'));
  while (!contact.empty() && (contact.back() == ' ' || contact.back() == '\t')) contact.remove_suffix(1);
  // A "*" Contact or any other scheme ends here, which leaves registered_contact_ empty.
  if (!boost::algorithm::istarts_with(contact, "sip:") && !boost::algorithm::istarts_with(contact, "sips:")) return {};
  return std::string(contact);
}

bool answered_here(const std::string& method) {
  return method == "register" || method == "subscribe" || method == "publish";
}

// The option tags of every header line named `name` (Require, Proxy-Require), joined for
// an Unsupported header.
std::string option_tags(const sip::packet& p, std::string_view name) {
  // The values of repeated headers of that name are joined with ", " in header order; none gives
  // an empty string, meaning nothing to refuse.
  std::string tags;
  for (const auto& [header, value] : p.headers()) {
    if (!boost::algorithm::iequals(header, name)) continue;
    for (const std::string_view tag : sip::split_values(value)) {
      if (!tags.empty()) tags += ", ";
      tags += tag;
    }
  }
  return tags;
}

// A MESSAGE body we can carry: none, plain text, or a composing indication.
bool is_message_type(std::string_view content_type, bool has_body) {
  // Parameters such as charset are ignored, so "text/plain; charset=utf-8" is accepted. A missing
  // Content-Type is accepted only when there is no body.
  std::string_view type = content_type.substr(0, content_type.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  if (type.empty()) return !has_body;
  return boost::algorithm::iequals(type, "text/plain") ||
         boost::algorithm::iequals(type, "application/im-iscomposing+xml");
}

// The event package a SUBSCRIBE asks for is presence: its Event names it (parameters
// aside), or, without Event, its Allow-Events lists it.
bool asks_for_presence(const sip::packet& subscribe) {
  if (!subscribe.has_header("event"))
    return subscribe.header_view("allow-events").find("presence") != std::string_view::npos;
  std::string_view package = subscribe.header_view("event");
  package = package.substr(0, package.find(';'));
  while (!package.empty() && (package.back() == ' ' || package.back() == '\t')) package.remove_suffix(1);
  return package == "presence";
}

}  // namespace

message_router::message_router(socket_wrapper& sip_socket, identity_store& identities, monotonic_clock clock,
                               text_random random)
    : sip_socket_(sip_socket), identities_(identities), clock_(clock), random_(std::move(random)), table_(clock) {
  // Lets the subscription table ask whether the user agent currently watches its own presence.
  table_.set_self_subscribed([this] { return own_presence_.active(); });
  // Starts with a publisher that has no DHT put, so announces complete at once until a put is
  // installed.
  set_presence_put(nullptr);
}

void message_router::set_presence_put(presence_publisher::put_function put) {
  // The hook reads publisher_ each time it runs, so after a later set_presence_put it uses the new
  // publisher.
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
    // In local-only mode, datagrams from a non-loopback source are dropped before parsing.
    if (local_only_ && !is_loopback(source.address())) {
      tsy::log("packet originating from non-loopback on local socket: %s:%d", address.c_str(), source.port());
      return;
    }
    // The sender check applies only to loopback sources; non-loopback ones get here only when
    // local_only_ is false.
    if (sender_check_ && is_loopback(source.address()) && !sender_check_(source)) return;
    // Datagrams of four bytes or less are taken as keep-alives and ignored.
    if (length <= 4) {
      tsy::log("\33[36mkeepalive from UAC\33[0m");
      return;
    }
    sip::packet p(reinterpret_cast<const char*>(data), length, false);
    tsy::log("<=== [internal] %s:%d", address.c_str(), source.port());
    const std::string& method = p.method();
    if (method == "publish") tsy::log("\33[36mPUBLISH %s\33[0m", p.uri().c_str());
    // Responses (method "sip/2.0") skip the request checks and go to handle_other. A request that
    // accept_request already answered stops here.
    if (method != "sip/2.0" && !accept_request(p, source)) return;
    if (method == "register")
      handle_register(p, source);
    else if (method == "subscribe")
      handle_subscribe(p, source);
    else if (method == "publish")
      handle_publish(p, source);
    else
      handle_other(p, source, data, length);
  } catch (const sip::packet::parse_error& e) {
    tsy::log("incoming_sip_packet: unknown packet from: %s:%d %s", address.c_str(), source.port(), e.message());
  } catch (const std::exception& e) {
    tsy::log("error in incoming_sip_packet: %s:%d [%s]", address.c_str(), source.port(), e.what());
  }
}

// The address of record names the identity (for our own user agent it equals the Contact
// user); without a user in To, the Contact's.
std::string message_router::register_name(const sip::packet& p) const {
  std::string_view to = p.header_view("to");
  if (const size_t open = to.find('<'); open != std::string_view::npos) to = to.substr(open, to.find('>', open) - open);
  if (to.find('@') != std::string_view::npos) return extract_user(to);
  return extract_user(sip::first_value(p.header_view("contact")));
}

void message_router::handle_register(const sip::packet& p, const udp_endpoint& source) {
  const std::string_view contact = sip::first_value(p.header_view("contact"));
  // Neither Contact nor Expires means a query of the current bindings.
  if (contact.empty() && !p.has_header("expires")) {
    // A query of the bindings: nothing changes.
    send_response(p, source, 200, "OK", 0);
    return;
  }
  long expires = 0;
  std::string granted;  // an Expires line when the client named no expiry at all
  // An Expires header wins over the Contact's expires parameter. A "*" Contact with neither leaves
  // expires at 0, which removes the registration.
  if (p.has_header("expires")) {
    expires = decimal(p.header_view("expires"));
  } else if (const auto param = sip::header_param(contact, "expires")) {
    expires = decimal(*param);
  } else if (contact != "*") {
    expires = default_registration_seconds;
    granted = "Expires: " + std::to_string(expires) + "\r\n";
  }
  // A zero, negative or unparsable expiry unregisters. Every subscription is withdrawn and the
  // contact forgotten before the 200.
  if (expires <= 0) {
    table_.withdraw_all(nullptr, 0);  // entries withdrawn, subscriptions dropped
    registered_contact_.clear();
    send_response(p, source, 200, "OK", 0);
    return;
  }
  const std::string user = register_name(p);
  // When the deployment does not let REGISTER create identities, an unknown name is refused before
  // get_or_create_keys could make one.
  if (!tsy::current_deployment().register_creates_identity && !identities_.find_keys(user)) {
    tsy::log("REGISTER of an unknown identity refused: %s", user.c_str());
    send_response(p, source, 404, "Not Found", 0);
    return;
  }
  // Set before the keys are fetched, so start_connection_manager looks up this same name.
  table_.local_user = user;
  const auto keys = identities_.get_or_create_keys(user);
  if (!keys) {
    tsy::log("failed to create keypair\n");
    send_response(p, source, 500, "Failed to create keypair", 0);
    return;
  }
  tsy::log("my name: \"%s\" key: \"%s\"", user.c_str(), key_to_text(keys->public_key).c_str());
  // A new registration (a restarted client: new Call-ID and Contact) replaces the binding.
  registered_contact_ = contact_uri(contact);
  // Does nothing once a connection table is set, so a re-registration keeps the existing table.
  start_connection_manager();
  // Only a registration that named no expiry gets an Expires line granting the default 3600
  // seconds.
  send_response(p, source, 200, "OK", random_.tag(), granted);
}

bool message_router::accept_request(const sip::packet& p, const udp_endpoint& source) {
  const std::string& method = p.method();
  // ACK is never answered, so it passes every check.
  if (method == "ack") return true;
  // Proxy-Require is refused for every method but ACK. Require is refused only for the methods
  // answered here and is not checked for forwarded requests.
  if (const std::string tags = option_tags(p, "proxy-require"); !tags.empty()) {
    send_response(p, source, 420, "Bad Extension", 0, "Unsupported: " + tags + "\r\n");
    return false;
  }
  if (answered_here(method)) {
    if (const std::string tags = option_tags(p, "require"); !tags.empty()) {
      send_response(p, source, 420, "Bad Extension", 0, "Unsupported: " + tags + "\r\n");
      return false;
    }
    return true;
  }
  if (!is_forwarded(method)) {
    tsy::log("method not allowed: %s", method.c_str());
    send_response(p, source, 405, "Method Not Allowed", 0, allow_line);
    return false;
  }
  // Refused only when the value parses to 0 or less and holds just '+', '0' and spaces, such as
  // "0", "+0" or an empty value. "-1" or "0x" pass this check.
  if (p.has_header("max-forwards") && decimal(p.header_view("max-forwards")) <= 0 &&
      p.header_view("max-forwards").find_first_not_of("+0 ") == std::string_view::npos) {
    send_response(p, source, 483, "Too Many Hops", 0);
    return false;
  }
  if (method == "message" && !is_message_type(p.header_view("content-type"), !p.body_view().empty())) {
    send_response(p, source, 415, "Unsupported Media Type", 0, message_accept_line);
    return false;
  }
  // A request for which offer_not_carried holds is refused 488 before any peer sees it.
  if (offer_not_carried(p)) {
    tsy::log("no audio we can carry in the SDP of a %s", method.c_str());
    send_response(p, source, 488, "Not Acceptable Here", 0);
    return false;
  }
  // An OPTIONS whose To names no key is answered with the communicator's own capabilities and not
  // forwarded; one naming a key goes on to that peer.
  if (method == "options" && !contact_key_of(p.header_view("to"))) {
    // Asked of the communicator itself.
    send_response(p, source, 200, "OK", 0,
                  std::string(allow_line) + message_accept_line + "Allow-Events: presence\r\n");
    return false;
  }
  return true;
}

void message_router::start_connection_manager() {
  // connections_ stays null until set_connection_table is called, so a second REGISTER before then
  // runs the create hook again.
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
  // A SUBSCRIBE before any REGISTER is dropped without an answer.
  if (table_.local_user.empty()) {
    tsy::log("not registered!");
    return;
  }
  std::string user = extract_user(p.uri());
  // A refresh within the dialog targets the subscriber's own contact: the To names the
  // watched user.
  if (user != table_.local_user && !decode_key_text(user)) {
    const std::string watched = extract_user(p.header_view("to"));
    if (watched == table_.local_user || decode_key_text(watched)) user = watched;
  }
  const bool self = user == table_.local_user;
  if (!asks_for_presence(p)) {
    send_response(p, source, 489, "Bad Event", 0, "Allow-Events: presence\r\n");
    tsy::log("don't know what to do with this subscription");
    return;
  }

  const std::string from = p.header("from"), to = p.header("to"), call_id = p.header("call-id");
  const int tag = random_.tag();
  const bool has_expires = p.has_header("expires");
  const long expires = decimal(p.header_view("expires"));
  const bool unsubscribe = has_expires && expires == 0;
  // Example: Expires 30 gives 60 s, Expires 600 gives 600 s, and a missing or zero Expires gives
  // 300 s.
  const int64_t expiry = now() + (expires == 0 ? 300 : std::max(expires, 60L)) * second;

  std::optional<public_key_t> contact;
  if (!self) {
    contact = decode_key_text(user);
    // An invalid key still gets a 200 and, unless it is an unsubscribe, one "closed" NOTIFY from a
    // temporary record that is never stored.
    if (!contact) {
      tsy::log("subscribe to unknown user, [invalid key]: %s (len=%d expected 64)", p.uri().c_str(),
               static_cast<int>(p.uri().size()));
      send_response(p, source, 200, "OK", tag);
      if (!unsubscribe) {
        subscription temporary;
        temporary.dialog_id = call_id;
        temporary.expiry = expiry;
        temporary.ua_address = source;
        temporary.cseq = 1;
        temporary.subscriber = from;
        temporary.watched = from;
        temporary.tag = tag;
        temporary.standard_client = is_standard_client(p);
        send_notify(temporary, "closed");
        tsy::log("unknown subscription: %s", lenient_key_hex(user).c_str());
      } else {
        tsy::log("removing unknown subscription: %s", lenient_key_hex(user).c_str());
      }
      return;
    }
  }

  const std::string from_user = extract_user(from);
  // The subscriber's From user must be a known identity; the 404 carries the dialog tag.
  const auto keys = identities_.find_keys(from_user);
  if (!keys) {
    tsy::log("could not find any keys for user. %s\n", from_user.c_str());
    send_response(p, source, 404, "No such user", tag);
    return;
  }
  send_response(p, source, 200, "OK", tag);

  subscription fresh;
  // A self-subscription overwrites own_presence_ in place. A contact subscription fills a local
  // record that is handed to the table.
  subscription& record = self ? own_presence_ : fresh;
  record.own_key = keys->public_key;
  record.dialog_id = call_id;
  record.expiry = expiry;
  record.ua_address = source;
  record.tag = tag;
  record.subscriber = from;
  record.watched = to;
  record.standard_client = is_standard_client(p);
  record.cseq = 1;
  if (self) {
    record.contact_key = {};
    record.device_id = 0;
    if (unsubscribe) {
      // Unsubscribing from oneself clears own_presence_ after the 200 and sends no NOTIFY.
      record.clear();
      return;
    }
    send_notify(record, "open");
    return;
  }
  record.contact_key = *contact;
  record.contact_name = key_to_text(*contact);  // one name per key, however the client wrote it
  record.local_identity = from_user;
  // Depends only on the installation id and the contact key, so every subscription to that contact
  // from this installation gets the same id.
  record.device_id = device_id_for(identities_.installation_id(), *contact);
  record.notify_presence = true;
  // An unsubscribe ends the subscription: the table withdraws our entry and drops it.
  if (unsubscribe) record.expiry = no_time;
  tsy::log("adding user: %s", p.uri().c_str());
  // The first NOTIFY is "open" when the stored record already knows a device. It is "closed" when
  // it knows none or when the table returned no record.
  if (subscription* stored = table_.AddOrUpdateSubscription(record))
    send_notify(*stored, stored->devices.empty() ? "closed" : "open");
  else
    send_notify(record, "closed");
}

void message_router::handle_publish(const sip::packet& p, const udp_endpoint& source) {
  // Reuses the own-presence dialog's tag while the user agent watches itself, otherwise a fresh
  // one.
  const int tag = own_presence_.active() ? own_presence_.tag : random_.tag();
  send_response(p, source, 200, "OK", tag);
  if (!own_presence_.active()) return;
  // Only 1 (online) and 2 (offline) send a NOTIFY; 0 (unknown) and 3 (changed) get just the 200.
  const int state = hooks_.connectivity ? hooks_.connectivity() : 0;
  if (state == 1) send_notify(own_presence_, "open");
  if (state == 2) send_notify(own_presence_, "closed");
}

void message_router::handle_other(sip::packet& p, const udp_endpoint& source, const uint8_t* data, size_t length) {
  // A datagram whose Via carries branch=noforward is dropped silently, before the voice tunnel or
  // routing sees it.
  if (p.header_view("via").find("branch=noforward") != std::string_view::npos) return;
  if (table_.local_user.empty()) {
    tsy::log("not registered!");
    return;
  }
  if (tunnel_) tunnel_->on_message_from_user_agent(p);
  const bool request = p.method() != "sip/2.0";
  const bool answerable = request && p.method() != "ack";
  // A result of -2 is answered 404 and then treated as 1, and -1 is answered 480. ACKs and
  // responses are never answered.
  int result = forward_to_peer(p, std::string(reinterpret_cast<const char*>(data), length));
  if (result == -2) {
    if (answerable) send_error(p, source, 404, "Not Found", failed_to_deliver);
    result = 1;
  } else if (result == -1 && answerable) {
    send_error(p, source, 480, "Temporarily Unavailable", failed_to_deliver);
  }
  // Any nonzero result re-announces the subscription of the contact named in To. This happens at
  // most once per repeat_spacing since its last announce.
  if (result != 0) {
    if (const auto key = contact_key_of(p.header_view("to"))) {
      subscription& s = table_.at_key(*key);
      if (ticks_since(now(), s.last_announce) >= subscription_table::repeat_spacing) table_.AnnounceSubscription(s);
    }
  }
  // The connection tick is scheduled after every routed packet, whatever the result.
  if (hooks_.schedule_connection_tick) hooks_.schedule_connection_tick();
}

}  // namespace libcommunicator
