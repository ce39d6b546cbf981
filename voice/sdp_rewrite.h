// What the voice tunnel does with a call's SDP body: tell whether it offers audio the
// tunnel can carry, point its audio at the tunnel's loopback socket, and read the RTP
// port a user agent announces.
//
// Rewriting splits the body into lines at runs of CR and LF (empty lines disappear) and
// each line, after its two-character prefix, into fields at runs of spaces:
//   m=audio PORT ...     PORT becomes the given port
//   o=... (6+ fields)    the sixth field (unicast address) becomes 127.0.0.1
//   c=... (3+ fields)    the third field (connection address) becomes 127.0.0.1
//   a=rtcp:PORT [IN IP4 ADDRESS]   PORT becomes the given port, ADDRESS 127.0.0.1: RTCP
//                        reaches the tunnel's socket (which drops it), not the peer's port
// Rebuilt lines join their fields with single spaces; other lines are copied. Every line
// ends with CR LF, the last one too, as SDP requires (a client such as baresip refuses a
// body whose last line has none).
#pragma once

#include "sip/sip_packet.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace libcommunicator {

std::string rewrite_sdp(std::string_view body, uint16_t audio_port);

// An SDP body the tunnel can carry: every line "x=..." with a lower-case letter, the
// first "v=", and a first "m=audio" line with a port (sdp_audio_port) and RTP over UDP
// ("RTP/..." or "UDP/TLS/RTP/..."): the tunnel carries datagrams only.
bool sdp_carries_audio(std::string_view body);

// An INVITE or UPDATE whose SDP offer the tunnel cannot carry (answered 488).
bool offer_not_carried(const sip::packet& request);

// The port of the first "m=audio" line; none when absent, not a number, below 1 or
// above 65535.
std::optional<uint16_t> sdp_audio_port(std::string_view body);

}  // namespace libcommunicator
