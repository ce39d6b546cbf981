// What the statistics endpoint keeps, on the servers' key/value store (SQLite or
// PostgreSQL):
//   table "events"       key "DAY/SEQUENCE" (16 hex digits) -> the event as received
//   table "daily_index"  key "DAY/COUNTER"                   -> "" (which totals exist)
//   counter "daily/DAY/COUNTER"                               -> the day's total
// DAY is the UTC date "YYYY-MM-DD" of receipt. Totals per event:
//   every event        its "eventName" +1
//   tracking           each counter field + its reported value
//   onboarding         "OnBoardingState=N" +1
//   crashing           "signal=0x..." +1
// Counter increments are atomic in the store, so several server processes may share
// one PostgreSQL database.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "stats_event.h"
#include "tools/server-common/store.h"

namespace tsy::stats {

struct daily_total {
  std::string day;
  std::string counter;
  int64_t total = 0;
};

class stats_book {
 public:
  explicit stats_book(server::store& store);

  // False (nothing kept) when a counter name is not a plain identifier.
  bool record(const stats_event& event, const std::string& body, const std::string& day);
  // The totals of the days from..to (inclusive; empty means unbounded), by day and counter.
  std::vector<daily_total> totals(const std::string& from_day, const std::string& to_day);
  int64_t event_count();

 private:
  server::store& store_;
};

// "YYYY-MM-DD" of a time in seconds since 1970, in UTC.
std::string utc_day(int64_t seconds);

}  // namespace tsy::stats
