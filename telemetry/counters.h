// The usage counters: signed 64-bit totals in a fixed order, each with the name it
// carries in the tracking event and the way its total is coarsened before it leaves
// the machine (the exact total, a log class, a size class, or a percentage of another
// counter's total).
//
// Indices 0..23 are the UI's counters, the ones a statistics buffer carries. From 24 on
// come the counts the core makes itself (relay packets, voice tunnels, peer messages,
// contacts' devices online, service starts); no UI batch can reach them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace libcommunicator {

constexpr size_t ui_counter_count = 24;
constexpr size_t counter_count = 34;
using counter_values = std::array<int64_t, counter_count>;

// A statistics buffer handed to the UI: 256 bytes, room for 32 values of which only
// the first ui_counter_count mean anything.
constexpr size_t stats_buffer_bytes = 256;
constexpr size_t stats_buffer_values = stats_buffer_bytes / sizeof(int64_t);

constexpr size_t counter_total_contacts = 8;
constexpr size_t counter_total_calls = 17;
// The two UI-range counters the service sets itself.
constexpr size_t counter_seconds_since_born = 22;
constexpr size_t counter_seconds_since_last_checkin = 23;
// The core's own counts.
constexpr size_t counter_relay_packets_sent = 24;
constexpr size_t counter_relay_packets_received = 25;
constexpr size_t counter_tunnel_attempts = 26;
constexpr size_t counter_tunnel_failures = 27;
constexpr size_t counter_tunnel_timeouts = 28;
constexpr size_t counter_tunnel_call_seconds = 29;
constexpr size_t counter_devices_online = 30;  // the most contacts' devices online at once in a batch's period
constexpr size_t counter_messages_sent = 31;
constexpr size_t counter_messages_forwarded = 32;
constexpr size_t counter_service_starts = 33;

enum class coarsening {
  exact,       // the total itself
  log_class,   // floor(ln(5 T + 1))
  size_class,  // 1..5 by the thresholds 5, 10, 20, 50
  percentage,  // 100 T / the total of another counter
};

struct counter_info {
  const char* name;
  coarsening kind;
  size_t denominator;  // the other counter of a percentage
};

extern const std::array<counter_info, counter_count> counter_table;

// floor(ln(5 T + 1)) with T as a double; a total of 0 or less gives 0.
int64_t log_class(int64_t total);
// From the low 32 bits of the total taken as signed: 1 up to 5, 2 up to 10, 3 up to
// 20, 4 up to 50, else 5.
int64_t size_class(int64_t total);
// 100 T / D with integer division; a denominator of 0 or less counts as 1. A quotient
// beyond the 64-bit range is held at its limit.
int64_t percentage(int64_t total, int64_t denominator_total);

// The value of counter `index` as the tracking event reports it.
int64_t reported_value(size_t index, const counter_values& totals);

}  // namespace libcommunicator
