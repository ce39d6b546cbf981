/*
 * Builds the JSON text of the tracking, onboarding and crash events, each ending with the OS
 * version, product version and installation id escaped through json_escape. tracking_event and
 * onboarding_event return nothing when the text plus a terminating zero exceeds their capacity.
 * crash_event_prefix instead drops the product version and id, so the handler's tail still fits.
 */
#include "telemetry/events.h"

#include <cinttypes>
#include <cstdio>

#include "platform/os_version.h"

namespace libcommunicator {
namespace {

// The longest tail the crash handler appends: the signal field with 8 hex digits and
// the ip field with a pointer's digits, then the closing brace.
constexpr size_t crash_event_tail =
    sizeof(", \"signal\":\"0x") - 1 + 8 + sizeof("\", \"ip\":\"") - 1 + 2 * sizeof(void*) + sizeof("\"}") - 1;

void append_text_field(std::string& out, const char* name, const std::string& value) {
  out += ", \"";
  out += name;
  out += "\":\"";
  out += json_escape(value);
  out += '"';
}

void append_text_fields(std::string& out, const event_texts& texts) {
  append_text_field(out, "OSVersion", texts.os_version);
  append_text_field(out, "ProductVersion", texts.product_version);
  append_text_field(out, "UUID", texts.installation_id);
}

// The capacity counts the terminating zero of the fixed buffer.
std::optional<std::string> fitting(std::string text, size_t capacity) {
  // A 2048-byte text is refused against capacity 2048, because its terminating zero would need a
  // 2049th byte.
  if (text.size() + 1 > capacity) return std::nullopt;
  return text;
}

}  // namespace

std::string event_path(int event_id) { return "/e?i=" + std::to_string(event_id); }

std::string os_version_text() {
  const auto version = tsy::os_version();
  if (!version) return "win";
  char text[48];
  // snprintf stops at 47 characters plus the zero.
  std::snprintf(text, sizeof text, "win_%d.%d.%d", version->major, version->minor, version->service_pack);
  return text;
}

std::string json_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> tracking_event(const counter_values& totals, const event_texts& texts) {
  std::string out = "{\"eventName\":\"Tessary-tracking\"";
  for (size_t i = 0; i < counter_count; ++i) {
    char field[96];
    // Each field fits in 96 bytes: the longest name has 29 characters, and an int64 has at most
    // 20.
    std::snprintf(field, sizeof field, ", \"%s\":%" PRId64, counter_table[i].name, reported_value(i, totals));
    out += field;
  }
  append_text_fields(out, texts);
  out += '}';
  return fitting(std::move(out), tracking_event_capacity);
}

std::optional<std::string> onboarding_event(int state, const event_texts& texts) {
  std::string out = "{\"eventName\":\"Tessary-onboarding\", \"OnBoardingState\":" + std::to_string(state);
  append_text_fields(out, texts);
  out += '}';
  return fitting(std::move(out), onboarding_event_capacity);
}

std::string crash_event_prefix(const event_texts& texts) {
  std::string out = "{\"eventName\":\"Tessary-crashing\"";
  append_text_fields(out, texts);
  // This falls back when the texts plus the longest tail would not fit in crash_event_capacity.
  // The fallback keeps only the OS version, cut to 64 characters.
  if (out.size() + crash_event_tail + 1 <= crash_event_capacity) return out;
  out = "{\"eventName\":\"Tessary-crashing\"";
  append_text_fields(out, event_texts{texts.os_version.substr(0, 64), {}, {}});
  return out;
}

}  // namespace libcommunicator
