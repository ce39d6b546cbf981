#include "transport/cookie.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace libcommunicator {
namespace {

using boost::asio::ip::make_address;

class Cookie : public ::testing::Test {
 protected:
  // Builds the shared cookie at construction, so every test starts from the same sealed bytes.
  // Passing `sizeof cookie` (155) shows that a buffer one byte larger than needed is accepted.
  Cookie() {
    key.bytes.fill(0x44);
    initiator.fill(0x01);
    responder.fill(0x02);
    secret.bytes.fill(0x03);
    make_cookie(cookie, sizeof cookie, initiator, responder, secret, source, key, system_random);
  }
  // Returns the exception text, or an empty string when the cookie opens, so a test can check the
  // exact rejection message or success with one comparison.
  std::string open_error(const uint8_t* bytes, size_t length, const udp_endpoint& from) {
    try {
      open_cookie(bytes, length, from, key);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  secret_key_t key;
  public_key_t initiator, responder;
  secret_key_t secret;
  udp_endpoint source{make_address("127.0.0.1"), 40000};
  // One spare byte past `cookie_size`, so the 155-byte open in RejectsWithTheRightText reads
  // initialised memory and fails only on its size.
  uint8_t cookie[cookie_size + 1]{};
};

TEST_F(Cookie, RoundTripsTheKeys) {
  // Fixes the wire size: a 24-byte nonce plus a 130-byte box that holds 114 bytes of plaintext and
  // a 16-byte authenticator.
  static_assert(cookie_size == 154);
  const cookie_contents c = open_cookie(cookie, cookie_size, source, key);
  EXPECT_EQ(c.initiator_ephemeral, initiator);
  EXPECT_EQ(c.responder_ephemeral, responder);
  EXPECT_TRUE(c.responder_secret == secret);
}

TEST_F(Cookie, RejectsWithTheRightText) {
  // One byte short and one byte long both fail the size check before any decryption is tried.
  EXPECT_EQ(open_error(cookie, 153, source), "COOKIE: invalid size");
  EXPECT_EQ(open_error(cookie, 155, source), "COOKIE: invalid size");
  EXPECT_EQ(open_error(cookie, cookie_size, udp_endpoint(source.address(), 40001)), "COOKIE: invalid source port");
  EXPECT_EQ(open_error(cookie, cookie_size, udp_endpoint(make_address("127.0.0.2"), 40000)), "COOKIE: invalid source IP");
  secret_key_t other;
  other.bytes.fill(0x45);
  // A cookie key that differs only in its fill cannot open the cookie, and the failure is an
  // `std::invalid_argument`.
  EXPECT_THROW(open_cookie(cookie, cookie_size, source, other), std::invalid_argument);
  uint8_t small[cookie_size - 1];
  // A destination one byte smaller than `cookie_size` is refused with `std::length_error` instead
  // of being written.
  EXPECT_THROW(make_cookie(small, sizeof small, initiator, responder, secret, source, key, system_random),
               std::length_error);
}

TEST_F(Cookie, EveryFlippedBitIsAnInvalidCookie) {
  // Steps through bytes 0, 7, ..., 147 (22 positions) and flips bit 4 in a fresh copy each time,
  // so any one change to nonce or ciphertext must fail authentication.
  for (size_t byte = 0; byte < cookie_size; byte += 7) {
    uint8_t copy[cookie_size];
    std::copy(cookie, cookie + cookie_size, copy);
    copy[byte] ^= 0x10;
    EXPECT_EQ(open_error(copy, cookie_size, source), "COOKIE: invalid cookie") << "byte " << byte;
  }
}

TEST_F(Cookie, IPv6SourceIsBoundToo) {
  const udp_endpoint v6(make_address("fe80::1"), 5060);
  // Reuses the fixture buffer to seal a new cookie for an IPv6 endpoint, which shows that the full
  // 16-byte address is bound and not only an IPv4 form.
  make_cookie(cookie, sizeof cookie, initiator, responder, secret, v6, key, system_random);
  EXPECT_EQ(open_error(cookie, cookie_size, v6), "");
  EXPECT_EQ(open_error(cookie, cookie_size, udp_endpoint(make_address("fe80::2"), 5060)), "COOKIE: invalid source IP");
}

class CookieKeys : public ::testing::Test {
 protected:
  // The clock starts at 1000 s, not at zero, so that going back 500 s in
  // ClockGoingBackChangesNothing stays positive.
  uint64_t now = 1000 * ticks_per_second;
  // The clock lambda reads `now` through `this` at each call, so changing the field moves time for
  // `keys` without any other hook.
  cookie_keys keys{[this] { return now; }, system_random};
  static constexpr uint64_t second = ticks_per_second;
};

TEST_F(CookieKeys, RotateEverySixtySeconds) {
  const secret_key_t first = keys.current_cookie_key();
  now += 59 * second;
  EXPECT_TRUE(keys.current_cookie_key() == first);
  // At 61 s more than 60 s have passed since the stamp, so the next access rotates once: the old
  // current key becomes previous and a new current key is drawn.
  now += 2 * second;  // 61 s: one rotation
  EXPECT_TRUE(keys.previous_cookie_key() == first);
  const secret_key_t second_key = keys.current_cookie_key();
  EXPECT_FALSE(second_key == first);
  now += 60 * second;  // 121 s: stamp was advanced to 60 s, so one more rotation
  EXPECT_TRUE(keys.previous_cookie_key() == second_key);
  EXPECT_FALSE(keys.current_cookie_key() == first);
  EXPECT_FALSE(keys.previous_cookie_key() == first);
}

// After 130 s of silence (more than two periods) neither old key survives, not even as previous.
TEST_F(CookieKeys, LongSilenceReplacesBothKeys) {
  const secret_key_t current = keys.current_cookie_key();
  const secret_key_t previous = keys.previous_cookie_key();
  now += 130 * second;
  EXPECT_FALSE(keys.current_cookie_key() == current);
  EXPECT_FALSE(keys.previous_cookie_key() == previous);
  EXPECT_FALSE(keys.previous_cookie_key() == current);
  // The stamp catches up: the next rotation comes within 60 s, not at once.
  const secret_key_t after = keys.current_cookie_key();
  // The stamp advanced to 120 s, so at 179 s only 59 s have passed since it and no rotation
  // happens yet, although 130 + 49 s have passed since the start.
  now += 49 * second;
  EXPECT_TRUE(keys.current_cookie_key() == after);
}

TEST_F(CookieKeys, ClockGoingBackChangesNothing) {
  const secret_key_t current = keys.current_cookie_key();
  // A clock that goes back leaves the keys as they are and does not rotate them.
  now -= 500 * second;
  EXPECT_TRUE(keys.current_cookie_key() == current);
}

TEST_F(CookieKeys, CookieLivesThroughOneRotationNotTwo) {
  secret_key_t unused;
  public_key_t a{}, b{};
  const udp_endpoint from(boost::asio::ip::make_address("127.0.0.1"), 9);
  uint8_t cookie[cookie_size];
  now += 59 * second;
  // Sealed with the key that is current at 59 s, just before the first rotation.
  make_cookie(cookie, sizeof cookie, a, b, unused, from, keys.current_cookie_key(), system_random);
  now += 2 * second;
  EXPECT_THROW(open_cookie(cookie, cookie_size, from, keys.current_cookie_key()), std::invalid_argument);
  // At 61 s the sealing key has moved to the previous slot, so a cookie issued just before a
  // rotation can still be opened there.
  EXPECT_NO_THROW(open_cookie(cookie, cookie_size, from, keys.previous_cookie_key()));
  now += 60 * second;
  EXPECT_THROW(open_cookie(cookie, cookie_size, from, keys.current_cookie_key()), std::invalid_argument);
  // At 121 s a second rotation has pushed the sealing key out of both slots, so the cookie is
  // rejected by each.
  EXPECT_THROW(open_cookie(cookie, cookie_size, from, keys.previous_cookie_key()), std::invalid_argument);
}

}  // namespace
}  // namespace libcommunicator
