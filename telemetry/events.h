// The JSON events sent to the statistics endpoint. Each is formatted into a buffer of
// fixed size; an event that would not fit is not built at all (never sent cut off).
//
//   tracking   (2048 bytes) {"eventName":"Tessary-tracking", "TimesLaunched":N, ... all
//              34 counters ..., "OSVersion":"..", "ProductVersion":"..", "UUID":".."}
//              The counters at their widest take 1064 bytes with the frame; 2048 leave
//              room for the texts (the statistics server takes up to 4096).
//   onboarding (256 bytes)  {"eventName":"Tessary-onboarding", "OnBoardingState":N,
//              "OSVersion":"..", "ProductVersion":"..", "UUID":".."}
//   crashing   (1024 bytes) {"eventName":"Tessary-crashing", "OSVersion":"..",
//              "ProductVersion":"..", "UUID":"..", "signal":"0x..", "ip":".."}
//
// Text fields are escaped as JSON strings, so a product version or installation id
// can never add or change a field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "telemetry/counters.h"

namespace libcommunicator {

constexpr size_t tracking_event_capacity = 2048;
constexpr size_t onboarding_event_capacity = 256;
constexpr size_t crash_event_capacity = 1024;

// The endpoint paths: "/e?i=" and the event's number.
constexpr int tracking_event_id = 1337;
constexpr int onboarding_event_id = 1338;
constexpr int crash_event_id = 1440;
std::string event_path(int event_id);

// The three text fields every event carries.
struct event_texts {
  std::string os_version;       // "win_%d.%d.%d", or "win" when the version query fails
  std::string product_version;  // settings_str[3]
  std::string installation_id;  // settings_str[4]
};

std::string os_version_text();

// A text as the inside of a JSON string.
std::string json_escape(std::string_view text);

// The tracking event from the totals (coarsened here); empty when it would not fit.
std::optional<std::string> tracking_event(const counter_values& totals, const event_texts& texts);
std::optional<std::string> onboarding_event(int state, const event_texts& texts);
// The crash event up to (not including) the "signal" field; the crash handler appends
// the rest with calls that are safe inside a signal handler. Text fields that would
// leave no room for the rest are sent empty.
std::string crash_event_prefix(const event_texts& texts);

}  // namespace libcommunicator
