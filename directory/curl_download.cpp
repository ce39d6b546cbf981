/*
 * Runs one blocking libcurl transfer per get or post on an easy handle the object owns. prepare
 * sets the options every transfer shares, each verb adds its method and URL, and perform runs the
 * transfer unless the abort flag is already raised. The progress callback polls the same flag
 * while data moves or stalls, which is how a raised flag ends a transfer in progress. The handle
 * and header list are made once and reused by every call.
 */
#include "directory/curl_download.h"

#include <mutex>
#include <stdexcept>

#include "platform/deployment.h"
#include "platform/log.h"

namespace libcommunicator {
namespace {

// Returning the full byte count tells libcurl the data was taken; any other value would end the
// transfer with an error.
size_t append_response(char* data, size_t size, size_t count, void* response) {
  static_cast<std::string*>(response)->append(data, size * count);
  return size * count;
}

// curl_global_init is not thread-safe: the first object of the process does it.
void global_init_once() {
  static std::once_flag once;
  // call_once makes a concurrent first construction wait until the init has finished.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

http_limits http_limits_from_deployment() {
  const auto& d = tsy::current_deployment();
  // The empty abort member means transfers under these limits are never aborted.
  return {std::chrono::milliseconds(d.http_connect_timeout_ms), std::chrono::milliseconds(d.http_timeout_ms), {}};
}

curl_download::curl_download(std::filesystem::path ca_file, http_limits limits)
    : ca_file_(std::move(ca_file)), limits_(std::move(limits)) {
  global_init_once();
  handle_ = curl_easy_init();
  // The header list is not built yet, so throwing here leaves nothing else to free.
  if (!handle_) throw std::runtime_error("curl_easy_init failed");
  headers_ = curl_slist_append(nullptr, "Content-Type: application/octet-stream");
}

curl_download::~curl_download() {
  curl_easy_cleanup(handle_);
  curl_slist_free_all(headers_);
}

void curl_download::prepare(std::string& response, bool verify) {
  curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, error_);
  // TLS 1.2 is the floor: older versions are refused by the handshake.
  curl_easy_setopt(handle_, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, append_response);
  curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers_);
  // When verify is false nothing is set here, so the handle keeps the values it already had.
  if (verify) {
    curl_easy_setopt(handle_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle_, CURLOPT_SSL_VERIFYHOST, 2L);
  }
  if (!ca_file_.empty()) curl_easy_setopt(handle_, CURLOPT_CAINFO, ca_file_.c_str());
  // libcurl writes into the caller's string, which must outlive perform.
  curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &response);
  // NOSIGNAL keeps libcurl from using signals for its timeouts, which lets any thread run
  // transfers.
  curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connect_timeout.count()));
  curl_easy_setopt(handle_, CURLOPT_TIMEOUT_MS, static_cast<long>(limits_.total_timeout.count()));
  // The progress callback runs only while NOPROGRESS is off.
  curl_easy_setopt(handle_, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle_, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(handle_, CURLOPT_XFERINFODATA, this);
}

// libcurl calls this at least about once a second, also while nothing arrives.
int curl_download::on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero return makes libcurl stop with CURLE_ABORTED_BY_CALLBACK.
  return static_cast<const curl_download*>(self)->aborted() ? 1 : 0;
}

CURLcode curl_download::perform() {
  // Cleared so a message left by an earlier transfer is not taken for this one's.
  error_[0] = 0;
  // A flag raised before the start skips the transfer and reports the same code as an abort in
  // progress.
  const CURLcode result = aborted() ? CURLE_ABORTED_BY_CALLBACK : curl_easy_perform(handle_);
  if (result != CURLE_OK) tsy::log("CURL failed: %s\n", curl_easy_strerror(result));
  return result;
}

CURLcode curl_download::post(const char* url, const uint8_t* body, int32_t length, std::string& response, bool verify) {
  prepare(response, verify);
  curl_easy_setopt(handle_, CURLOPT_POST, 1L);
  // An explicit size keeps libcurl from measuring the body with strlen, which a zero byte in
  // binary data would cut short; the body must stay valid until perform returns.
  curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE, static_cast<long>(length));
  curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, body);
  curl_easy_setopt(handle_, CURLOPT_URL, url);
  return perform();
}

CURLcode curl_download::get(const char* url, std::string& response, bool verify) {
  prepare(response, verify);
  // HTTPGET switches the reused handle back from the POST that an earlier post call left set.
  curl_easy_setopt(handle_, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(handle_, CURLOPT_URL, url);
  return perform();
}

}  // namespace libcommunicator
