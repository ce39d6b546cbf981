/*
 * Splits and picks apart SIP header values as views into the caller's text, so every result lives
 * only as long as that text. split_values scans once, tracking quotes and angle brackets so that
 * commas inside them do not split, and first_value takes its first result. header_param and
 * uri_host narrow a single value using the same blank trimming, with header_param comparing names
 * by ASCII case folding.
 */
#include "sip/sip_values.h"

#include <algorithm>

namespace libcommunicator::sip {
namespace {

std::string_view trim_blanks(std::string_view s) {
  // CR and LF count as blanks too, so a line end left on a value is trimmed away.
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // Only ASCII capitals are folded (32 apart from lower case); any other byte must match
           // exactly.
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

std::vector<std::string_view> split_values(std::string_view value) {
  std::vector<std::string_view> out;
  const auto keep = [&](std::string_view part) {
    part = trim_blanks(part);
    if (!part.empty()) out.push_back(part);
  };
  bool quoted = false, bracketed = false;
  size_t start = 0;
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (quoted) {
      // Inside quotes a backslash skips the next character, so an escaped quote does not end the
      // string, and a comma inside quotes never splits.
      if (c == '\\')
        ++i;
      else if (c == '"')
        quoted = false;
    } else if (c == '"') {
      quoted = true;
    } else if (c == '<') {
      // Brackets do not nest: the first '>' ends the bracketed part.
      bracketed = true;
    } else if (c == '>') {
      bracketed = false;
    } else if (c == ',' && !bracketed) {
      keep(value.substr(start, i - start));
      start = i + 1;
    }
  }
  // The text after the last comma is the final value; e.g. a, <sip:b,c> gives "a" and "<sip:b,c>",
  // because the second comma is bracketed.
  if (start <= value.size()) keep(value.substr(start));
  return out;
}

std::string_view first_value(std::string_view value) {
  const auto values = split_values(value);
  return values.empty() ? std::string_view() : values.front();
}

std::optional<std::string_view> header_param(std::string_view value, std::string_view name) {
  size_t params = 0;
  // Parameters start after the last '>' when a '<' comes before it, so semicolons inside the URI
  // are not taken as parameters; otherwise they start at the first ';'.
  if (const size_t close = value.rfind('>'); close != std::string_view::npos && value.find('<') < close)
    params = close + 1;
  else if (const size_t semicolon = value.find(';'); semicolon != std::string_view::npos)
    params = semicolon;
  else
    return std::nullopt;
  std::string_view rest = value.substr(params);
  while (!rest.empty()) {
    const size_t semicolon = rest.find(';');
    if (semicolon == std::string_view::npos) break;
    rest.remove_prefix(semicolon + 1);
    const std::string_view param = rest.substr(0, rest.find(';'));
    const size_t equals = param.find('=');
    // A parameter with another name moves on to the next ';'; the name is trimmed first, so " lr "
    // matches lr.
    if (!same_name(trim_blanks(param.substr(0, equals)), name)) continue;
    if (equals == std::string_view::npos) return std::string_view();
    std::string_view v = trim_blanks(param.substr(equals + 1));
    // One pair of surrounding quotes is removed, e.g. tag="a b" gives a b.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return v;
  }
  return std::nullopt;
}

std::string_view uri_host(std::string_view value) {
  if (const size_t open = value.find('<'); open != std::string_view::npos) {
    value.remove_prefix(open + 1);
    value = value.substr(0, value.find('>'));
  }
  value = trim_blanks(value);
  // Only a colon at index 4 or less is taken to end a scheme such as sip or sips; e.g.
  // sip:user@host:5060 drops "sip:".
  if (const size_t colon = value.find(':'); colon != std::string_view::npos && colon <= 4)
    value.remove_prefix(colon + 1);
  value = value.substr(0, value.find_first_of(";?"));
  // The last '@' ends the user part; then a bracketed IPv6 host is returned without its brackets,
  // or else the text before a port colon, so user@host:5060 gives host.
  if (const size_t at = value.rfind('@'); at != std::string_view::npos) value.remove_prefix(at + 1);
  if (!value.empty() && value.front() == '[') return value.substr(1, value.find(']') - 1);
  return value.substr(0, value.find(':'));
}

}  // namespace libcommunicator::sip
