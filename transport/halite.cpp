/*
 * Encodes and decodes the five halite packet types: REQUEST, CHALLENGE, RESPONSE, DATA and RESET.
 * Each packet starts with a header holding the magic, a zero reserved byte, the type, a 16-bit
 * big-endian n and a 32-byte connection key. The body is a box whose first plaintext byte repeats
 * the type. Handshake and RESET boxes use a nonce made from n alone, while DATA gets its n and
 * opens through the sending and receiving chains. Each parse_ function returns a rejection and
 * never throws; its open_ counterpart throws that rejection instead.
 */
#include "transport/halite.h"

#include <sodium.h>

#include <cstring>
#include <stdexcept>

namespace libcommunicator::halite {
namespace {

// Seals into exactly plaintext + 16 bytes at `out` (the box rules want 16 bytes of slack).
void seal_exact(uint8_t* out, const uint8_t* plaintext, size_t length, const box_nonce& nonce,
                const secret_key_t& key) {
  // The seal goes into a scratch buffer that has room for the largest plaintext plus slack. Only
  // the sealed result is copied out, so the slack never spills past the packet at out.
  uint8_t sealed[box_max_plaintext + 32];
  const size_t size = box_seal(sealed, length + 32, plaintext, length, nonce, key);
  std::memcpy(out, sealed, size);
}

bool has_body(size_t length) { return length > header_size; }

// Reads n big-endian: header bytes 0x01 0x02 give 258.
uint16_t header_n(const uint8_t* packet) { return static_cast<uint16_t>(packet[n_offset] << 8 | packet[n_offset + 1]); }

// Room for any box that fits a datagram we accept, opened.
using opened_box = wiped_bytes<box_max_input + 16>;

}  // namespace

std::optional<header> parse_header(const uint8_t* packet, size_t length) {
  if (length < header_size) return std::nullopt;
  // Only the magic and the zero reserved byte are checked here. The type byte is returned as it
  // is, for the dispatcher to judge.
  if (std::memcmp(packet + magic_offset, magic, sizeof magic) != 0 || packet[reserved_offset] != 0) return std::nullopt;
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

// Every nonce byte is zero except the last two, which carry n big-endian. For example, n = 258
// sets byte 22 to 1 and byte 23 to 2.
box_nonce handshake_nonce(uint16_t n) {
  box_nonce nonce{};
  nonce[22] = static_cast<uint8_t>(n >> 8);
  nonce[23] = static_cast<uint8_t>(n);
  return nonce;
}

void build_request(uint8_t (&out)[request_size], uint16_t n, const public_key_t& connection_key,
                   const secret_key_t& request_key) {
  write_header(out, type_request, n, connection_key);
  wiped_bytes<request_plaintext_size> plain;
  // Apart from its type byte the plaintext is zero padding. parse_request requires this padding to
  // be at least request_plaintext_size bytes long.
  std::memset(plain.data(), 0, plain.size());
  plain[0] = type_request;
  seal_exact(out + header_size, plain.data(), plain.size(), handshake_nonce(n), request_key);
}

rejection parse_request(const uint8_t* packet, size_t length, const secret_key_t& own_long_term,
                        secret_key_t& request_key) {
  if (!has_body(length)) return rejection::encrypted_packet_too_small;
  // The length is checked before any key work, so short REQUESTs are rejected without a key
  // exchange.
  if (length - header_size < request_plaintext_size) return rejection::request_padding_too_short;
  // The header's connection key doubles as the initiator's public key. The request key is its
  // shared key with our long-term secret, and it is handed back so the caller can seal the
  // CHALLENGE.
  public_key_t initiator;
  std::memcpy(initiator.data(), packet + key_offset, 32);
  if (!box_shared_key(request_key, initiator, own_long_term)) return rejection::request_decryption_failed;
  opened_box plain;
  plain.used = length - header_size;
  size_t size = 0;
  if (box_open(plain.data(), plain.size(), packet + header_size, length - header_size,
               handshake_nonce(header_n(packet)), request_key, size) != rejection::none)
    return rejection::request_decryption_failed;
  // The type byte inside the box keeps another packet type sealed under this key from passing as a
  // REQUEST.
  if (plain[0] != type_request) return rejection::request_invalid_type;
  return rejection::none;
}

secret_key_t open_request(const uint8_t* packet, size_t length, const secret_key_t& own_long_term) {
  secret_key_t request_key;
  throw_if_rejected(parse_request(packet, length, own_long_term, request_key));
  return request_key;
}

void build_challenge(uint8_t (&out)[challenge_size], uint16_t n, const public_key_t& connection_key,
                     const secret_key_t& request_key, const public_key_t& responder_ephemeral,
                     const uint8_t (&cookie)[cookie_size]) {
  write_header(out, type_challenge, n, connection_key);
  wiped_bytes<challenge_plaintext_size> plain;
  // Plaintext layout: type at 0, responder ephemeral public at 1 to 32, cookie at 33 to 186.
  plain[0] = type_challenge;
  std::memcpy(plain.data() + 1, responder_ephemeral.data(), 32);
  std::memcpy(plain.data() + 33, cookie, cookie_size);
  seal_exact(out + header_size, plain.data(), plain.size(), handshake_nonce(n), request_key);
}

rejection parse_challenge(const uint8_t* packet, size_t length, const secret_key_t& request_key,
                          challenge_contents& contents) {
  if (!has_body(length)) return rejection::encrypted_packet_too_small;
  opened_box plain;
  plain.used = length - header_size;
  size_t size = 0;
  // A failed open also reports challenge_invalid_size, so the two causes cannot be told apart.
  if (box_open(plain.data(), plain.size(), packet + header_size, length - header_size,
               handshake_nonce(header_n(packet)), request_key, size) != rejection::none)
    return rejection::challenge_invalid_size;
  // The size must match exactly, so a longer plaintext is rejected even when its leading bytes are
  // well formed.
  if (size != challenge_plaintext_size) return rejection::challenge_invalid_size;
  if (plain[0] != type_challenge) return rejection::challenge_invalid_type;
  std::memcpy(contents.responder_ephemeral.data(), plain.data() + 1, 32);
  std::memcpy(contents.cookie, plain.data() + 33, cookie_size);
  return rejection::none;
}

challenge_contents open_challenge(const uint8_t* packet, size_t length, const secret_key_t& request_key) {
  challenge_contents contents;
  throw_if_rejected(parse_challenge(packet, length, request_key, contents));
  return contents;
}

void build_response(uint8_t (&out)[response_size], uint16_t n, const public_key_t& connection_key,
                    const uint8_t (&cookie)[cookie_size], const secret_key_t& shared_key,
                    const public_key_t& own_long_term, const secret_key_t& vouch_key) {
  write_header(out, type_response, n, connection_key);
  // The cookie travels in the clear ahead of the box, because the responder needs its contents to
  // derive the key that opens that box.
  std::memcpy(out + response_cookie_offset, cookie, cookie_size);
  const box_nonce nonce = handshake_nonce(n);
  wiped_bytes<response_plaintext_size> plain;
  plain[0] = type_response;
  // The vouch seals the connection key under vouch_key. parse_response derives the same key from
  // the long-term public key stored just before it and the responder's ephemeral secret, then
  // compares the result with the cookie's initiator ephemeral key.
  std::memcpy(plain.data() + 1, own_long_term.data(), 32);
  seal_exact(plain.data() + 33, connection_key.data(), 32, nonce, vouch_key);
  seal_exact(out + response_box_offset, plain.data(), plain.size(), nonce, shared_key);
}

rejection parse_response(const uint8_t* packet, size_t length, const udp_endpoint& source,
                         const secret_key_t& current_key, const secret_key_t& previous_key,
                         response_contents& contents) {
  if (!has_body(length)) return rejection::encrypted_packet_too_small;
  if (length - header_size < response_min_body) return rejection::response_too_small;
  cookie_contents cookie;
  // The cookie is tried with the current key and then the previous one. Contents are cleared
  // between the tries so nothing from the failed attempt survives, and the rejection reported is
  // the one from the previous key.
  if (open_cookie(packet + response_cookie_offset, cookie_size, source, current_key, cookie) != rejection::none) {
    cookie = cookie_contents{};
    if (const rejection why = open_cookie(packet + response_cookie_offset, cookie_size, source, previous_key, cookie);
        why != rejection::none)
      return why;
  }
  contents.initiator_ephemeral = cookie.initiator_ephemeral;
  contents.responder_ephemeral = cookie.responder_ephemeral;
  // The session key is rebuilt from the cookie alone: the initiator's ephemeral public key with
  // the responder's ephemeral secret, which the responder holds nowhere else.
  if (!box_shared_key(contents.shared_key, cookie.initiator_ephemeral, cookie.responder_secret))
    return rejection::decrypt_failed;
  const box_nonce nonce = handshake_nonce(header_n(packet));
  opened_box plain;
  plain.used = length - response_box_offset;
  size_t size = 0;
  if (const rejection why = box_open(plain.data(), plain.size(), packet + response_box_offset,
                                     length - response_box_offset, nonce, contents.shared_key, size);
      why != rejection::none)
    return why;
  // A longer plaintext passes; only its first response_plaintext_size bytes are read.
  if (size < response_plaintext_size) return rejection::response_too_small;
  if (plain[0] != type_response) return rejection::response_invalid_type;
  std::memcpy(contents.initiator_long_term.data(), plain.data() + 1, 32);
  secret_key_t vouch_key;
  wiped_bytes<vouch_size + 16> vouched;
  size_t vouched_size = 0;
  // Each failure here collapses to response_vouch_failed: no shared key, a vouch that will not
  // open, a wrong vouch size, or a vouched key that differs from the cookie's initiator ephemeral.
  if (!box_shared_key(vouch_key, contents.initiator_long_term, cookie.responder_secret) ||
      box_open(vouched.data(), vouched.size(), plain.data() + 33, vouch_size, nonce, vouch_key, vouched_size) !=
          rejection::none ||
      vouched_size != 32 || std::memcmp(vouched.data(), cookie.initiator_ephemeral.data(), 32) != 0)
    return rejection::response_vouch_failed;
  return rejection::none;
}

response_contents open_response(const uint8_t* packet, size_t length, const udp_endpoint& source,
                                const secret_key_t& current_key, const secret_key_t& previous_key) {
  response_contents contents;
  throw_if_rejected(parse_response(packet, length, source, current_key, previous_key, contents));
  return contents;
}

size_t build_data(uint8_t* out, size_t capacity, const public_key_t& connection_key, sending_chain& chain,
                  const uint8_t* bytes, size_t length) {
  // The header room is checked first; the chain may then seal into whatever capacity is left after
  // the header.
  if (capacity < header_size) throw std::length_error("destination buffer too short");
  if (length > data_max_payload) throw std::length_error("packet too big");
  wiped_bytes<box_max_plaintext> plain;
  // The plaintext is the type byte followed by the payload, so a zero-length send still seals one
  // byte.
  plain.used = length + 1;
  plain[0] = type_data;
  if (length) std::memcpy(plain.data() + 1, bytes, length);
  uint16_t n = 0;
  // The header is written only after sealing, because the chain picks n during seal.
  const size_t sealed = chain.seal(plain.data(), length + 1, out + header_size, capacity - header_size, n);
  write_header(out, type_data, n, connection_key);
  return header_size + sealed;
}

rejection parse_data(const uint8_t* packet, size_t length, receiving_chain& chain, uint8_t* out, size_t capacity,
                     size_t& opened) {
  if (!has_body(length)) return rejection::encrypted_packet_too_small;
  // The header's n goes to the receiving chain, which does all the opening and checking of the
  // body.
  return chain.open(packet + header_size, length - header_size, header_n(packet), out, capacity, opened);
}

size_t open_data(const uint8_t* packet, size_t length, receiving_chain& chain, uint8_t* out, size_t capacity) {
  size_t opened = 0;
  throw_if_rejected(parse_data(packet, length, chain, out, capacity, opened));
  return opened;
}

void build_reset(uint8_t (&out)[reset_size], uint16_t n, const public_key_t& connection_key,
                 const secret_key_t& reset_key) {
  write_header(out, type_reset, n, connection_key);
  // The plaintext holds the type byte and the connection key, which ties each RESET to one
  // connection.
  uint8_t plain[reset_plaintext_size];  // public: the connection key
  plain[0] = type_reset;
  std::memcpy(plain + 1, connection_key.data(), 32);
  seal_exact(out + header_size, plain, sizeof plain, handshake_nonce(n), reset_key);
}

rejection parse_reset(const uint8_t* packet, size_t length, const public_key_t& connection_key,
                      const secret_key_t& reset_key) {
  if (!has_body(length)) return rejection::encrypted_packet_too_small;
  opened_box plain;
  plain.used = length - header_size;
  size_t size = 0;
  if (const rejection why = box_open(plain.data(), plain.size(), packet + header_size, length - header_size,
                                     handshake_nonce(header_n(packet)), reset_key, size);
      why != rejection::none)
    return why;
  // Size, type and the embedded connection key must all match. A RESET sealed for one connection
  // therefore cannot end a connection with a different key.
  if (size != reset_plaintext_size) return rejection::reset_invalid_size;
  if (plain[0] != type_reset || std::memcmp(plain.data() + 1, connection_key.data(), 32) != 0)
    return rejection::reset_invalid_content;
  return rejection::none;
}

void open_reset(const uint8_t* packet, size_t length, const public_key_t& connection_key,
                const secret_key_t& reset_key) {
  throw_if_rejected(parse_reset(packet, length, connection_key, reset_key));
}

}  // namespace libcommunicator::halite
