// The registration server's request handling, independent of the transport: the four
// paths of the directory protocol over a key/value store.
//
//   GET  find?user=BITS             users whose identity digest starts with BITS (8 to
//                                   160 '0'/'1'): status 1 and "results" {hex digest:
//                                   key text} when at most `max_lookup_results` match,
//                                   status 0 (ask with a longer prefix) when more
//   POST signup {id}                a fresh verification code through the code channel
//   POST auth {id, pubkey, token}   the code checked; status 1 and "certificate" binding
//                                   the key to the identity, signed with the authority key
//   POST invite {contact, toKey}    an invitation held for the invitee
//   GET  invite?user=16BITS&latest=MARKER
//                                   invitations under the 16-bit prefix after the marker,
//                                   a page at a time: "results" (hex blobs), "count" (how
//                                   many more), "latest" (the marker to send next)
//
// Answers are bencoded dictionaries with "status": 1 done, 0 refused, -1 bad request or
// rate-limited (a client stops at -1). Codes are stored only as salted digests, expire
// and allow a few attempts. Lookups and sign-ups are rate-limited per client address.
//
// Markers keep one position per 16-bit prefix ("pppp.N_pppp.N"), so that a client
// carrying one marker across its identities never skips another identity's invitations.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "platform/sources.h"
#include "storage/keys.h"
#include "tools/server-common/http_server.h"
#include "tools/server-common/store.h"

namespace tsy::registrar {

// Delivers a verification code to an identity (e-mail, SMS gateway, a file for local use).
using code_channel = std::function<void(const std::string& identity, const std::string& code)>;

// Appends "IDENTITY CODE" lines to a file (created mode 0600).
code_channel file_code_channel(const std::string& path);
// Prints "verification code for IDENTITY: CODE" on standard output.
code_channel stdout_code_channel();

struct registrar_options {
  size_t max_lookup_results = 8;
  int64_t code_lifetime_seconds = 600;
  int code_attempts = 5;
  size_t invite_page = 32;
  size_t max_invitation_size = 1024;
  // Per client address: a bucket of `burst` requests refilled at `rate` a second;
  // rate 0 turns the limit off.
  double lookup_rate = 20;
  double lookup_burst = 400;
  double signup_rate = 0.2;
  double signup_burst = 10;
};

// Token buckets per client address.
class rate_limiter {
 public:
  rate_limiter(double rate, double burst, libcommunicator::monotonic_clock clock);
  bool allow(const std::string& client);

 private:
  struct bucket {
    double tokens;
    uint64_t updated;
  };
  double rate_;
  double burst_;
  libcommunicator::monotonic_clock clock_;
  std::mutex lock_;
  std::map<std::string, bucket> buckets_;
};

class registrar {
 public:
  // `authority_seed`: the 32-byte Ed25519 seed of the authority key (wiped here when
  // the registrar goes).
  registrar(server::store& store, const std::array<uint8_t, 32>& authority_seed, code_channel channel,
            registrar_options options = {}, libcommunicator::monotonic_clock ticks = libcommunicator::steady_ticks,
            libcommunicator::wall_clock wall_seconds = libcommunicator::system_seconds,
            libcommunicator::random_source random = libcommunicator::system_random);
  ~registrar();
  registrar(const registrar&) = delete;
  registrar& operator=(const registrar&) = delete;

  server::http_response handle(const server::http_request& request);

  // Stores a user directly (benchmarks, imports): identity digest -> key.
  void add_user(const std::string& normalised_identity, const libcommunicator::public_key_t& key);
  const std::array<uint8_t, 32>& authority_public_key() const { return authority_public_; }

 private:
  std::string find(const server::http_request& request);
  std::string signup(const server::http_request& request);
  std::string auth(const server::http_request& request);
  std::string post_invite(const server::http_request& request);
  std::string poll_invites(const server::http_request& request);
  std::string certificate_for(const std::string& identity, const libcommunicator::public_key_t& key);
  std::string code_digest(const std::string& identity, const std::string& code, const std::string& salt);

  server::store& store_;
  std::array<uint8_t, 64> authority_secret_{};
  std::array<uint8_t, 32> authority_public_{};
  code_channel channel_;
  registrar_options options_;
  libcommunicator::wall_clock wall_seconds_;
  libcommunicator::random_source random_;
  rate_limiter lookups_;
  rate_limiter signups_;
};

// Reads a 64-hex-digit Ed25519 seed file; throws std::runtime_error.
std::array<uint8_t, 32> read_authority_seed(const std::string& path);
// Writes a fresh seed (mode 0600) and returns the public key.
std::array<uint8_t, 32> write_authority_seed(const std::string& path);

}  // namespace tsy::registrar
