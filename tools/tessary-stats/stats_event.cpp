/*
 * Parses one flat JSON object into a stats_event with a small hand-written reader: a cursor over
 * the body that skips whitespace before tokens and reads strings with escapes and plain integers.
 * parse_event drives the reader key by key. String values go to texts, or to the name for
 * "eventName", and integer values go to numbers. Anything the reader cannot consume completely
 * makes the whole event fail.
 */
#include "stats_event.h"

#include <charconv>

namespace tsy::stats {
namespace {

struct reader {
  std::string_view text;
  size_t pos = 0;

  void skip_space() {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\r' || text[pos] == '\n'))
      ++pos;
  }
  // Skips whitespace first, then consumes c only when it is next; either way the cursor stays past
  // the whitespace.
  bool take(char c) {
    skip_space();
    if (pos < text.size() && text[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  }
  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  // Three bytes are always enough: four hex digits reach at most 0xFFFF and surrogates are
  // refused. Example: 0xE9 is below 0x800 and becomes C3 A9.
  static void append_utf8(std::string& out, uint32_t code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  // A string; \uXXXX escapes of surrogates are refused.
  bool string(std::string& out) {
    if (!take('"')) return false;
    out.clear();
    while (pos < text.size()) {
      const char c = text[pos++];
      if (c == '"') return true;
      // Raw control characters inside a string are refused; they must arrive escaped.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos >= text.size()) return false;
      const char e = text[pos++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          if (pos + 4 > text.size()) return false;
          uint32_t code = 0;
          for (int i = 0; i < 4; ++i) {
            const int d = hex_digit(text[pos++]);
            if (d < 0) return false;
            code = code * 16 + static_cast<uint32_t>(d);
          }
          if (code >= 0xD800 && code <= 0xDFFF) return false;
          append_utf8(out, code);
          break;
        }
        default: return false;
      }
    }
    // The input ended before the closing quote.
    return false;
  }
  bool integer(int64_t& out) {
    skip_space();
    const char* begin = text.data() + pos;
    const char* end = text.data() + text.size();
    // from_chars takes an optional '-' but no '+', and fails on values beyond int64_t, so
    // "99999999999999999999" is refused.
    const auto result = std::from_chars(begin, end, out);
    if (result.ec != std::errc() || result.ptr == begin) return false;
    pos += static_cast<size_t>(result.ptr - begin);
    // No fraction or exponent.
    return pos >= text.size() || (text[pos] != '.' && text[pos] != 'e' && text[pos] != 'E');
  }
};

}  // namespace

std::optional<stats_event> parse_event(std::string_view body) {
  if (body.size() > max_event_bytes) return std::nullopt;
  reader r{body};
  if (!r.take('{')) return std::nullopt;
  stats_event event;
  bool named = false;
  bool first = true;
  // The loop ends at '}'. A comma is required before every member but the first, so "{}" has no
  // members and a trailing comma fails when the next key is read.
  while (!r.take('}')) {
    if (!first && !r.take(',')) return std::nullopt;
    first = false;
    std::string key;
    if (!r.string(key) || !r.take(':')) return std::nullopt;
    // Keys must be unique across both maps; "eventName" is kept apart in name, so a repeat of it
    // is caught through named.
    if (event.numbers.count(key) || event.texts.count(key) || (key == "eventName" && named)) return std::nullopt;
    r.skip_space();
    // A leading quote selects a string. Anything else must be an integer, which refuses nested
    // objects, arrays, true, false and null.
    if (r.pos < body.size() && body[r.pos] == '"') {
      std::string value;
      if (!r.string(value)) return std::nullopt;
      if (key == "eventName") {
        event.name = std::move(value);
        named = true;
      } else {
        event.texts.emplace(std::move(key), std::move(value));
      }
    } else {
      int64_t value = 0;
      // A numeric eventName is refused.
      if (key == "eventName" || !r.integer(value)) return std::nullopt;
      event.numbers.emplace(std::move(key), value);
    }
  }
  r.skip_space();
  // Only whitespace may follow the object, and an event without a name, or with an empty one, is
  // refused.
  if (r.pos != body.size() || !named || event.name.empty()) return std::nullopt;
  return event;
}

// Names not listed here get 0.
int event_id_of(const std::string& name) {
  if (name == "Tessary-tracking") return 1337;
  if (name == "Tessary-onboarding") return 1338;
  if (name == "Tessary-crashing") return 1440;
  return 0;
}

}  // namespace tsy::stats
