/*
 * Serves HTTP, or HTTPS when a certificate chain and key are given, on one listening socket with
 * Asio and Beast. `impl` owns the io_context, the optional TLS context, the settings every
 * connection reads, the acceptor and the worker threads; `accept` re-arms itself after each
 * connection and gives each socket a `session` on its own strand. A session loops read, answer,
 * write until an error, the idle time-out or a request without keep-alive, and `answer` turns each
 * request into a call to the handler. The constructor binds and starts the threads; `stop` halts
 * the context, joins the threads and wakes `wait`. The helpers at the end split a request target
 * into its path and its percent-decoded query.
 */
#include "tools/server-common/http_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tsy::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Sessions hold a reference to impl's copy of this, so impl must outlive every session.
struct shared_settings {
  http_handler handler;
  size_t body_limit;
  std::chrono::seconds idle_timeout;
};

// Moves the body out of the parsed request. A handler exception becomes an empty 500. The HTTP
// version and keep-alive follow the request, and prepare_payload sets Content-Length from the
// body.
http::response<http::string_body> answer(const shared_settings& settings, http::request<http::string_body>&& req,
                                         const std::string& client_address) {
  http_request request;
  request.method = std::string(req.method_string());
  request.target = std::string(req.target());
  request.body = std::move(req.body());
  request.client_address = client_address;
  http_response out;
  try {
    out = settings.handler(request);
  } catch (const std::exception&) {
    out = http_response{500, "application/octet-stream", {}};
  }
  http::response<http::string_body> res{static_cast<http::status>(out.status), req.version()};
  res.set(http::field::server, "tessary");
  res.set(http::field::content_type, out.content_type);
  res.keep_alive(req.keep_alive());
  res.body() = std::move(out.body);
  res.prepare_payload();
  return res;
}

// One connection: (handshake,) then read, answer, write until the peer closes, an
// error or the idle time-out. Stream is a tcp_stream or an ssl_stream over one.
template <class Stream>
class session : public std::enable_shared_from_this<session<Stream>> {
 public:
  // The trailing arguments build the stream: the socket alone for plain HTTP, the socket and the
  // ssl context for TLS.
  template <class... Args>
  session(const shared_settings& settings, std::string client_address, Args&&... args)
      : settings_(settings), client_address_(std::move(client_address)), stream_(std::forward<Args>(args)...) {}

  void start() {
    if constexpr (is_tls) {
      // The time-out also bounds the handshake; when the handshake fails no new operation holds
      // the session, so it is freed without close().
      beast::get_lowest_layer(stream_).expires_after(settings_.idle_timeout);
      stream_.async_handshake(asio::ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
        if (!ec) self->read();
      });
    } else {
      read();
    }
  }

 private:
  static constexpr bool is_tls = !std::is_same_v<Stream, beast::tcp_stream>;

  void read() {
    // A parser serves one message, so each request gets a new one and the body limit is set again;
    // a larger body fails the read, which closes the connection.
    parser_.emplace();
    parser_->body_limit(settings_.body_limit);
    // Reset before every read, so the idle time counts from the end of the last write.
    beast::get_lowest_layer(stream_).expires_after(settings_.idle_timeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec, size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    if (ec) return close();
    // response_ is a member because async_write needs the message alive until it completes; each
    // lambda keeps the session alive through shared_from_this.
    response_ = answer(settings_, parser_->release(), client_address_);
    http::async_write(stream_, response_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      if (ec || !self->response_.keep_alive()) return self->close();
      self->read();
    });
  }

  void close() {
    if constexpr (is_tls) {
      // Gives the TLS close exchange five seconds, then shuts both directions down whatever its
      // result.
      beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(5));
      stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) {
        beast::error_code ignored;
        beast::get_lowest_layer(self->stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
      });
    } else {
      beast::error_code ignored;
      // Plain HTTP shuts only the sending side.
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
  }

  const shared_settings& settings_;
  std::string client_address_;
  Stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> response_;
};

}  // namespace

struct http_server::impl {
  asio::io_context ioc;
  std::optional<asio::ssl::context> tls;
  shared_settings settings;
  tcp::acceptor acceptor{ioc};
  std::vector<std::thread> threads;
  std::mutex lock;
  std::condition_variable stopped_changed;
  bool stopped = false;

