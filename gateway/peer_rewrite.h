// Rewriting of SIP text between the two links: towards peers every user part names a key
// text; towards the user agent every user part names the local user and every address is
// 127.0.0.1 at the communicator's SIP port.
#pragma once

#include "sip/sip_packet.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace libcommunicator {

// The user part of a header value or URI replaced by `text`.
std::string replace_user(std::string_view value, std::string_view text);
// Contact: everything after the first "@" up to ";" or ">" becomes 127.0.0.1:port.
std::string replace_host_port(std::string_view value, uint16_t port);
// Via: the sent-by after the first blank (leading blanks skipped) becomes 127.0.0.1:port.
std::string replace_sent_by(std::string_view value, uint16_t port);

constexpr size_t peer_buffer_size = 5000;
constexpr size_t ua_buffer_size = 2000;

// From (request) or To (response) and Contact name the local key text.
size_t print_for_peer(const sip::packet& packet, char* buffer, size_t capacity, std::string_view local_key_text);
// To (request) or From (response) name the local user; Contact and Via point at
// 127.0.0.1:sip_port. A request goes to the user agent's registered Contact URI when it
// has one (as a registrar and proxy sends it), else its "sip:" request URI names the
// local user.
size_t print_for_ua(const sip::packet& packet, char* buffer, size_t capacity, uint16_t sip_port,
                    std::string_view local_user, std::string_view registered_contact = {});

// More than 8 bytes starting "SIP/2.0", or a first line (ended by CR or LF) of printable
// ASCII with exactly two blanks.
bool looks_like_sip(const char* data, size_t length);

}  // namespace libcommunicator
