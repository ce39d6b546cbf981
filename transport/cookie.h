// Cookies let a responder answer a REQUEST without keeping state: the three ephemeral keys
// and the REQUEST's source address travel to the initiator sealed under a key that only
// the responder holds, and come back in the RESPONSE. The cookie keys rotate every 60 s;
// a cookie opens with the current or the previous key, so it lives 60 to 120 s.
//
// Cookie (154 bytes): nonce (24) | authenticator (16) | ciphertext (114) of
//   initiator ephemeral public (32) | responder ephemeral public (32) |
//   responder ephemeral secret (32) | source address (18: IPv4 address, port, 12 zero
//   bytes; or IPv6 address, port; port big-endian).
#pragma once

#include "platform/socket_wrapper.h"
#include "platform/sources.h"
#include "storage/keys.h"
#include "transport/rejection.h"

#include <cstddef>
#include <cstdint>

namespace libcommunicator {

namespace cookie_layout {
constexpr size_t nonce_offset = 0;
constexpr size_t nonce_size = 24;
constexpr size_t box_offset = 24;  // authenticator, then ciphertext
constexpr size_t plaintext_size = 114;
constexpr size_t size = box_offset + 16 + plaintext_size;  // 154

constexpr size_t initiator_public_offset = 0;
constexpr size_t responder_public_offset = 32;
constexpr size_t responder_secret_offset = 64;
constexpr size_t address_offset = 96;
constexpr size_t address_size = 18;

static_assert(box_offset == nonce_offset + nonce_size);
static_assert(responder_public_offset == initiator_public_offset + 32);
static_assert(responder_secret_offset == responder_public_offset + 32);
static_assert(address_offset == responder_secret_offset + 32);
static_assert(address_offset + address_size == plaintext_size);
static_assert(size == 154);
}  // namespace cookie_layout

constexpr size_t cookie_size = cookie_layout::size;
constexpr uint64_t cookie_key_period = 60 * ticks_per_second;

class cookie_keys {
 public:
  cookie_keys(monotonic_clock clock, random_source random);
  cookie_keys(const cookie_keys&) = delete;
  cookie_keys& operator=(const cookie_keys&) = delete;

  const secret_key_t& current_cookie_key();
  const secret_key_t& previous_cookie_key();

 private:
  void rotate();

  monotonic_clock clock_;
  random_source random_;
  secret_key_t current_;
  secret_key_t previous_;
  uint64_t stamp_;
};

// Writes the 154-byte cookie. Throws "COOKIE: destination buffer too small" (length
// error), "COOKIE: unknown address type", "COOKIE: failed to encrypt".
void make_cookie(uint8_t* destination, size_t capacity, const public_key_t& initiator_ephemeral,
                 const public_key_t& responder_ephemeral, const secret_key_t& responder_secret,
                 const udp_endpoint& source, const secret_key_t& key, const random_source& random);

struct cookie_contents {
  public_key_t initiator_ephemeral{};
  public_key_t responder_ephemeral{};
  secret_key_t responder_secret;
};

// Opens a cookie and checks it against the address the RESPONSE came from. Never throws:
// cookie_invalid_size, cookie_invalid, cookie_invalid_source_ip,
// cookie_invalid_source_port, cookie_unknown_address_type.
rejection open_cookie(const uint8_t* cookie, size_t length, const udp_endpoint& source, const secret_key_t& key,
                      cookie_contents& contents);
// The same, throwing the rejection ("COOKIE: invalid size" as a length error).
cookie_contents open_cookie(const uint8_t* cookie, size_t length, const udp_endpoint& source, const secret_key_t& key);

}  // namespace libcommunicator