  void accept() {
    // One strand per connection keeps that connection's handlers from running at once even with
    // several threads.
    acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
      // Aborted only when the acceptor is closed, which ends the loop; other errors skip the
      // connection and keep accepting.
      if (ec == asio::error::operation_aborted) return;
      if (!ec) {
        beast::error_code address_error;
        const auto remote = socket.remote_endpoint(address_error);
        // The client address is empty when the peer is already gone.
        std::string client = address_error ? std::string() : remote.address().to_string();
        if (tls)
          std::make_shared<session<beast::ssl_stream<beast::tcp_stream>>>(settings, std::move(client),
                                                                          std::move(socket), *tls)
              ->start();
        else
          std::make_shared<session<beast::tcp_stream>>(settings, std::move(client), std::move(socket))->start();
      }
      accept();
    });
  }
};

http_server::http_server(http_server_options options, http_handler handler) : impl_(std::make_unique<impl>()) {
  impl_->settings = shared_settings{std::move(handler), options.body_limit, options.idle_timeout};
  const bool has_chain = !options.certificate_chain_file.empty();
  const bool has_key = !options.private_key_file.empty();
  // A chain without a key, or a key without a chain, is rejected before anything is bound.
  if (has_chain != has_key) throw std::invalid_argument("HTTPS needs both a certificate chain and a private key");
  if (has_chain) {
    impl_->tls.emplace(asio::ssl::context::tls_server);
    // Turning off SSLv2, SSLv3, TLS 1.0 and TLS 1.1 leaves TLS 1.2 and newer.
    impl_->tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                            asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                            asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use);
    impl_->tls->use_certificate_chain_file(options.certificate_chain_file);
    impl_->tls->use_private_key_file(options.private_key_file, asio::ssl::context::pem);
  }
  const tcp::endpoint endpoint(asio::ip::make_address(options.address), options.port);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen(asio::socket_base::max_listen_connections);
  // The pending accept is queued before the threads start, so run() has work and does not return
  // at once.
  impl_->accept();
  // A thread count of 0 runs one thread.
  const unsigned count = options.threads == 0 ? 1 : options.threads;
  for (unsigned i = 0; i < count; ++i) impl_->threads.emplace_back([this] { impl_->ioc.run(); });
}

http_server::~http_server() { stop(); }

// With options.port 0 this reports the port the system chose.
uint16_t http_server::port() const { return impl_->acceptor.local_endpoint().port(); }

bool http_server::tls() const { return impl_->tls.has_value(); }

void http_server::stop() {
  {
    std::lock_guard guard(impl_->lock);
    // The flag, set under the lock, lets only the first call go on.
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  asio::post(impl_->ioc, [this] {
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
  });
  impl_->ioc.stop();
  for (auto& t : impl_->threads)
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  // Notified after the joins, so wait() returns only once the other threads have ended.
  impl_->stopped_changed.notify_all();
}

void http_server::wait() {
  std::unique_lock guard(impl_->lock);
  // The predicate returns at once when stop() already ran and ignores spurious wake-ups.
  impl_->stopped_changed.wait(guard, [this] { return impl_->stopped; });
}

// "/a?b=1" gives "/a"; without '?' find returns npos and the whole target is kept.
std::string_view target_path(std::string_view target) { return target.substr(0, target.find('?')); }

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Needs two characters after '%': for "%41", size 3, i=0 gives 2<3 and 'A'. A '%' without two
    // hex digits after it stays as it is.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else if (text[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

// "?a=1&&b&a=2" gives {a:"1", b:""}: the empty pair is skipped, a name without '=' gets an empty
// value, and emplace keeps the first a.
std::map<std::string, std::string> target_query(std::string_view target) {
  std::map<std::string, std::string> query;
  const auto mark = target.find('?');
  if (mark == std::string_view::npos) return query;
  std::string_view rest = target.substr(mark + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    // After the last pair rest becomes empty, which ends the loop.
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    query.emplace(percent_decode(pair.substr(0, eq)),
                  eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1)));
  }
  return query;
}

}  // namespace tsy::server
