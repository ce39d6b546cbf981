// The events the statistics endpoint accepts: one flat JSON object whose values are
// integers or strings, with "eventName" naming the event. Anything else (nesting,
// arrays, fractions, duplicate names, more than max_event_bytes) is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tsy::stats {

constexpr size_t max_event_bytes = 4096;

struct stats_event {
  std::string name;                        // "eventName"
  std::map<std::string, int64_t> numbers;  // in name order
  std::map<std::string, std::string> texts;
};

std::optional<stats_event> parse_event(std::string_view body);

// The event id of the path "/e?i=N" each event name is sent to; 0 for other names.
int event_id_of(const std::string& name);

}  // namespace tsy::stats
