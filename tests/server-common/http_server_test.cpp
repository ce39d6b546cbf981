// The HTTP(S) server plumbing against libcurl on loopback.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "tests/server-common/test_pki.h"
#include "tools/server-common/http_server.h"

namespace {

namespace fs = std::filesystem;
using tsy::server::http_request;
using tsy::server::http_response;
using tsy::server::http_server;
using tsy::server::http_server_options;

// Matches libcurl's write-callback contract: it appends every received byte to the std::string
// passed as CURLOPT_WRITEDATA and returns size * count. Returning any smaller count would make
// libcurl abort the transfer.
size_t append(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// Collects what one transfer produced. status stays 0 when no HTTP response arrived.
// new_connections is libcurl's count of connections opened for that transfer, so 0 means an
// existing connection was reused.
struct reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  long new_connections = 0;
};

// Owns one easy handle for its whole life. Options set through handle() or by an earlier fetch
// stay in force for later fetches, so the handle keeps trust settings and can keep a connection
// alive between requests.
class client {
 public:
  client() : curl_(curl_easy_init()) {}
  ~client() { curl_easy_cleanup(curl_); }
  CURL* handle() { return curl_; }

  // Options left over from the previous call persist, so a GET after a POST must set
  // CURLOPT_HTTPGET explicitly. CURLOPT_POSTFIELDS does not copy the data, so post_body must stay
  // alive until curl_easy_perform returns.
  reply fetch(const std::string& url, const std::string* post_body = nullptr) {
    reply r;
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, append);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &r.body);
    if (post_body) {
      curl_easy_setopt(curl_, CURLOPT_POST, 1L);
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(post_body->size()));
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, post_body->data());
    } else {
      curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
    }
    r.code = curl_easy_perform(curl_);
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &r.status);
    curl_easy_getinfo(curl_, CURLINFO_NUM_CONNECTS, &r.new_connections);
    return r;
  }

 private:
  CURL* curl_;
};

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Uses one folder per process, holding two independent PKIs: "good" is the one the server
    // presents, and "other" is an unrelated authority. TearDown removes both.
    folder_ = fs::temp_directory_path() / ("tsy-http-" + std::to_string(::getpid()));
    pki_ = tsy::test::make_test_pki(folder_ / "good");
    other_pki_ = tsy::test::make_test_pki(folder_ / "other");
  }
  void TearDown() override { fs::remove_all(folder_); }

  // Sets both certificate and key only when tls is true, so a plain server has neither. The
  // handler runs inside the server while the test thread is blocked in curl, which is why
  // requests_ is atomic. Requests whose path is "/throw" raise an exception. Any other request
  // gets back its method, path, client address and decoded query pairs, followed by "|" and the
  // raw body.
  std::unique_ptr<http_server> start(bool tls, size_t body_limit = 64 * 1024) {
    http_server_options options;
    if (tls) {
      options.certificate_chain_file = pki_.server_cert_file;
      options.private_key_file = pki_.server_key_file;
    }
    options.body_limit = body_limit;
    return std::make_unique<http_server>(options, [this](const http_request& r) {
      ++requests_;
      if (tsy::server::target_path(r.target) == "/throw") throw std::runtime_error("handler failure");
      std::string text = r.method + " " + std::string(tsy::server::target_path(r.target)) + " from " +
                         r.client_address;
      for (const auto& [k, v] : tsy::server::target_query(r.target)) text += " " + k + "=" + v;
      return http_response{200, "text/plain", text + "|" + r.body};
    });
  }

  void trust(client& c, const fs::path& ca) {
    curl_easy_setopt(c.handle(), CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(c.handle(), CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c.handle(), CURLOPT_SSL_VERIFYHOST, 2L);
  }

  fs::path folder_;
  tsy::test::test_pki pki_;
  tsy::test::test_pki other_pki_;
  std::atomic<int> requests_{0};
};

