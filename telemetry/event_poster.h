// How the statistics events leave the process: one blocking POST of a JSON text to a
// URL, which ends early when `abort` is raised. The outcome is the transfer's result
// (0 when it completed without error) and the response body that arrived.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "directory/curl_download.h"

namespace libcommunicator {

struct post_outcome {
  int result = 0;
  std::string response;
};

using event_poster =
    std::function<post_outcome(const std::string& url, const std::string& body, const transfer_abort& abort)>;

// The text an endpoint's response body must contain for a report to count as received.
constexpr const char* stats_success_text = "\"response_code\":200";

// The service's poster: a new HTTPS client (curl_download, verification on, the
// deployment's limits) for every event, trusting the authorities in `ca_file` (empty:
// the system's).
event_poster curl_event_poster(std::filesystem::path ca_file);

inline bool stats_received(const post_outcome& outcome) {
  return outcome.result == 0 && outcome.response.find(stats_success_text) != std::string::npos;
}

}  // namespace libcommunicator
