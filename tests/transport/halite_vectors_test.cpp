// Packets built from fixed keys and nonces, checked byte for byte against the layouts
// assembled here directly from the padded NaCl box calls.
#include "transport/halite.h"

#include "platform/deployment.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace libcommunicator {
namespace {

using bytes = std::vector<uint8_t>;

// Derives the public key from a secret key filled with one byte value, so every key in these
// vectors can be reproduced from its fill alone.
key_pair fixed_pair(uint8_t fill) {
  key_pair pair;
  pair.secret_key.bytes.fill(fill);
  crypto_scalarmult_base(pair.public_key.data(), pair.secret_key.data());
  return pair;
}

// Puts `n` big-endian into the last two bytes of an otherwise zero 24-byte nonce, so 0x1234 gives
// byte 22 = 0x12 and byte 23 = 0x34.
box_nonce nonce_of(uint16_t n) {
  box_nonce nonce{};
  nonce[22] = n >> 8;
  nonce[23] = n & 0xFF;
  return nonce;
}

// crypto_box in its padded form, leading zero bytes removed.
bytes nacl_box(const bytes& plain, const box_nonce& nonce, const public_key_t& to, const secret_key_t& from) {
  // The classic `crypto_box` call needs 32 leading zero bytes in the message and yields 16 leading
  // zero bytes in the ciphertext, so the output keeps its last plain.size() + 16 bytes.
  bytes m(32, 0), c(plain.size() + 32);
  m.insert(m.end(), plain.begin(), plain.end());
  EXPECT_EQ(crypto_box(c.data(), m.data(), m.size(), nonce.data(), to.data(), from.data()), 0);
  return bytes(c.begin() + 16, c.end());
}

// Same as `nacl_box` but with a precomputed key, which is how the cookie and the data packets are
// sealed.
bytes nacl_box_afternm(const bytes& plain, const box_nonce& nonce, const uint8_t* key) {
  bytes m(32, 0), c(plain.size() + 32);
  m.insert(m.end(), plain.begin(), plain.end());
  EXPECT_EQ(crypto_box_afternm(c.data(), m.data(), m.size(), nonce.data(), key), 0);
  return bytes(c.begin() + 16, c.end());
}

// Assembles the 40-byte header: four magic bytes, a zero reserved byte, the type, `n` big-endian,
// then the 32-byte connection key.
bytes header(char type, uint16_t n, const public_key_t& key) {
  bytes h(8 + key.size());
  const uint8_t fixed[8] = {'T', 'S', 'Y', 'H', 0, static_cast<uint8_t>(type), static_cast<uint8_t>(n >> 8),
                            static_cast<uint8_t>(n & 0xFF)};
  std::copy(std::begin(fixed), std::end(fixed), h.begin());
  std::copy(key.begin(), key.end(), h.begin() + 8);
  return h;
}

bytes cat(std::initializer_list<bytes> parts) {
  bytes all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

bytes of(const public_key_t& k) { return bytes(k.begin(), k.end()); }
bytes of(const secret_key_t& k) { return bytes(k.bytes.begin(), k.bytes.end()); }

// Hex of the SHA-256 digest, giving a second comparison of the packet bytes in a form that is
// short to print when it fails.
std::string sha256_hex(const uint8_t* data, size_t size) {
  uint8_t digest[32];
  crypto_hash_sha256(digest, data, size);
  char hex[65];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

class HaliteVectors : public ::testing::Test {
 protected:
  // Fixed fills give four distinct key pairs: ephemeral and long-term for each side.
  const key_pair initiator_eph = fixed_pair(0x11);
  const key_pair responder_lt = fixed_pair(0x22);
  const key_pair responder_eph = fixed_pair(0x55);
  const key_pair initiator_lt = fixed_pair(0x66);
  // The initiator's ephemeral public key also serves as the connection key in every header.
  const public_key_t& connection_key = initiator_eph.public_key;
  secret_key_t request_key, shared_key, vouch_key;
  uint8_t cookie[cookie_size];
  bytes expected_cookie;

  void SetUp() override {
    // Precomputes the three box keys: request (initiator ephemeral with responder long-term),
    // shared (both ephemerals) and vouch (initiator long-term with responder ephemeral).
    ASSERT_TRUE(box_shared_key(request_key, responder_lt.public_key, initiator_eph.secret_key));
    ASSERT_TRUE(box_shared_key(shared_key, responder_eph.public_key, initiator_eph.secret_key));
    ASSERT_TRUE(box_shared_key(vouch_key, responder_eph.public_key, initiator_lt.secret_key));
    secret_key_t cookie_key;
    cookie_key.bytes.fill(0x44);
    // Fills the cookie nonce with a constant so that `make_cookie` gives the same bytes on every
    // run and they can be compared with a layout built here.
    const auto fixed_nonce = [](uint8_t* out, size_t size) { std::memset(out, 0x33, size); };
    const udp_endpoint source(boost::asio::ip::make_address("127.0.0.1"), 4000);
    make_cookie(cookie, sizeof cookie, connection_key, responder_eph.public_key, responder_eph.secret_key, source,
                cookie_key, fixed_nonce);
    // The source as IPv4 bytes followed by the big-endian port 4000 (0x0F, 0xA0), zero-padded to
    // 18 bytes.
    bytes address = {127, 0, 0, 1, 0x0F, 0xA0};
    address.resize(18, 0);
    box_nonce cookie_nonce;
    cookie_nonce.fill(0x33);
    // Expected cookie: the 24 nonce bytes, then the box of the two ephemeral public keys, the
    // responder ephemeral secret and the address, 24 + 130 = 154 bytes.
    expected_cookie = cat({bytes(24, 0x33),
                           nacl_box_afternm(cat({of(connection_key), of(responder_eph.public_key),
                                                 of(responder_eph.secret_key), address}),
                                            cookie_nonce, cookie_key.data())});
  }
};

TEST_F(HaliteVectors, Request) {
  uint8_t packet[halite::request_size];
  halite::build_request(packet, 0x1234, connection_key, request_key);
  // The request plaintext is the type byte followed by 186 zero bytes of padding; boxed it is 203
  // bytes, and with the 40-byte header the request is 243 bytes.
  bytes plain(187, 0);
  plain[0] = 'Q';
  const bytes expected = cat({header('Q', 0x1234, connection_key),
                              nacl_box(plain, nonce_of(0x1234), responder_lt.public_key, initiator_eph.secret_key)});
  ASSERT_EQ(expected.size(), 243u);
  EXPECT_EQ(bytes(packet, packet + sizeof packet), expected);
  EXPECT_EQ(sha256_hex(packet, sizeof packet), sha256_hex(expected.data(), expected.size()));
  // The responder recovers the request key from the packet with its long-term secret alone,
  // without being given the initiator's ephemeral key.
  const secret_key_t opened = halite::open_request(packet, sizeof packet, responder_lt.secret_key);
  EXPECT_TRUE(opened == request_key);
}

TEST_F(HaliteVectors, Cookie) { EXPECT_EQ(bytes(cookie, cookie + cookie_size), expected_cookie); }

TEST_F(HaliteVectors, Challenge) {
  uint8_t packet[halite::challenge_size];
  halite::build_challenge(packet, 0xBEEF, connection_key, request_key, responder_eph.public_key, cookie);
  // Type byte, responder ephemeral key and the 154-byte cookie give 187 plaintext bytes, the same
  // size as the request plaintext, so both packets are 243 bytes.
  const bytes plain = cat({bytes{'K'}, of(responder_eph.public_key), expected_cookie});
  const bytes expected = cat({header('K', 0xBEEF, connection_key),
                              nacl_box(plain, nonce_of(0xBEEF), connection_key, responder_lt.secret_key)});
  ASSERT_EQ(expected.size(), 243u);
  EXPECT_EQ(bytes(packet, packet + sizeof packet), expected);
  const auto contents = halite::open_challenge(packet, sizeof packet, request_key);
  EXPECT_EQ(contents.responder_ephemeral, responder_eph.public_key);
  EXPECT_EQ(0, memcmp(contents.cookie, cookie, cookie_size));
}

TEST_F(HaliteVectors, ResponseWithVouch) {
  uint8_t packet[halite::response_size];
  halite::build_response(packet, 0x0102, connection_key, cookie, shared_key, initiator_lt.public_key, vouch_key);
  // The vouch boxes the connection key under the initiator long-term key: 32 bytes plus 16 of
  // authenticator is 48.
  const bytes vouch = nacl_box(of(connection_key), nonce_of(0x0102), responder_eph.public_key, initiator_lt.secret_key);
  ASSERT_EQ(vouch.size(), 48u);
  const bytes inner = cat({bytes{'R'}, of(initiator_lt.public_key), vouch});
  // Header 40 + cookie 154 + box of the 81-byte inner plaintext (97 bytes) gives 291; the cookie
  // travels outside the box.
  const bytes expected = cat({header('R', 0x0102, connection_key), expected_cookie,
                              nacl_box(inner, nonce_of(0x0102), responder_eph.public_key, initiator_eph.secret_key)});
  ASSERT_EQ(expected.size(), 291u);
  EXPECT_EQ(bytes(packet, packet + sizeof packet), expected);
}

TEST_F(HaliteVectors, DataUsesTheChainKeyAndCounter) {
  sending_chain chain;
  // The chain starts at counter 0x0102, so the first data packet carries that value in its header
  // and nonce.
  chain.start(shared_key, 0x0102);
  const std::string text = "hello";
  uint8_t packet[halite::data_max_size];
  const size_t size = halite::build_data(packet, sizeof packet, connection_key, chain,
                                         reinterpret_cast<const uint8_t*>(text.data()), text.size());
  uint8_t k0[32];
  const box_nonce n0 = data_nonce(0x0102);
  // The first message key is an HMAC-SHA256 of the data nonce under the shared key, and the
  // payload is boxed with that derived key, not with the shared key directly.
  crypto_auth_hmacsha256(k0, n0.data(), n0.size(), shared_key.data());
  const bytes expected = cat({header('D', 0x0102, connection_key), nacl_box_afternm({'D', 'h', 'e', 'l', 'l', 'o'}, n0, k0)});
  EXPECT_EQ(bytes(packet, packet + size), expected);
  // Header 40, authenticator 16, type byte 1 and the 5 bytes of text.
  EXPECT_EQ(size, 40u + 17 + 5);
}

TEST_F(HaliteVectors, Reset) {
  const auto& d = tsy::current_deployment();
  public_key_t reset_public;
  secret_key_t reset_secret;
  std::memcpy(reset_public.data(), d.reset_public_key.data(), 32);
  std::memcpy(reset_secret.data(), d.reset_secret_key.data(), 32);
  secret_key_t send_key, receive_key;
  // Both sides derive the same box key, one from the deployment reset public key and the other
  // from its secret, so one serves to build and the other to open.
  ASSERT_TRUE(box_shared_key(send_key, reset_public, initiator_lt.secret_key));
  ASSERT_TRUE(box_shared_key(receive_key, initiator_lt.public_key, reset_secret));
  uint8_t packet[halite::reset_size];
  halite::build_reset(packet, 0x7777, connection_key, send_key);
  const bytes expected = cat({header('X', 0x7777, connection_key),
                              nacl_box(cat({bytes{'X'}, of(connection_key)}), nonce_of(0x7777), reset_public,
                                       initiator_lt.secret_key)});
  ASSERT_EQ(expected.size(), 89u);
  EXPECT_EQ(bytes(packet, packet + sizeof packet), expected);
  EXPECT_NO_THROW(halite::open_reset(packet, sizeof packet, connection_key, receive_key));
  public_key_t other_key = connection_key;
  other_key[0] ^= 1;
  // The boxed connection key must equal the one the caller expects; changing one bit of it makes
  // the open throw.
  EXPECT_THROW(halite::open_reset(packet, sizeof packet, other_key, receive_key), std::runtime_error);
}

// ---- rejections of the handshake parsers ----------------------------------------------

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST_F(HaliteVectors, RequestForAnotherKeyFailsToDecrypt) {
  uint8_t packet[halite::request_size];
  halite::build_request(packet, 1, connection_key, request_key);
  const key_pair other = fixed_pair(0x77);
  EXPECT_EQ(error_of([&] { halite::open_request(packet, sizeof packet, other.secret_key); }), "REQUEST: decryption failed");
  // 226 bytes is 17 short of 243, so the box holds fewer plaintext bytes than the padding rule
  // needs.
  EXPECT_EQ(error_of([&] { halite::open_request(packet, 40 + 186, responder_lt.secret_key); }),
            "REQUEST: padding too short");
}

TEST_F(HaliteVectors, ResponseChecks) {
  secret_key_t cookie_key;
  cookie_key.bytes.fill(0x44);
  const udp_endpoint source(boost::asio::ip::make_address("127.0.0.1"), 4000);
  uint8_t packet[halite::response_size];
  halite::build_response(packet, 5, connection_key, cookie, shared_key, initiator_lt.public_key, vouch_key);
  // The same cookie key is passed for both key arguments, so the cookie opens whichever of them is
  // tried.
  const auto contents = halite::open_response(packet, sizeof packet, source, cookie_key, cookie_key);
  EXPECT_EQ(contents.initiator_long_term, initiator_lt.public_key);
  EXPECT_EQ(contents.initiator_ephemeral, connection_key);
  EXPECT_TRUE(contents.shared_key == shared_key);

  // A vouch made with a long-term key other than the one claimed.
  const key_pair impostor = fixed_pair(0x78);
  secret_key_t impostor_vouch;
  ASSERT_TRUE(box_shared_key(impostor_vouch, responder_eph.public_key, impostor.secret_key));
  // The packet claims `initiator_lt` but its vouch is sealed with another long-term secret, so the
  // vouch box does not open under the claimed key.
  halite::build_response(packet, 5, connection_key, cookie, shared_key, initiator_lt.public_key, impostor_vouch);
  EXPECT_EQ(error_of([&] { halite::open_response(packet, sizeof packet, source, cookie_key, cookie_key); }),
            "RESPONSE: vouch validation failed.");
  // 272 bytes is 19 short of the 291-byte response.
  EXPECT_EQ(error_of([&] { halite::open_response(packet, 40 + 232, source, cookie_key, cookie_key); }),
            "RESPONSE: packet too small");
  const udp_endpoint elsewhere(boost::asio::ip::make_address("127.0.0.1"), 4001);
  EXPECT_EQ(error_of([&] { halite::open_response(packet, sizeof packet, elsewhere, cookie_key, cookie_key); }),
            "COOKIE: invalid source port");
}

// Forged packets of every kind come back as a rejection, without an exception, and with
// the text that the counters have always shown.
TEST_F(HaliteVectors, ForgedPacketsAreRejectedWithoutThrowing) {
  secret_key_t cookie_key;
  cookie_key.bytes.fill(0x44);
  const udp_endpoint source(boost::asio::ip::make_address("127.0.0.1"), 4000);
  const key_pair other = fixed_pair(0x77);
  // Copies the packet and flips the low bit at `at`, leaving the original intact for the other
  // cases.
  const auto flipped = [](const uint8_t* packet, size_t size, size_t at) {
    bytes copy(packet, packet + size);
    copy[at] ^= 0x01;
    return copy;
  };
  // A handshake box of the right size whose first plaintext byte is `type`.
  const auto sealed_as = [&](uint8_t type, size_t plain_size, uint16_t n) {
    // Sealed under the request key with a header of the same type, but the first plaintext byte is
    // set to a different type, so only the type check inside the box can reject it.
    bytes packet(halite::header_size + box_overhead + plain_size);
    halite::write_header(packet.data(), type, n, connection_key);
    bytes plain(plain_size, 0);
    plain[0] = type == 'Q' ? 'Z' : 'Q';
    box_seal(packet.data() + halite::header_size, plain_size + 32, plain.data(), plain_size, halite::handshake_nonce(n),
             request_key);
    return packet;
  };

  uint8_t request[halite::request_size];
  halite::build_request(request, 1, connection_key, request_key);
  uint8_t challenge[halite::challenge_size];
  halite::build_challenge(challenge, 2, connection_key, request_key, responder_eph.public_key, cookie);
  uint8_t response[halite::response_size];
  halite::build_response(response, 3, connection_key, cookie, shared_key, initiator_lt.public_key, vouch_key);
  uint8_t impostor_response[halite::response_size];
  secret_key_t impostor_vouch;
  ASSERT_TRUE(box_shared_key(impostor_vouch, responder_eph.public_key, other.secret_key));
  halite::build_response(impostor_response, 3, connection_key, cookie, shared_key, initiator_lt.public_key,
                         impostor_vouch);
  uint8_t reset[halite::reset_size];
  halite::build_reset(reset, 4, connection_key, shared_key);
  sending_chain sender;
  sender.start(shared_key, 100);
  std::vector<bytes> data;
  // Nine consecutive data packets from one chain starting at 100, so that cases can skip ahead or
  // replay by index.
  for (int i = 0; i < 9; ++i) {
    bytes packet(halite::data_max_size);
    const uint8_t text[] = {'x'};
    packet.resize(halite::build_data(packet.data(), packet.size(), connection_key, sender, text, 1));
    data.push_back(packet);
  }

  const auto parse_request = [&](const bytes& p, const secret_key_t& key) {
    secret_key_t out;
    return halite::parse_request(p.data(), p.size(), key, out);
  };
  const auto parse_challenge = [&](const bytes& p) {
    halite::challenge_contents out;
    return halite::parse_challenge(p.data(), p.size(), request_key, out);
  };
  const auto parse_response = [&](const uint8_t* p, size_t size, const udp_endpoint& from) {
    halite::response_contents out;
    return halite::parse_response(p, size, from, cookie_key, cookie_key, out);
  };
  // Each call starts a fresh receiving chain at 100, matching the sender, feeds the packets in
  // order and returns only the last rejection.
  const auto parse_data = [&](const std::vector<const bytes*>& packets) {
    receiving_chain chain;
    chain.start(shared_key, 100);
    uint8_t plain[2048];
    size_t size = 0;
    rejection last = rejection::none;
    for (const bytes* p : packets) last = halite::parse_data(p->data(), p->size(), chain, plain, sizeof plain, size);
    return last;
  };
  const bytes whole_request(request, request + sizeof request);

  struct forged_case {
    const char* name;
    std::function<rejection()> parse;
    rejection expected;
    const char* text;
  };
  // Each case names a forged input, the rejection it must give and the text that `text()` must
  // return for it.
  const forged_case cases[] = {
      {"RequestHeaderOnly", [&] { return parse_request(bytes(request, request + 40), responder_lt.secret_key); },
       rejection::encrypted_packet_too_small, "encrypted packet too small"},
      {"RequestPaddingShort", [&] { return parse_request(bytes(request, request + 226), responder_lt.secret_key); },
       rejection::request_padding_too_short, "REQUEST: padding too short"},
      {"RequestForAnotherKey", [&] { return parse_request(whole_request, other.secret_key); },
       rejection::request_decryption_failed, "REQUEST: decryption failed"},
      {"RequestWithAnotherType", [&] { return parse_request(sealed_as('Q', 187, 1), responder_lt.secret_key); },
       rejection::request_invalid_type, "REQUEST: invalid type in encrypted payload"},
      {"ChallengeFlipped", [&] { return parse_challenge(flipped(challenge, sizeof challenge, 100)); },
       rejection::challenge_invalid_size, "CHALLENGE: invalid packet size"},
      {"ChallengeWithAnotherType", [&] { return parse_challenge(sealed_as('K', 187, 2)); },
       rejection::challenge_invalid_type, "CHALLENGE: invalid type in encrypted payload"},
      {"ResponseShort", [&] { return parse_response(response, 40 + 232, source); }, rejection::response_too_small,
       "RESPONSE: packet too small"},
      {"ResponseCookieFlipped",
       [&] { return parse_response(flipped(response, sizeof response, 60).data(), sizeof response, source); },
       rejection::cookie_invalid, "COOKIE: invalid cookie"},
      {"ResponseFromAnotherPort",
       [&] { return parse_response(response, sizeof response, udp_endpoint(source.address(), 4001)); },
       rejection::cookie_invalid_source_port, "COOKIE: invalid source port"},
      {"ResponseFromAnotherAddress",
       [&] {
         return parse_response(response, sizeof response, udp_endpoint(boost::asio::ip::make_address("127.0.0.2"), 4000));
       },
       rejection::cookie_invalid_source_ip, "COOKIE: invalid source IP"},
      {"ResponseBoxFlipped",
       [&] { return parse_response(flipped(response, sizeof response, 250).data(), sizeof response, source); },
       rejection::decrypt_failed, "failed to decrypt packet"},
      {"ResponseVouchedByAnImpostor", [&] { return parse_response(impostor_response, sizeof response, source); },
       rejection::response_vouch_failed, "RESPONSE: vouch validation failed."},
      {"ResetForAnotherConnection",
       [&] {
         public_key_t other_key = connection_key;
         other_key[0] ^= 1;
         return halite::parse_reset(reset, sizeof reset, other_key, shared_key);
       },
       rejection::reset_invalid_content, "RESET: invalid packet content"},
      {"ResetFlipped",
       [&] { return halite::parse_reset(flipped(reset, sizeof reset, 70).data(), sizeof reset, connection_key, shared_key); },
       rejection::decrypt_failed, "failed to decrypt packet"},
      {"DataHeaderOnly", [&] { const bytes h(data[0].begin(), data[0].begin() + 40); return parse_data({&h}); },
       rejection::encrypted_packet_too_small, "encrypted packet too small"},
      {"DataEightAhead", [&] { return parse_data({&data[8]}); }, rejection::too_many_missed_nonces,
       "too many missed nonces"},
      {"DataReplayed", [&] { return parse_data({&data[0], &data[0]}); }, rejection::decrypt_failed,
       "failed to decrypt packet"},
      {"DataFlipped", [&] { const bytes f = flipped(data[0].data(), data[0].size(), 50); return parse_data({&f}); },
       rejection::decrypt_failed, "failed to decrypt packet"},
      {"BoxTooBig",
       [&] {
         // One byte past `box_max_input` is refused by size before any decryption.
         std::vector<uint8_t> big(box_max_input + 1), out(big.size() + 16);
         size_t size = 0;
         return box_open(out.data(), out.size(), big.data(), big.size(), box_nonce{}, shared_key, size);
       },
       rejection::packet_too_big, "packet too big"},
  };
  for (const forged_case& c : cases) {
    SCOPED_TRACE(c.name);
    rejection got = rejection::none;
    // Assigning inside EXPECT_NO_THROW both checks that no exception escapes and keeps the result
    // for the next two checks.
    EXPECT_NO_THROW(got = c.parse());
    EXPECT_EQ(got, c.expected);
    EXPECT_STREQ(text(got), c.text);
  }
  // The untouched packets pass.
  EXPECT_EQ(parse_request(whole_request, responder_lt.secret_key), rejection::none);
  EXPECT_EQ(parse_challenge(bytes(challenge, challenge + sizeof challenge)), rejection::none);
  EXPECT_EQ(parse_response(response, sizeof response, source), rejection::none);
  EXPECT_EQ(halite::parse_reset(reset, sizeof reset, connection_key, shared_key), rejection::none);
  EXPECT_EQ(parse_data({&data[0], &data[7]}), rejection::none);
}

TEST(HaliteHeader, NeedsMagicZeroReservedAndAFullHeader) {
  public_key_t key{};
  // One spare byte; the header itself is 40 bytes, so 39 is refused and 40 is enough.
  uint8_t packet[41];
  halite::write_header(packet, 'D', 0xABCD, key);
  EXPECT_FALSE(halite::parse_header(packet, 39));
  ASSERT_TRUE(halite::parse_header(packet, 40));
  EXPECT_EQ(halite::parse_header(packet, 40)->n, 0xABCD);
  // Byte 4 is the reserved byte and must be zero.
  packet[4] = 1;
  EXPECT_FALSE(halite::parse_header(packet, 40));
  packet[4] = 0;
  // The magic comparison is exact, so changing only the case of the first byte fails.
  packet[0] = 't';
  EXPECT_FALSE(halite::parse_header(packet, 40));
}

}  // namespace
}  // namespace libcommunicator
