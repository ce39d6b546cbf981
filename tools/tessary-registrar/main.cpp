// tessary-registrar: the registration server of the directory (sign-up codes,
// certificates, lookups, invitations) over HTTPS.
#include <signal.h>
#include <sodium.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/crypto_init.h"
#include "platform/log.h"
#include "tools/server-common/http_server.h"
#include "tools/server-common/store.h"
#include "tools/tessary-registrar/registrar.h"

namespace {

constexpr const char* usage_text =
    "usage: tessary-registrar [options]          serve\n"
    "       tessary-registrar keygen FILE        make an authority key (FILE must not exist);\n"
    "                                            prints its public key for the deployment's\n"
    "                                            authority_public_key\n"
    "\n"
    "options:\n"
    "  --listen ADDR:PORT      address to serve on (default 127.0.0.1:8443)\n"
    "  --cert FILE             PEM certificate chain of the server (required)\n"
    "  --key FILE              PEM private key of the server (required)\n"
    "  --authority-key FILE    Ed25519 seed (64 hex digits) that signs user certificates (required)\n"
    "  --database LOCATION     sqlite:PATH (default sqlite:registrar.db) or a PostgreSQL URL\n"
    "                          (postgresql://user@host:port/db); several registrars may share\n"
    "                          one PostgreSQL database behind a load balancer\n"
    "  --codes FILE|-          where verification codes go: appended to FILE as \"ID CODE\"\n"
    "                          lines, or printed with - (default -)\n"
    "  --threads N             request threads (default 2)\n"
    "  --lookup-rate R         lookups a second per client address, 0 for no limit (default 20)\n"
    "  --lookup-burst N        lookups a client may make at once (default 400)\n"
    "  --code-lifetime S       seconds a verification code stays valid (default 600)\n"
    "  --code-attempts N       wrong codes before a code is void (default 5)\n";

// Prints the problem and the full usage to stderr and returns 2, so callers can write `return
// usage(...)`.
int usage(const char* problem) {
  std::fprintf(stderr, "tessary-registrar: %s\n%s", problem, usage_text);
  return 2;
}

// std::from_chars must consume the whole string and report no error. Empty text, trailing
// characters ("12x"), a leading '+' or whitespace, and values that do not fit T all fail.
template <typename T>
bool parse_number(const char* text, T& out) {
  const char* end = text + std::strlen(text);
  const auto result = std::from_chars(text, end, out);
  return result.ec == std::errc() && result.ptr == end;
}

}  // namespace

int main(int argc, char** argv) {
  // libsodium is initialised first because both keygen and the server path use it.
  tsy::init_crypto();
  // Help is recognised only as the sole argument. Anywhere else, the option loop would treat it as
  // an unknown option or one missing its value.
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(usage_text, stdout);
    return 0;
  }
  try {
    // keygen writes a new seed file and prints the 32-byte public key as 64 lowercase hex digits,
    // the form the deployment setting takes.
    if (argc >= 2 && std::strcmp(argv[1], "keygen") == 0) {
      if (argc != 3) return usage("keygen takes one FILE");
      const auto public_key = tsy::registrar::write_authority_seed(argv[2]);
      for (uint8_t b : public_key) std::printf("%02x", b);
      std::printf("\n");
      return 0;
    }
    tsy::server::http_server_options http;
    http.address = "127.0.0.1";
    http.port = 8443;
    http.threads = 2;
    std::string authority_file;
    std::string database = "sqlite:registrar.db";
    std::string codes = "-";
    tsy::registrar::registrar_options options;
    for (int i = 1; i < argc; ++i) {
      const std::string flag = argv[i];
      // Every option takes a value, so a trailing flag is a usage error.
      if (i + 1 >= argc) return usage(("missing value for " + flag).c_str());
      const char* value = argv[++i];
      bool ok = true;
      if (flag == "--listen") {
        const std::string text = value;
        const auto colon = text.rfind(':');
        ok = colon != std::string::npos && parse_number(text.c_str() + colon + 1, http.port);
        http.address = text.substr(0, colon);
      } else if (flag == "--cert") {
        http.certificate_chain_file = value;
      } else if (flag == "--key") {
        http.private_key_file = value;
      } else if (flag == "--authority-key") {
        authority_file = value;
      } else if (flag == "--database") {
        database = value;
      } else if (flag == "--codes") {
        codes = value;
      } else if (flag == "--threads") {
        // The threads must be positive and the lookup rate non-negative, with 0 meaning no limit.
        // The burst must be at least 1, and the lifetime and attempts positive.
        ok = parse_number(value, http.threads) && http.threads > 0;
      } else if (flag == "--lookup-rate") {
        ok = parse_number(value, options.lookup_rate) && options.lookup_rate >= 0;
      } else if (flag == "--lookup-burst") {
        ok = parse_number(value, options.lookup_burst) && options.lookup_burst >= 1;
      } else if (flag == "--code-lifetime") {
        ok = parse_number(value, options.code_lifetime_seconds) && options.code_lifetime_seconds > 0;
      } else if (flag == "--code-attempts") {
        ok = parse_number(value, options.code_attempts) && options.code_attempts > 0;
      } else {
        return usage(("unknown option " + flag).c_str());
      }
      if (!ok) return usage(("bad value for " + flag).c_str());
    }
    // Required files are checked after the loop so the flags can come in any order.
    if (http.certificate_chain_file.empty() || http.private_key_file.empty() || authority_file.empty())
      return usage("--cert, --key and --authority-key are required");

    // Signals are taken by a thread of their own so that stopping is an ordinary call.
    sigset_t signals;
    // SIGINT and SIGTERM are blocked before the server creates its threads. Those threads inherit
    // the mask, so the signals are delivered only to sigwait in the waiter thread below.
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // The seed lives only long enough for the registrar constructor to derive its signing key from
    // it. It is wiped right after construction.
    auto seed = tsy::registrar::read_authority_seed(authority_file);
    auto store = tsy::server::open_store(database);
    // A codes value of "-" prints verification codes to stdout. Any other value appends them to
    // that file.
    tsy::registrar::registrar registrar(
        *store, seed, codes == "-" ? tsy::registrar::stdout_code_channel() : tsy::registrar::file_code_channel(codes),
        options);
    sodium_memzero(seed.data(), seed.size());
    // The handler captures registrar by reference. registrar is declared before server, so it is
    // destroyed after the server and outlives every request.
    tsy::server::http_server server(http, [&](const tsy::server::http_request& r) { return registrar.handle(r); });
    // Logs the port reported by the server object, not the parsed option.
    tsy::log("tessary-registrar on https://%s:%u/ with %s storage", http.address.c_str(), server.port(),
             store->backend());
    // The waiter blocks until SIGINT or SIGTERM arrives and then calls server.stop(), which lets
    // server.wait() return. The join keeps the thread from outliving main's locals.
    std::thread waiter([&] {
      int received = 0;
      sigwait(&signals, &received);
      server.stop();
    });
    server.wait();
    waiter.join();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tessary-registrar: %s\n", e.what());
    return 1;
  }
}
