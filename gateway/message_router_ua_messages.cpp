// Messages composed for the user agent: answers, presence NOTIFY with a PIDF body, text
// MESSAGE from a contact, and error answers. Sent once, synchronously, no retransmission;
// the user agent's answers carry our "noforward" Via branch and are dropped on arrival.
#include "gateway/key_text.h"
#include "gateway/message_router.h"
#include "gateway/peer_rewrite.h"
#include "gateway/text_printf.h"
#include "platform/log.h"
#include "sip/sip_values.h"

#include <algorithm>
#include <boost/algorithm/string/predicate.hpp>

#include <random>

namespace libcommunicator {
namespace {

using boost::algorithm::iequals;
using boost::algorithm::istarts_with;

// send_to_ua sends at most this many bytes, so a longer text goes out truncated.
constexpr size_t ua_message_capacity = 2000;
constexpr std::string_view random_alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// The text between the first "<" and the next ">" (from the start without "<", to the end
// without ">").
std::string uri_of(std::string_view value) {
  // Example: "A <sip:k@h>;tag=1" gives "sip:k@h".
  if (auto open = value.find('<'); open != std::string_view::npos) value.remove_prefix(open + 1);
  if (auto close = value.find('>'); close != std::string_view::npos) value = value.substr(0, close);
  return std::string(value);
}

}  // namespace

// Each character indexes the 62-character alphabet with a value from random_below bounded by its
// size.
std::string text_random::text(size_t length) {
  std::string out;
  for (size_t i = 0; i < length; ++i)
    out += random_alphabet[random_below(random_, static_cast<uint32_t>(random_alphabet.size()))];
  return out;
}

// Copies every request header in order under its full name. Content-length is forced to 0 because
// no body follows. x-device-id is replaced when device_id is non-zero. A positive tag is added to
// To when To has none. extra_headers is inserted unchanged before the blank line, so it must carry
// its own line endings.
std::string build_response(const sip::packet& request, int code, const char* reason, int tag, uint32_t device_id,
                           std::string_view extra_headers) {
  std::string out = strprintf("SIP/2.0 %d %s\r\n", code, reason);
  // Any non-zero tag adds Sip-etag, but only a positive one is added to To.
  if (tag != 0) out += strprintf("Sip-etag: %d\r\n", tag);
  for (const auto& [written, value] : request.headers()) {
    // A compact form ("t", "l") is answered under its full name.
    const std::string_view full = written.size() == 1 ? sip::detail::full_header_name(written[0]) : std::string_view();
    const std::string_view name = full.empty() ? written : full;
    if (iequals(name, "content-length")) {
      out += "content-length: 0\r\n";
    } else if (iequals(name, "x-device-id") && device_id != 0) {
      out += strprintf("x-device-id: %x\r\n", device_id);
    } else if (iequals(name, "to")) {
      out += "to: ";
      out += value;
      // A request within a dialog already carries our tag; it is answered with that one.
      if (tag > 0 && !sip::header_param(value, "tag")) out += strprintf(";tag=%d", tag);
      out += "\r\n";
    } else {
      out += name;
      out += ": ";
      out += value;
      out += "\r\n";
    }
  }
  out += extra_headers;
  out += "\r\n";
  return out;
}

void message_router::send_to_ua(const std::string& text, const udp_endpoint& to, const char* failure_format) {
  boost::system::error_code error;
  // The failure format receives address, port, error code and message, in that order.
  sip_socket_.send_to(to, text.data(), std::min(text.size(), ua_message_capacity), error);
  if (!error) return;
  if (failure_format == nullptr)
    tsy::log("   \33[41mFAILED TO SEND RESPONSE: (%d) %s\33[0m", error.value(), error.message().c_str());
  else
    tsy::log(failure_format, to.address().to_string().c_str(), to.port(), error.value(), error.message().c_str());
}

void message_router::send_response(const sip::packet& request, const udp_endpoint& to, int code, const char* reason,
                                   int tag, std::string_view extra_headers) {
  // Device id 0 leaves any x-device-id header copied unchanged.
  const std::string text = build_response(request, code, reason, tag, 0, extra_headers);
  tsy::log("===> [internal] %s:%d", to.address().to_string().c_str(), to.port());
  send_to_ua(text, to, nullptr);
}

// A standard client takes our requests at its registered Contact; our own user agent at
// its subscriber address.
std::string message_router::target_of(const subscription& record) const {
  // An empty registered contact falls back to the subscriber URI.
  if (record.standard_client && !registered_contact_.empty()) return registered_contact_;
  return uri_of(record.subscriber);
}

constexpr const char* notification_failure = "   \33[41mFAILED TO SEND NOTIFICATION to %s:%d: (%d) %s\33[0m";

// Sends a presence NOTIFY with a PIDF body, where basic is "open" or "closed". It goes to the
// subscription's user-agent address and takes a new CSeq.
void message_router::send_notify(subscription& record, const char* basic) {
  const std::string branch = "noforward" + random_.text(6);
  const uint16_t port = sip_socket_.local_port();
  const std::string entity = uri_of(record.watched);
  // Standard clients read presence documents in different ways: one tuple written with the
  // namespace prefix and the same status in a second tuple in the default namespace.
  const char* document =
      record.standard_client
          ? "<impp:presence xmlns:impp=\"urn:ietf:params:xml:ns:pidf\" xmlns=\"urn:ietf:params:xml:ns:pidf\" "
            "entity=\"%1$s\"><impp:tuple id=\"Orvanta Communicator\"><impp:status><impp:basic>%2$s</impp:basic>"
            "</impp:status><impp:contact priority=\"1.0\">%1$s</impp:contact></impp:tuple><tuple id=\"tessary\">"
            "<status><basic>%2$s</basic></status></tuple></impp:presence>"
          : "<impp:presence xmlns:impp=\"urn:ietf:params:xml:ns:pidf\" entity=\"%1$s\"><impp:tuple id=\"Orvanta "
            "Communicator\"><impp:status><impp:basic>%2$s</impp:basic></impp:status><impp:contact "
            "priority=\"1.0\">%1$s</impp:contact></impp:tuple></impp:presence>";
  const std::string body = strprintf(document, entity.c_str(), basic);
  // Remaining time in whole seconds, truncated: 90.9 s gives 90. It is negative once expiry has
  // passed, and no_time gives 0.
  const int64_t expires = record.expiry == no_time ? 0 : (record.expiry - now()) / int64_t(ticks_per_second);
  const int cseq = record.cseq++;
  std::string text;
  text += strprintf("NOTIFY %s SIP/2.0\r\n", target_of(record).c_str());
  text += strprintf("Via: SIP/2.0/UDP 127.0.0.1:%d;branch=%s\r\n", port, branch.c_str());
  text += strprintf("From: %s;tag=%d\r\n", record.watched.c_str(), record.tag);
  // The From tag and Sip-etag both carry record.tag, so they stay the same across NOTIFYs of the
  // dialog.
  text += strprintf("Sip-etag: %d\r\n", record.tag);
  // A standard client sends its requests within the dialog to this Contact.
  const std::string contact = record.standard_client ? replace_host_port(record.watched, port) : record.watched;
  text += strprintf("Contact: %s;methods=\"MESSAGE, SUBSCRIBE, NOTIFY\"\r\n", contact.c_str());
  text += strprintf("To: %s\r\n", record.subscriber.c_str());
  text += "User-Agent: Orvanta Chat/0.1\r\n";
  text += strprintf("Call-ID:  %s\r\n", record.dialog_id.c_str());
  text += "Event: presence\r\n";
  if (record.standard_client && expires <= 0)
    text += "Subscription-State: terminated;reason=timeout\r\n";  // the answer to an unsubscribe ends it
  else
    text += strprintf("Subscription-State: active;expires=%d\r\n", static_cast<int>(expires));
  text += "Max-Forwards: 10\r\n";
  text += strprintf("CSeq: %d NOTIFY\r\n", cseq);
  text += "Content-Type: application/pidf+xml\r\n";
  text += strprintf("Content-Length: %d\r\n", static_cast<int>(body.size()));
  text += "\r\n";
  text += body;
  tsy::log("===> [internal] %s:%d", record.ua_address.address().to_string().c_str(), record.ua_address.port());
  send_to_ua(text, record.ua_address, notification_failure);
}

// From carries the contact's key, so the user agent shows the text as coming from the contact
// within the subscription's dialog.
void message_router::send_message_to_ua(subscription& record, const std::string& message) {
  const std::string suffix = random_.text(7);
  const uint16_t port = sip_socket_.local_port();
  const int cseq = record.cseq++;
  std::string text;
  text += strprintf("MESSAGE %s SIP/2.0\r\n", target_of(record).c_str());
  text += strprintf("to: %s\r\n", record.subscriber.c_str());
  text += "max-forwards: 10\r\n";
  text += strprintf("cseq: %d MESSAGE\r\n", cseq);
  text += strprintf("from: <sip:%s>\r\n", key_to_text(record.contact_key).c_str());
  text += strprintf("via: SIP/2.0/UDP 127.0.0.1:%d;branch=noforward%s\r\n", port, suffix.c_str());
  text += "content-type: text/plain\r\n";
  text += "user-agent: Orvanta Chat/0.1\r\n";
  text += strprintf("call-id: %s\r\n", record.dialog_id.c_str());
  text += strprintf("content-length: %d\r\n", static_cast<int>(message.size()));
  text += "\r\n";
  text += message;
  send_to_ua(text, record.ua_address, notification_failure);
}

void message_router::send_error(const sip::packet& request, const udp_endpoint& to, int code, const char* reason,
                                const char* text) {
  // The error answer always goes out. The extra text MESSAGE is sent only for a plain-text MESSAGE
  // from a user agent whose User-Agent starts with "purple/".
  send_response(request, to, code, reason, 0);
  if (request.method() != "message" || !iequals(request.header_view("content-type"), "text/plain") ||
      !istarts_with(request.header_view("user-agent"), "purple/"))
    return;
  const std::string to_value = request.header("to");
  if (const auto key = contact_key_of(to_value)) {
    send_message_to_ua(table_.at_key(*key), text);
    return;
  }
  tsy::log("sending error message; unexpected 'to'-field: %s\n", to_value.c_str());
}

void message_router::presence_changed(subscription& record) {
  // The peak is updated even for subscriptions without notify_presence.
  counters_.devices_online_peak = std::max(counters_.devices_online_peak, live_contact_devices());
  if (!record.notify_presence) return;
  send_notify(record, record.has_live_device() ? "open" : "closed");
}

int64_t message_router::live_contact_devices() const {
  // Counts devices not marked gone across all contacts.
  int64_t live = 0;
  for (const auto& s : table_.all())
    for (const auto& [id, d] : s->devices)
      if (!d.gone) ++live;
  return live;
}

// Returns the highest count since the last call and restarts the period from the current count.
// Example: peak 5 and now 2 returns 5 and stores 2.
int64_t message_router::take_devices_online_peak() {
  const int64_t now_live = live_contact_devices();
  const int64_t peak = std::max(counters_.devices_online_peak, now_live);
  counters_.devices_online_peak = now_live;
  return peak;
}

}  // namespace libcommunicator
