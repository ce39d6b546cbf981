// curl_download: the blocking HTTPS client of the registration-server calls and the
// usage reports. One libcurl easy handle per object, one transfer per call; objects
// are used by one thread at a time.
//
// Every transfer: our error buffer, TLS 1.2 or newer, the response appended to the
// caller's string, the single header "Content-Type: application/octet-stream", peer
// and host verification when asked, the certificate-authority file when one is set,
// and the limits below. A libcurl failure is logged as "CURL failed: %s" and returned;
// the response then holds whatever arrived.
//
// Contract: no transfer outlives its limits. A server that accepts and stays silent
// costs at most the connect timeout (TLS handshake included) or the total timeout,
// whichever ends first (CURLE_OPERATION_TIMEDOUT); a raised abort flag ends a transfer
// in progress within about a second and fails one not yet begun at once
// (CURLE_ABORTED_BY_CALLBACK). No signals are used, so any thread may transfer.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace libcommunicator {

// Raised from any thread to end the transfers that watch it; null: never raised.
using transfer_abort = std::shared_ptr<const std::atomic<bool>>;

struct http_limits {
  std::chrono::milliseconds connect_timeout;
  std::chrono::milliseconds total_timeout;
  transfer_abort abort;
};

// The deployment's http_connect_timeout_ms and http_timeout_ms, no abort flag.
http_limits http_limits_from_deployment();

class curl_download_i {
 public:
  virtual CURLcode post(const char* url, const uint8_t* body, int32_t length, std::string& response, bool verify) = 0;
  virtual CURLcode get(const char* url, std::string& response, bool verify) = 0;
  virtual ~curl_download_i() = default;
};

class curl_download final : public curl_download_i {
 public:
  // `ca_file`: the PEM file of authorities trusted for the server; empty: the system's.
  explicit curl_download(std::filesystem::path ca_file = {}, http_limits limits = http_limits_from_deployment());
  ~curl_download() override;
  curl_download(const curl_download&) = delete;
  curl_download& operator=(const curl_download&) = delete;

  CURLcode post(const char* url, const uint8_t* body, int32_t length, std::string& response, bool verify) override;
  CURLcode get(const char* url, std::string& response, bool verify) override;

 private:
  void prepare(std::string& response, bool verify);
  CURLcode perform();
  bool aborted() const { return limits_.abort && limits_.abort->load(); }
  static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

  CURL* handle_;
  curl_slist* headers_;
  std::filesystem::path ca_file_;
  http_limits limits_;
  char error_[CURL_ERROR_SIZE + 1]{};
};

}  // namespace libcommunicator
