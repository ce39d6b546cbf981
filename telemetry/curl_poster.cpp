#include <string>

#include "directory/curl_download.h"
#include "telemetry/event_poster.h"

namespace libcommunicator {

event_poster curl_event_poster(std::filesystem::path ca_file) {
  return [ca_file = std::move(ca_file)](const std::string& url, const std::string& body, const transfer_abort& abort) {
    // A new client per event; reports and onboarding pings run on different threads.
    http_limits limits = http_limits_from_deployment();
    limits.abort = abort;
    curl_download client(ca_file, std::move(limits));
    post_outcome outcome;
    outcome.result = client.post(url.c_str(), reinterpret_cast<const uint8_t*>(body.data()),
                                 static_cast<int32_t>(body.size()), outcome.response, true);
    return outcome;
  };
}

}  // namespace libcommunicator
