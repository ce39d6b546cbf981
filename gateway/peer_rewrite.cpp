/*
 * Rewrites SIP text in both directions between the user agent and peers. print_for_peer replaces
 * our local user in From (requests) or To (responses) with our key text. It also lowers the case
 * of the contact's key and consumes a top Route that points at loopback, then lets sip::print
 * substitute the changed values. print_for_ua restores the subscriber's user on the other side and
 * points Contact and Via at the loopback address and our SIP port. replace_user, replace_host_port
 * and replace_sent_by are the offset-based edits of single header values they share.
 * looks_like_sip screens raw bytes before any parsing.
 */
#include "gateway/peer_rewrite.h"

#include "gateway/key_text.h"
#include "sip/sip_values.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>

namespace libcommunicator {
namespace {

// The value with [start, end) replaced by our loopback address and the given port.
std::string with_loopback_address(std::string_view value, size_t start, size_t end, uint16_t port) {
  std::string out(value.substr(0, start));
  out += "127.0.0.1:" + std::to_string(port);
  out += value.substr(end);
  return out;
}

struct parties {
  std::string from, to;
};

// From and To of the packet, with the user of To (replace_to) or of From set to `user`.
parties with_user_replaced(const sip::packet& packet, bool replace_to, std::string_view user) {
  // replace_to selects which of the two copies gets the new user; the other stays as received.
  parties p{packet.header("from"), packet.header("to")};
  std::string& side = replace_to ? p.to : p.from;
  side = replace_user(side, user);
  return p;
}

bool is_response(const sip::packet& packet) { return packet.method() == "sip/2.0"; }

bool is_loopback_host(std::string_view host) {
  if (host == "localhost") return true;
  boost::system::error_code error;
  const auto address = boost::asio::ip::make_address(std::string(host), error);
  return !error && address.is_loopback();
}

// The top Route value names this communicator when it points at loopback: it is used up
// here (RFC 3261 16.4) and the rest of that header line stays.
struct route_rest {
  bool strip = false;
  std::string rest;
};

route_rest consume_own_route(const sip::packet& packet) {
  if (!packet.has_header("route")) return {};
  const auto values = sip::split_values(packet.header_view("route"));
  if (values.empty() || !is_loopback_host(sip::uri_host(values.front()))) return {};
  route_rest r{true, {}};
  for (size_t i = 1; i < values.size(); ++i) {
    if (!r.rest.empty()) r.rest += ", ";
    r.rest += values[i];
  }
  return r;
}

}  // namespace

std::string replace_user(std::string_view value, std::string_view text) {
  // Example: "<sip:ab@host>;tag=1" with "k" gives "<sip:k@host>;tag=1". Without '@', the user runs
  // to the first ';' or the end of the value. The "sip:" prefix is skipped only when the URI is
  // longer than the prefix itself.
  if (value.empty()) return std::string(value);
  const size_t open = value.find('<');
  const size_t uri_start = open == std::string_view::npos ? 0 : open + 1;
  size_t uri_end = value.find('>', uri_start);
  if (uri_end == std::string_view::npos) uri_end = value.size();
  const std::string_view uri = value.substr(uri_start, uri_end - uri_start);
  const size_t user_start = uri_start + (uri.size() >= 5 && uri.substr(0, 4) == "sip:" ? 4 : 0);
  size_t at = uri.rfind('@');
  at = at == std::string_view::npos || uri_start + at < user_start ? uri_end : uri_start + at;
  const size_t semicolon = value.find(';', user_start);
  const size_t user_end = std::min(at, semicolon);
  std::string out(value.substr(0, user_start));
  out += text;
  out += value.substr(user_end);
  return out;
}

std::string replace_host_port(std::string_view value, uint16_t port) {
  const size_t at = value.find('@');
  if (at == std::string_view::npos) return std::string(value);
  size_t end = value.find_first_of(";>", at + 1);
  if (end == std::string_view::npos) end = value.size();
  return with_loopback_address(value, at + 1, end, port);
}

std::string replace_sent_by(std::string_view value, uint16_t port) {
  size_t start = value.find_first_not_of(' ');
  if (start == std::string_view::npos) start = value.size();
  const size_t blank = value.find(' ', start);
  start = blank == std::string_view::npos ? 0 : blank + 1;
  size_t end = value.find(';', start);
  if (end == std::string_view::npos) end = value.size();
  return with_loopback_address(value, start, end, port);
}

size_t print_for_peer(const sip::packet& packet, char* buffer, size_t capacity, std::string_view local_key_text) {
  const bool response = is_response(packet);
  parties p = with_user_replaced(packet, response, local_key_text);
  if (!response) {
    // A client may write the contact's key in upper case; peers read lower case.
    const std::string user = extract_user(p.to);
    if (const auto key = decode_key_text(user); key && user != key_to_text(*key))
      p.to = replace_user(p.to, key_to_text(*key));
  }
  std::string contact = packet.header("contact");
  const bool has_contact = packet.has_header("contact");
  if (has_contact) contact = replace_user(contact, local_key_text);
  // Only requests are checked for a Route naming this communicator.
  const route_rest route = response ? route_rest{} : consume_own_route(packet);
  bool route_seen = false;
  return sip::print(
      packet, buffer, capacity,
      [&](std::string_view name, std::string_view& value) {
        if (name == "from")
          value = p.from;
        else if (name == "to")
          value = p.to;
        else if (name == "contact" && has_contact)
          value = contact;
        else if (name == "route" && route.strip && !route_seen) {
          route_seen = true;
          value = route.rest;
          return !route.rest.empty();
        }
        return true;
      },
      sip::identity_body{});
}

size_t print_for_ua(const sip::packet& packet, char* buffer, size_t capacity, uint16_t sip_port,
                    std::string_view local_user, std::string_view registered_contact) {
  // Here the user goes into To for requests and into From for responses, the opposite of
  // print_for_peer.
  const parties p = with_user_replaced(packet, !is_response(packet), local_user);
  const bool has_contact = packet.has_header("contact");
  const bool has_via = packet.has_header("via");
  const std::string contact = has_contact ? replace_host_port(packet.header_view("contact"), sip_port) : "";
  const std::string via = has_via ? replace_sent_by(packet.header_view("via"), sip_port) : "";
  std::string uri;
  // The request URI becomes the registered contact for requests when one is known. Otherwise only
  // a "sip:" URI has its user replaced, and anything else leaves uri empty.
  if (!is_response(packet) && !registered_contact.empty())
    uri = registered_contact;
  else if (packet.uri().rfind("sip:", 0) == 0)
    uri = replace_user(packet.uri(), local_user);
  return sip::print(
      packet, buffer, capacity,
      [&](std::string_view name, std::string_view& value) {
        if (name == "from")
          value = p.from;
        else if (name == "to")
          value = p.to;
        else if (name == "contact" && has_contact)
          value = contact;
        else if (name == "via" && has_via)
          value = via;
        return true;
      },
      sip::identity_body{}, uri);
}

bool looks_like_sip(const char* data, size_t length) {
  const std::string_view text(data, length);
  // A response needs "SIP/2.0" and more than 8 bytes. A request needs a first line ended by CR or
  // LF, printable ASCII only, with exactly two spaces, such as "INVITE sip:k SIP/2.0". Text
  // without any line end is rejected.
  if (length > 8 && text.substr(0, 7) == "SIP/2.0") return true;
  const size_t end = text.find_first_of("\r\n");
  if (end == std::string_view::npos) return false;
  const std::string_view line = text.substr(0, end);
  if (!std::all_of(line.begin(), line.end(), [](char c) { return c >= 0x20 && c <= 0x7E; })) return false;
  return std::count(line.begin(), line.end(), ' ') == 2;
}

}  // namespace libcommunicator
