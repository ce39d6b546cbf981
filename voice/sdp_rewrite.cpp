/*
 * Splits an SDP body into lines and each line into space-separated fields. It then either rewrites
 * the fields that carry the audio port and addresses so the media points at loopback, or inspects
 * them to decide whether an offer is RTP over UDP and which port it names. All three public
 * functions share this splitting, so a body is parsed the same way when judged and when rewritten.
 */
#include "voice/sdp_rewrite.h"

#include <algorithm>
#include <charconv>
#include <vector>

namespace libcommunicator {
namespace {

constexpr std::string_view loopback = "127.0.0.1";
constexpr size_t prefix_length = 2;  // "m=", "o=", "c="
// Indices count fields after the two-character prefix: in "o=u 1 2 IN IP4 addr" the address is
// index 5, in "c=IN IP4 addr" index 2, and in "m=audio 4000 RTP/AVP 0" the port is 1 and the
// protocol 2.
constexpr size_t origin_address_field = 5;
constexpr size_t connection_address_field = 2;
constexpr size_t audio_port_field = 1;
constexpr size_t audio_protocol_field = 2;
constexpr size_t rtcp_address_field = 3;  // a=rtcp:PORT IN IP4 ADDRESS

// Runs of separators count as one and leading or trailing ones yield nothing, so "a\r\n\r\nb\r\n"
// gives {"a", "b"}, and empty text gives no parts.
std::vector<std::string_view> split_runs(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> parts;
  size_t start = text.find_first_not_of(separators);
  while (start != std::string_view::npos) {
    const size_t end = text.find_first_of(separators, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    start = end == std::string_view::npos ? end : text.find_first_not_of(separators, end);
  }
  return parts;
}

std::vector<std::string_view> fields_of(std::string_view line) {
  // std::min keeps substr in range for a line shorter than its prefix, which then has no fields.
  return split_runs(line.substr(std::min(prefix_length, line.size())), " ");
}

std::string rebuild(std::string_view line, const std::vector<std::string_view>& fields) {
  // The original prefix is kept and fields are joined with one space, so a rewritten "c=IN  IP4 x"
  // loses its doubled space.
  std::string out(line.substr(0, prefix_length));
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ' ';
    out += fields[i];
  }
  return out;
}

bool starts_with(std::string_view line, std::string_view prefix) { return line.substr(0, prefix.size()) == prefix; }

}  // namespace

std::string rewrite_sdp(std::string_view body, uint16_t audio_port) {
  const std::string port_text = std::to_string(audio_port);
  const std::string rtcp_text = "rtcp:" + port_text;
  std::string out;
  for (std::string_view line : split_runs(body, "\r\n")) {
    std::vector<std::string_view> fields = fields_of(line);
    if (starts_with(line, "m=audio") && fields.size() > audio_port_field) {
      fields[audio_port_field] = port_text;
    } else if (starts_with(line, "o=") && fields.size() > origin_address_field) {
      fields[origin_address_field] = loopback;
    } else if (starts_with(line, "c=") && fields.size() > connection_address_field) {
      fields[connection_address_field] = loopback;
    } else if (starts_with(line, "a=rtcp:")) {
      // The peer's own RTCP port means nothing here: RTCP goes to the tunnel's socket,
      // which drops it, rather than to some other port on loopback.
      fields[0] = rtcp_text;
      // Splitting an "a=rtcp:" line always yields at least "rtcp:...", so fields[0] exists. With
      // port 40000, "rtcp:5001" becomes "rtcp:40000".
      if (fields.size() > rtcp_address_field) fields[rtcp_address_field] = loopback;
    } else {
      // Lines matching no rule, including an m=audio, o= or c= line with too few fields, are
      // copied unchanged.
      out += line;
      out += "\r\n";
      continue;
    }
    out += rebuild(line, fields);
    out += "\r\n";
  }
  return out;
}

bool sdp_carries_audio(std::string_view body) {
  const auto lines = split_runs(body, "\r\n");
  if (lines.empty() || !starts_with(lines.front(), "v=")) return false;
  const auto well_formed = [](std::string_view line) {
    return line.size() >= prefix_length && line[0] >= 'a' && line[0] <= 'z' && line[1] == '=';
  };
  // Because sdp_audio_port succeeded, an "m=audio" line exists and the find_if below finds it.
  if (!std::all_of(lines.begin(), lines.end(), well_formed) || !sdp_audio_port(body)) return false;
  const auto audio =
      std::find_if(lines.begin(), lines.end(), [](std::string_view l) { return starts_with(l, "m=audio"); });
  const auto fields = fields_of(*audio);
  if (fields.size() <= audio_protocol_field) return false;
  const std::string_view protocol = fields[audio_protocol_field];
  return starts_with(protocol, "RTP/") || starts_with(protocol, "UDP/TLS/RTP/");
}

bool offer_not_carried(const sip::packet& request) {
  if (request.method() != "invite" && request.method() != "update") return false;
  std::string_view type = request.header_view("content-type");
  type = type.substr(0, type.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  // Parameters and trailing blanks were cut first, and ASCII capitals are lowered, so
  // "Application/SDP; x=1" matches. A missing or non-SDP type returns false.
  const bool sdp = type.size() == 15 && std::equal(type.begin(), type.end(), "application/sdp", [](char a, char b) {
                     return (a >= 'A' && a <= 'Z' ? static_cast<char>(a + 32) : a) == b;
                   });
  return sdp && !sdp_carries_audio(request.body_view());
}

std::optional<uint16_t> sdp_audio_port(std::string_view body) {
  for (std::string_view line : split_runs(body, "\r\n")) {
    if (!starts_with(line, "m=audio")) continue;
    const auto fields = fields_of(line);
    if (fields.size() <= audio_port_field) return std::nullopt;
    const std::string_view text = fields[audio_port_field];
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole field must be digits, so "49170/2" stops at '/' and gives none, as do "0" and
    // "70000". Only the first m=audio line is consulted.
    if (error != std::errc() || end != text.data() + text.size() || value < 1 || value > 65535) return std::nullopt;
    return static_cast<uint16_t>(value);
  }
  return std::nullopt;
}

}  // namespace libcommunicator
