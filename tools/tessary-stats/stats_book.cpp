/*
 * Keeps usage events and their per-day counter totals in a key/value store. record() checks every
 * counter name an event would touch, then stores the raw body under a fresh sequence key and
 * raises one daily counter per name. It also indexes each day/counter pair so that totals() can
 * find the pairs with a single range scan and read each counter. The constructor creates both
 * tables, so it must run before any other call.
 */
#include "stats_book.h"

#include <cstdio>
#include <ctime>

namespace tsy::stats {
namespace {

constexpr const char* events_table = "events";
constexpr const char* index_table = "daily_index";
constexpr size_t max_counter_name = 64;

// Allows letters, digits and "_-.=", at most 64 characters, so derived names such as
// "OnBoardingState=3" pass while no name can hold the slash that separates key segments.
bool plain_name(const std::string& name) {
  if (name.empty() || name.size() > max_counter_name) return false;
  for (const char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.' || c == '=';
    if (!ok) return false;
  }
  return true;
}

// Zero-padded to 16 digits so the keys of one day sort by sequence: 10 gives "000000000000000a",
// which sorts after 9's "0000000000000009".
std::string hex16(int64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace

std::string utc_day(int64_t seconds) {
  const auto t = static_cast<std::time_t>(seconds);
  std::tm parts{};
  ::gmtime_r(&t, &parts);
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday);
  return text;
}

stats_book::stats_book(server::store& store) : store_(store) {
  store_.create_table(events_table);
  store_.create_table(index_table);
}

bool stats_book::record(const stats_event& event, const std::string& body, const std::string& day) {
  std::vector<std::pair<std::string, int64_t>> additions{{event.name, 1}};
  if (event.name == "Tessary-tracking") {
    for (const auto& [name, value] : event.numbers) additions.emplace_back(name, value);
  } else if (event.name == "Tessary-onboarding") {
    if (const auto state = event.numbers.find("OnBoardingState"); state != event.numbers.end())
      additions.emplace_back("OnBoardingState=" + std::to_string(state->second), 1);
  } else if (event.name == "Tessary-crashing") {
    if (const auto signal = event.texts.find("signal"); signal != event.texts.end())
      additions.emplace_back("signal=" + signal->second, 1);
  }
  // Every name is checked before anything is written, so a refused event leaves nothing in the
  // store.
  for (const auto& addition : additions)
    if (!plain_name(addition.first)) return false;

  // The store's own counter hands out the next sequence, so each event gets a distinct key even
  // when several processes write.
  const int64_t sequence = store_.increment("events/sequence", 1);
  store_.put(events_table, day + "/" + hex16(sequence), body);
  for (const auto& [counter, value] : additions) {
    store_.insert(index_table, day + "/" + counter, "");
    store_.increment("daily/" + day + "/" + counter, value);
  }
  return true;
}

std::vector<daily_total> stats_book::totals(const std::string& from_day, const std::string& to_day) {
  // An end of prefix_end("D/") lies past every "D/COUNTER" key, which makes the to-day inclusive;
  // the from-day is included because "D/..." sorts after "D".
  const std::string to = to_day.empty() ? std::string() : server::prefix_end(to_day + "/");
  std::vector<daily_total> out;
  for (const auto& [key, unused] : store_.range(index_table, from_day, to, SIZE_MAX)) {
    const auto slash = key.find('/');
    if (slash == std::string::npos) continue;
    daily_total total{key.substr(0, slash), key.substr(slash + 1), 0};
    // An increment by 0 reads the current total without changing it.
    total.total = store_.increment("daily/" + key, 0);
    out.push_back(std::move(total));
  }
  return out;
}

int64_t stats_book::event_count() { return store_.count(events_table, "", ""); }

}  // namespace tsy::stats
