// Requests to tessary-registrar: the first byte picks the path and method, a second
// part (after the first 0 byte) is the query and the rest the body.
#include <sodium.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/crypto_init.h"
#include "platform/log.h"
#include "tools/server-common/store.h"
#include "tools/tessary-registrar/registrar.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built once, with an in-memory SQLite store that is static so it lasts as long as the registrar
  // built on it; the callback ignores both its strings.
  static tsy::registrar::registrar* registrar = [] {
    tsy::set_log_sink([](std::string_view) {});
    tsy::init_crypto();
    static auto store = tsy::server::open_sqlite_store(":memory:");
    std::array<uint8_t, 32> seed{};
    tsy::registrar::registrar_options options;
    options.lookup_rate = 0;
    options.signup_rate = 0;
    return new tsy::registrar::registrar(*store, seed, [](const std::string&, const std::string&) {}, options);
  }();
  // Empty input has no byte to pick a request with.
  if (size == 0) return 0;
  static const char* const paths[][2] = {{"GET", "/find"}, {"POST", "/signup"}, {"POST", "/auth"},
                                         {"POST", "/invite"}, {"GET", "/invite"}, {"PUT", "/x"}};
  // The first byte modulo 6 picks a pair; for example 7 gives index 1, POST /signup.
  const auto& [method, path] = paths[data[0] % 6];
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  // With no 0 byte, split is npos, so substr(0, npos) makes the whole rest the query and the body
  // stays empty.
  const auto split = rest.find('\0');
  tsy::server::http_request request;
  request.method = method;
  // For example, rest "a=1\0xyz" with POST /signup gives target "/signup?a=1" and body "xyz".
  request.target = std::string(path) + "?" + rest.substr(0, split);
  request.body = split == std::string::npos ? std::string() : rest.substr(split + 1);
  request.client_address = "127.0.0.1";
  (void)registrar->handle(request);
  return 0;
}
