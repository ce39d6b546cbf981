#include "transport/halite.h"

#include <sodium.h>

#include <cstring>
#include <stdexcept>

namespace libcommunicator::halite {
namespace {

[[noreturn]] void reject(const char* text) { throw std::runtime_error(text); }

// Seals into exactly plaintext + 16 bytes at `out` (the box rules want 16 bytes of slack).
void seal_exact(uint8_t* out, const uint8_t* plaintext, size_t length, const box_nonce& nonce,
                const secret_key_t& key) {
  uint8_t sealed[box_max_plaintext + 32];
  const size_t size = box_seal(sealed, length + 32, plaintext, length, nonce, key);
  std::memcpy(out, sealed, size);
}

void require_body(size_t length) {
  if (length <= header_size) throw std::length_error("encrypted packet too small");
}

uint16_t header_n(const uint8_t* packet) {
  return static_cast<uint16_t>(packet[n_offset] << 8 | packet[n_offset + 1]);
}

}  // namespace

std::optional<header> parse_header(const uint8_t* packet, size_t length) {
  if (length < header_size) return std::nullopt;
  if (std::memcmp(packet + magic_offset, magic, sizeof magic) != 0 || packet[reserved_offset] != 0)
    return std::nullopt;
  header h;
  h.type = packet[type_offset];
  h.n = header_n(packet);
  std::memcpy(h.connection_key.data(), packet + key_offset, 32);
  return h;
}

void write_header(uint8_t* out, uint8_t type, uint16_t n, const public_key_t& connection_key) {
  std::memcpy(out + magic_offset, magic, sizeof magic);
  out[reserved_offset] = 0;
  out[type_offset] = type;
  out[n_offset] = static_cast<uint8_t>(n >> 8);
  out[n_offset + 1] = static_cast<uint8_t>(n);
  std::memcpy(out + key_offset, connection_key.data(), 32);
}

box_nonce handshake_nonce(uint16_t n) {
  box_nonce nonce{};
  nonce[22] = static_cast<uint8_t>(n >> 8);
  nonce[23] = static_cast<uint8_t>(n);
  return nonce;
}

void build_request(uint8_t (&out)[request_size], uint16_t n, const public_key_t& connection_key,
                   const secret_key_t& request_key) {
  write_header(out, type_request, n, connection_key);
  uint8_t plain[request_plaintext_size]{};
  plain[0] = type_request;
  seal_exact(out + header_size, plain, sizeof plain, handshake_nonce(n), request_key);
}

secret_key_t open_request(const uint8_t* packet, size_t length, const secret_key_t& own_long_term) {
  require_body(length);
  if (length - header_size < request_plaintext_size) reject("REQUEST: padding too short");
  public_key_t initiator;
  std::memcpy(initiator.data(), packet + key_offset, 32);
  secret_key_t request_key;
  uint8_t plain[box_max_input + 16];
  try {
    if (!box_shared_key(request_key, initiator, own_long_term)) reject("REQUEST: decryption failed");
    box_open(plain, sizeof plain, packet + header_size, length - header_size, handshake_nonce(header_n(packet)),
             request_key);
  } catch (const std::exception&) {
    reject("REQUEST: decryption failed");
  }
  if (plain[0] != type_request) reject("REQUEST: invalid type in encrypted payload");
  return request_key;
}

void build_challenge(uint8_t (&out)[challenge_size], uint16_t n, const public_key_t& connection_key,
                     const secret_key_t& request_key, const public_key_t& responder_ephemeral,
                     const uint8_t (&cookie)[cookie_size]) {
  write_header(out, type_challenge, n, connection_key);
  uint8_t plain[challenge_plaintext_size];
  plain[0] = type_challenge;
  std::memcpy(plain + 1, responder_ephemeral.data(), 32);
  std::memcpy(plain + 33, cookie, cookie_size);
  seal_exact(out + header_size, plain, sizeof plain, handshake_nonce(n), request_key);
}

challenge_contents open_challenge(const uint8_t* packet, size_t length, const secret_key_t& request_key) {
  require_body(length);
  uint8_t plain[box_max_input + 16];
  size_t size = 0;
  try {
    size = box_open(plain, sizeof plain, packet + header_size, length - header_size,
                    handshake_nonce(header_n(packet)), request_key);
  } catch (const std::exception&) {
    reject("CHALLENGE: invalid packet size");
  }
  if (size != challenge_plaintext_size) reject("CHALLENGE: invalid packet size");
  if (plain[0] != type_challenge) reject("CHALLENGE: invalid type in encrypted payload");
  challenge_contents contents;
  std::memcpy(contents.responder_ephemeral.data(), plain + 1, 32);
  std::memcpy(contents.cookie, plain + 33, cookie_size);
  return contents;
}

void build_response(uint8_t (&out)[response_size], uint16_t n, const public_key_t& connection_key,
                    const uint8_t (&cookie)[cookie_size], const secret_key_t& shared_key,
                    const public_key_t& own_long_term, const secret_key_t& vouch_key) {
  write_header(out, type_response, n, connection_key);
  std::memcpy(out + response_cookie_offset, cookie, cookie_size);
  const box_nonce nonce = handshake_nonce(n);
  uint8_t plain[response_plaintext_size];
  plain[0] = type_response;
  std::memcpy(plain + 1, own_long_term.data(), 32);
  seal_exact(plain + 33, connection_key.data(), 32, nonce, vouch_key);
  seal_exact(out + response_box_offset, plain, sizeof plain, nonce, shared_key);
}

response_contents open_response(const uint8_t* packet, size_t length, const udp_endpoint& source,
                                const secret_key_t& current_key, const secret_key_t& previous_key) {
  require_body(length);
  if (length - header_size < response_min_body) reject("RESPONSE: packet too small");
  cookie_contents cookie;
  try {
    cookie = open_cookie(packet + response_cookie_offset, cookie_size, source, current_key);
  } catch (const std::exception&) {
    cookie = open_cookie(packet + response_cookie_offset, cookie_size, source, previous_key);
  }
  response_contents contents;
  contents.initiator_ephemeral = cookie.initiator_ephemeral;
  contents.responder_ephemeral = cookie.responder_ephemeral;
  if (!box_shared_key(contents.shared_key, cookie.initiator_ephemeral, cookie.responder_secret))
    throw std::invalid_argument("failed to decrypt packet");
  const box_nonce nonce = handshake_nonce(header_n(packet));
  uint8_t plain[box_max_input + 16];
  const size_t size = box_open(plain, sizeof plain, packet + response_box_offset, length - response_box_offset,
                               nonce, contents.shared_key);
  if (size < response_plaintext_size) reject("RESPONSE: packet too small");
  if (plain[0] != type_response) reject("RESPONSE: invalid type in the decrypted msg.");
  std::memcpy(contents.initiator_long_term.data(), plain + 1, 32);
  try {
    secret_key_t vouch_key;
    uint8_t vouched[vouch_size + 16];
    if (!box_shared_key(vouch_key, contents.initiator_long_term, cookie.responder_secret) ||
        box_open(vouched, sizeof vouched, plain + 33, vouch_size, nonce, vouch_key) != 32 ||
        std::memcmp(vouched, cookie.initiator_ephemeral.data(), 32) != 0)
      reject("RESPONSE: vouch validation failed.");
  } catch (const std::exception&) {
    reject("RESPONSE: vouch validation failed.");
  }
  return contents;
}

size_t build_data(uint8_t* out, size_t capacity, const public_key_t& connection_key, sending_chain& chain,
                  const uint8_t* bytes, size_t length) {
  if (capacity < header_size) throw std::length_error("destination buffer too short");
  if (length > data_max_payload) throw std::length_error("packet too big");
  uint8_t plain[box_max_plaintext];
  plain[0] = type_data;
  if (length) std::memcpy(plain + 1, bytes, length);
  uint16_t n = 0;
  const size_t sealed = chain.seal(plain, length + 1, out + header_size, capacity - header_size, n);
  sodium_memzero(plain, length + 1);
  write_header(out, type_data, n, connection_key);
  return header_size + sealed;
}

size_t open_data(const uint8_t* packet, size_t length, receiving_chain& chain, uint8_t* out, size_t capacity) {
  require_body(length);
  return chain.open(packet + header_size, length - header_size, header_n(packet), out, capacity);
}

void build_reset(uint8_t (&out)[reset_size], uint16_t n, const public_key_t& connection_key,
                 const secret_key_t& reset_key) {
  write_header(out, type_reset, n, connection_key);
  uint8_t plain[reset_plaintext_size];
  plain[0] = type_reset;
  std::memcpy(plain + 1, connection_key.data(), 32);
  seal_exact(out + header_size, plain, sizeof plain, handshake_nonce(n), reset_key);
}

void open_reset(const uint8_t* packet, size_t length, const public_key_t& connection_key,
                const secret_key_t& reset_key) {
  require_body(length);
  uint8_t plain[box_max_input + 16];
  const size_t size = box_open(plain, sizeof plain, packet + header_size, length - header_size,
                               handshake_nonce(header_n(packet)), reset_key);
  if (size != reset_plaintext_size) reject("RESET: invalid packet size");
  if (plain[0] != type_reset || std::memcmp(plain + 1, connection_key.data(), 32) != 0)
    reject("RESET: invalid packet content");
}

}  // namespace libcommunicator::halite
