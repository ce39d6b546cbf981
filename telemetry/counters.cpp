/*
 * Holds the fixed table of counter names and coarsening kinds, and turns raw totals into the
 * values the tracking event reports. reported_value looks up a counter's kind in counter_table and
 * dispatches to log_class, size_class or percentage. A percentage reads its denominator from
 * another slot of the same totals array.
 */
#include "telemetry/counters.h"

#include <cmath>
#include <limits>

namespace libcommunicator {

// Row order must match the index constants in counters.h. The third field of a percentage row is
// the index of its denominator counter; it is 0 and unused in every other row.
const std::array<counter_info, counter_count> counter_table = {{
    {"TimesLaunched", coarsening::exact, 0},
    {"StartupMode", coarsening::exact, 0},
    {"ForegroundTime", coarsening::exact, 0},
    {"BackgroundTime", coarsening::exact, 0},
    {"ContactsAddedViaEmail", coarsening::log_class, 0},
    {"ContactsAddedViaPhone", coarsening::log_class, 0},
    {"ContactsAddedViaPubkey", coarsening::log_class, 0},
    {"ConnectedAddressBook", coarsening::log_class, 0},
    {"TotalContacts", coarsening::size_class, 0},
    {"ContactsInvited", coarsening::log_class, 0},
    {"ContactsWithPhoto", coarsening::percentage, counter_total_contacts},
    {"ListedTotalOnboarding", coarsening::log_class, 0},
    {"UnlistedTotalOnboarding", coarsening::log_class, 0},
    {"FriendsAtCheckin", coarsening::log_class, 0},
    {"OnlineFriendsAtCheckin", coarsening::size_class, 0},
    {"OnlineFriendsSinceLastCheckin", coarsening::size_class, 0},
    {"TotalMessages", coarsening::log_class, 0},
    {"TotalCalls", coarsening::log_class, 0},
    {"TotalCallDuration", coarsening::log_class, 0},
    {"CallFailures", coarsening::percentage, counter_total_calls},
    {"CallConnectFailures", coarsening::percentage, counter_total_calls},
    {"TotalRelayMessages", coarsening::log_class, 0},
    {"SecondsSinceBorn", coarsening::exact, 0},
    {"SecondsSinceLastCheckin", coarsening::exact, 0},
    {"RelayPacketsSent", coarsening::log_class, 0},
    {"RelayPacketsReceived", coarsening::log_class, 0},
    {"TunnelAttempts", coarsening::log_class, 0},
    {"TunnelFailures", coarsening::log_class, 0},
    {"TunnelTimeouts", coarsening::log_class, 0},
    {"TunnelCallSeconds", coarsening::log_class, 0},
    {"DevicesOnline", coarsening::size_class, 0},
    {"MessagesSent", coarsening::log_class, 0},
    {"MessagesForwarded", coarsening::log_class, 0},
    {"ServiceStarts", coarsening::exact, 0},
}};

int64_t log_class(int64_t total) {
  // ln(5 T + 1) is undefined or negative for T < 0; such a total reports as 0.
  if (total <= 0) return 0;
  // For T = 10 this gives ln(51) ≈ 3.93, reported as 3. For T = 1 it gives ln(6) ≈ 1.79, reported
  // as 1.
  return static_cast<int64_t>(std::floor(std::log(5.0 * static_cast<double>(total) + 1.0)));
}

int64_t size_class(int64_t total) {
  // Only the low 32 bits count, read as signed. A total of 4294967296 has low bits 0 and so gives
  // class 1. A total whose bit 31 is set reads as negative and also gives 1.
  const auto low = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(total)));
  if (low <= 5) return 1;
  if (low <= 10) return 2;
  if (low <= 20) return 3;
  if (low <= 50) return 4;
  return 5;
}

int64_t percentage(int64_t total, int64_t denominator_total) {
  const __int128 denominator = denominator_total <= 0 ? 1 : denominator_total;
  // The product is formed in 128 bits, so 100 T cannot overflow. For example, 30 photos among 120
  // contacts gives 3000 / 120 = 25. A denominator of 0 turns the result into 100 T.
  const __int128 quotient = (static_cast<__int128>(total) * 100) / denominator;
  if (quotient > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (quotient < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(quotient);
}

int64_t reported_value(size_t index, const counter_values& totals) {
  const counter_info& info = counter_table[index];
  switch (info.kind) {
    case coarsening::exact: return totals[index];
    case coarsening::log_class: return log_class(totals[index]);
    case coarsening::size_class: return size_class(totals[index]);
    case coarsening::percentage: return percentage(totals[index], totals[info.denominator]);
  }
  // This is reached only for a kind outside the enum, and reports the total unchanged.
  return totals[index];
}

}  // namespace libcommunicator
