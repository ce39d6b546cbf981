/*
 * Builds and opens the handshake cookies and keeps the two rotating keys that seal them.
 * make_cookie packs three ephemeral keys and the requester's address into a zeroed plaintext and
 * seals it under a fresh random nonce. open_cookie reverses this, then compares the stored address
 * and port with the endpoint the cookie came back from. cookie_keys rotates lazily: each key
 * lookup first calls rotate(), which reads the clock, moves current to previous once a period has
 * passed, and redraws both keys after two or more idle periods.
 */
#include "transport/cookie.h"
#include "transport/packet_box.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

namespace libcommunicator {
namespace {

using namespace cookie_layout;

// Address bytes and their count (4 or 16, 0 for neither family) followed by the port,
// big-endian.
size_t write_address(uint8_t* out, const udp_endpoint& source) {
  const auto& address = source.address();
  size_t count = 0;
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), out);
    count = bytes.size();
  } else if (address.is_v6()) {
    const auto bytes = address.to_v6().to_bytes();
    std::copy(bytes.begin(), bytes.end(), out);
    count = bytes.size();
  } else {
    // An unknown family returns 0 before anything is written, and both callers treat 0 as failure.
    return 0;
  }
  out[count] = static_cast<uint8_t>(source.port() >> 8);
  out[count + 1] = static_cast<uint8_t>(source.port());
  return count;
}

using wiped_plaintext = wiped_bytes<plaintext_size + 16>;

}  // namespace

cookie_keys::cookie_keys(monotonic_clock clock, random_source random)
    : clock_(std::move(clock)), random_(std::move(random)), stamp_(clock_()) {
  random_(current_.data(), current_.size());
  random_(previous_.data(), previous_.size());
}

void cookie_keys::rotate() {
  const uint64_t now = clock_();
  // A clock reading before the stamp, or less than one period after it, leaves both keys
  // untouched.
  if (now < stamp_ || now - stamp_ < cookie_key_period) return;
  const uint64_t age = now - stamp_;
  // Between one and two periods old: the current key becomes the previous one, so cookies from the
  // last period still open.
  if (age < 2 * cookie_key_period) {
    previous_ = current_;
    random_(current_.data(), current_.size());
    stamp_ += cookie_key_period;
    return;
  }
  // Two or more periods idle: the old current key has outlived its window too, so both keys are
  // redrawn and the stamp advances by whole periods.
  random_(current_.data(), current_.size());
  random_(previous_.data(), previous_.size());
  const uint64_t steps = (age - cookie_key_period + cookie_key_period - 1) / cookie_key_period;
  stamp_ += steps * cookie_key_period;
}

const secret_key_t& cookie_keys::current_cookie_key() {
  rotate();
  return current_;
}

const secret_key_t& cookie_keys::previous_cookie_key() {
  rotate();
  return previous_;
}

void make_cookie(uint8_t* destination, size_t capacity, const public_key_t& initiator_ephemeral,
                 const public_key_t& responder_ephemeral, const secret_key_t& responder_secret,
                 const udp_endpoint& source, const secret_key_t& key, const random_source& random) {
  if (capacity < size) throw std::length_error("COOKIE: destination buffer too small");
  wiped_plaintext plain;
  uint8_t* p = plain.data();
  // Zeroing the whole plaintext leaves the 12 bytes after an IPv4 address and port at zero.
  // open_cookie never compares those bytes.
  std::memset(p, 0, plain.size());
  std::memcpy(p + initiator_public_offset, initiator_ephemeral.data(), 32);
  std::memcpy(p + responder_public_offset, responder_ephemeral.data(), 32);
  std::memcpy(p + responder_secret_offset, responder_secret.data(), 32);
  if (write_address(p + address_offset, source) == 0) throw std::invalid_argument("COOKIE: unknown address type");
  // The nonce is stored in the cookie itself. The box follows at box_offset as a 16-byte
  // authenticator and 114 ciphertext bytes, which fills the 154.
  random(destination + nonce_offset, nonce_size);
  if (crypto_box_easy_afternm(destination + box_offset, p, plaintext_size, destination + nonce_offset, key.data()) != 0)
    throw std::invalid_argument("COOKIE: failed to encrypt");
}

rejection open_cookie(const uint8_t* cookie, size_t length, const udp_endpoint& source, const secret_key_t& key,
                      cookie_contents& contents) {
  if (length != size) return rejection::cookie_invalid_size;
  wiped_plaintext plain;
  uint8_t* p = plain.data();
  if (crypto_box_open_easy_afternm(p, cookie + box_offset, size - box_offset, cookie + nonce_offset, key.data()) != 0)
    return rejection::cookie_invalid;
  std::memcpy(contents.initiator_ephemeral.data(), p + initiator_public_offset, 32);
  std::memcpy(contents.responder_ephemeral.data(), p + responder_public_offset, 32);
  std::memcpy(contents.responder_secret.data(), p + responder_secret_offset, 32);

  // The expected bytes are rebuilt from the real source in the same way make_cookie wrote them.
  // The address is compared before the port, so a cookie that differs in both reports
  // cookie_invalid_source_ip.
  std::array<uint8_t, address_size> expected{};
  const size_t count = write_address(expected.data(), source);
  if (count == 0) return rejection::cookie_unknown_address_type;
  if (std::memcmp(p + address_offset, expected.data(), count) != 0) return rejection::cookie_invalid_source_ip;
  if (std::memcmp(p + address_offset + count, expected.data() + count, 2) != 0)
    return rejection::cookie_invalid_source_port;
  return rejection::none;
}

cookie_contents open_cookie(const uint8_t* cookie, size_t length, const udp_endpoint& source, const secret_key_t& key) {
  cookie_contents contents;
  throw_if_rejected(open_cookie(cookie, length, source, key, contents));
  return contents;
}

}  // namespace libcommunicator