TEST_F(HttpServerTest, HttpsAnswersWithQueryAndBinaryBodyOverOneConnection) {
  auto server = start(true);
  client c;
  trust(c, pki_.ca_file);
  const std::string base = "https://localhost:" + std::to_string(server->port());
  // The expected body shows what the query parsing does: pairs come out ordered by key, name
  // before user. %20 is decoded to a blank. Of the two "user" values only the first, "0101", is
  // kept.
  const reply get = c.fetch(base + "/find?user=0101&name=a%20b&user=ignored");
  ASSERT_EQ(get.code, CURLE_OK) << curl_easy_strerror(get.code);
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "GET /find from 127.0.0.1 name=a b user=0101|");

  // The length argument keeps the embedded NUL bytes and the 0xff byte. This proves the body
  // travels as 5 raw bytes and is not cut at the first zero.
  const std::string body("a\0b\0\xff", 5);
  const reply post = c.fetch(base + "/signup", &body);
  ASSERT_EQ(post.code, CURLE_OK);
  EXPECT_EQ(post.body, "POST /signup from 127.0.0.1|" + body);
  // This is the second fetch on the same handle. If the server closed the connection after the
  // GET, libcurl would have opened a new one and reported 1.
  EXPECT_EQ(post.new_connections, 0) << "keep-alive should reuse the connection";
}

TEST_F(HttpServerTest, HandlerExceptionBecomesAnEmpty500) {
  auto server = start(true);
  client c;
  trust(c, pki_.ca_file);
  const reply r = c.fetch("https://127.0.0.1:" + std::to_string(server->port()) + "/throw");
  ASSERT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
}

TEST_F(HttpServerTest, ClientTrustingAnotherAuthorityIsRefused) {
  auto server = start(true);
  client c;
  trust(c, other_pki_.ca_file);
  const reply r = c.fetch("https://localhost:" + std::to_string(server->port()) + "/find");
  // Depending on the TLS version the refusal surfaces as a verification or a handshake error.
  EXPECT_TRUE(r.code == CURLE_PEER_FAILED_VERIFICATION || r.code == CURLE_SSL_CONNECT_ERROR)
      << curl_easy_strerror(r.code);
  // requests_ stays 0 because the TLS handshake fails before any HTTP request reaches the handler.
  EXPECT_EQ(requests_, 0);
}

TEST_F(HttpServerTest, TlsBelowVersion12IsRefused) {
  auto server = start(true);
  client c;
  trust(c, pki_.ca_file);
  // Caps the client at TLS 1.1 by combining a minimum of 1.0 with a maximum of 1.1. Any successful
  // handshake would therefore show that the server accepts a version below 1.2.
  curl_easy_setopt(c.handle(), CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_0) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_1));
  const reply r = c.fetch("https://localhost:" + std::to_string(server->port()) + "/find");
  EXPECT_NE(r.code, CURLE_OK);
  EXPECT_EQ(requests_, 0);
}

TEST_F(HttpServerTest, PlainHttpWithoutCertificates) {
  auto server = start(false);
  EXPECT_FALSE(server->tls());
  client c;
  const reply r = c.fetch("http://127.0.0.1:" + std::to_string(server->port()) + "/stats");
  ASSERT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.body, "GET /stats from 127.0.0.1|");
}

TEST_F(HttpServerTest, OversizedBodyClosesTheConnectionUnanswered) {
  // The 100-byte body_limit against a 1000-byte body means the server must stop reading before the
  // handler sees the request. Hence requests_ stays 0, and any status but 200 is accepted.
  auto server = start(false, 100);
  client c;
  const std::string body(1000, 'x');
  const reply r = c.fetch("http://127.0.0.1:" + std::to_string(server->port()) + "/invite", &body);
  EXPECT_NE(r.status, 200);
  EXPECT_EQ(requests_, 0);
}

TEST_F(HttpServerTest, HalfConfiguredTlsIsRefused) {
  http_server_options options;
  options.certificate_chain_file = pki_.server_cert_file;
  // A certificate chain without a private key is rejected at construction with
  // std::invalid_argument. No half-configured server is ever created.
  EXPECT_THROW(http_server(options, [](const http_request&) { return http_response{}; }), std::invalid_argument);
}

}  // namespace
