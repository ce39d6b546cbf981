// A small HTTP/1.1 server for our own servers (Boost.Beast over Asio, TLS through
// OpenSSL): it accepts connections on one address, reads one request at a time per
// connection (keep-alive honoured), hands it to a handler and writes the answer.
//
// Contract:
// - With a certificate chain and a private key the server speaks only HTTPS, TLS 1.2
//   or newer; with neither it speaks plain HTTP (for servers behind a TLS proxy and for
//   tests). Naming one without the other throws.
// - The handler runs on one of the server's threads, several at once when `threads`
//   is above 1. An exception from it becomes an empty 500 answer; nothing reaches the
//   event loop.
// - Bodies above `body_limit`, malformed requests and idle connections close the
//   connection. Nothing is logged per request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace tsy::server {

struct http_request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // path and query as sent, e.g. "/find?user=0101"
  std::string body;
  std::string client_address;  // the peer's IP address as text
};

struct http_response {
  unsigned status = 200;
  std::string content_type = "application/octet-stream";
  std::string body;
};

using http_handler = std::function<http_response(const http_request&)>;

struct http_server_options {
  std::string address = "127.0.0.1";
  uint16_t port = 0;                   // 0: a free port, see http_server::port()
  std::string certificate_chain_file;  // PEM
  std::string private_key_file;        // PEM
  unsigned threads = 1;
  size_t body_limit = 64 * 1024;
  std::chrono::seconds idle_timeout{30};
};

class http_server {
 public:
  // Binds and starts serving at once; throws std::exception with a reason when the
  // address cannot be bound or the TLS files cannot be loaded.
  http_server(http_server_options options, http_handler handler);
  ~http_server();  // stop()
  http_server(const http_server&) = delete;
  http_server& operator=(const http_server&) = delete;

  uint16_t port() const;
  bool tls() const;
  // Closes the listener and all connections and joins the threads; idempotent.
  void stop();
  // Blocks until stop() has been called from another thread (or a signal handler
  // thread of the host program).
  void wait();

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

// The path of a request target without its query ("/find?user=1" -> "/find").
std::string_view target_path(std::string_view target);
// The query parameters of a request target, percent-decoded; a repeated name keeps its
// first value.
std::map<std::string, std::string> target_query(std::string_view target);

}  // namespace tsy::server
