// curl_download: the blocking HTTPS client of the registration-server calls and the
// usage reports. One libcurl easy handle per object, one transfer per call; objects
// are used by one thread at a time.
//
// Every transfer: our error buffer, TLS 1.2 or newer, the response appended to the
// caller's string, the single header "Content-Type: application/octet-stream", peer
// and host verification when asked, and the certificate-authority file when one is
// set. A libcurl failure is logged as "CURL failed: %s" and returned; the response
// then holds whatever arrived.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace libcommunicator {

class curl_download_i {
 public:
  virtual CURLcode post(const char* url, const uint8_t* body, int32_t length, std::string& response,
                        bool verify) = 0;
  virtual CURLcode get(const char* url, std::string& response, bool verify) = 0;
  virtual ~curl_download_i() = default;
};

class curl_download final : public curl_download_i {
 public:
  // `ca_file`: the PEM file of authorities trusted for the server; empty: the system's.
  explicit curl_download(std::filesystem::path ca_file = {});
  ~curl_download() override;
  curl_download(const curl_download&) = delete;
  curl_download& operator=(const curl_download&) = delete;

  CURLcode post(const char* url, const uint8_t* body, int32_t length, std::string& response, bool verify) override;
  CURLcode get(const char* url, std::string& response, bool verify) override;

 private:
  void prepare(std::string& response, bool verify);
  CURLcode perform();

  CURL* handle_;
  curl_slist* headers_;
  std::filesystem::path ca_file_;
  char error_[CURL_ERROR_SIZE + 1]{};
};

}  // namespace libcommunicator
