// Halite packets: one builder and one parser per packet type. Every packet starts with
// the 40-byte header
//   0 magic "TSYH" (4) | 4 reserved, 0 (1) | 5 type (1) | 6 n, big-endian (2) |
//   8 connection key: the initiator's ephemeral public key (32)
// Handshake boxes use the nonce of 22 zero bytes followed by header bytes 6 and 7.
//   REQUEST   'Q' 243: box(187: 'Q', 186 zeros) initiator ephemeral -> responder long-term
//   CHALLENGE 'K' 243: box(187: 'K', responder ephemeral public, cookie) responder
//                      long-term -> initiator ephemeral
//   RESPONSE  'R' 291: cookie (154) | box(81: 'R', initiator long-term public, vouch)
//                      initiator ephemeral -> responder ephemeral; vouch = box(initiator
//                      ephemeral public) initiator long-term -> responder ephemeral (48)
//   DATA      'D' 57..2024: box of 'D' + application bytes under the sending chain's key
//   RESET     'X' 89: box(33: 'X', connection key) sender long-term -> reset public key
// Boxes between the same two keys share one precomputed key, which the callers pass in:
// the request key (initiator ephemeral x responder long-term) seals REQUEST and CHALLENGE,
// the shared key (the two ephemerals) seals the RESPONSE and the key chains.
// The parse_* functions check a packet from outside and return the rejection (none when
// it passed) without throwing; the open_* forms throw the same texts. Neither changes
// state: a chain moves only when a DATA packet opened.
#pragma once

#include "storage/keys.h"
#include "transport/cookie.h"
#include "transport/key_chain.h"
#include "transport/packet_box.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace libcommunicator::halite {

constexpr uint8_t magic[4] = {'T', 'S', 'Y', 'H'};
constexpr size_t magic_offset = 0;
constexpr size_t reserved_offset = 4;
constexpr size_t type_offset = 5;
constexpr size_t n_offset = 6;
constexpr size_t key_offset = 8;
constexpr size_t header_size = 40;

constexpr uint8_t type_request = 'Q';
constexpr uint8_t type_challenge = 'K';
constexpr uint8_t type_response = 'R';
constexpr uint8_t type_data = 'D';
constexpr uint8_t type_reset = 'X';

constexpr size_t request_plaintext_size = 187;
constexpr size_t request_size = header_size + box_overhead + request_plaintext_size;  // 243
constexpr size_t challenge_plaintext_size = 1 + 32 + cookie_size;                     // 187
constexpr size_t challenge_size = header_size + box_overhead + challenge_plaintext_size;
constexpr size_t vouch_size = box_overhead + 32;                 // 48
constexpr size_t response_plaintext_size = 1 + 32 + vouch_size;  // 81
constexpr size_t response_cookie_offset = header_size;
constexpr size_t response_box_offset = header_size + cookie_size;  // 194
constexpr size_t response_size = response_box_offset + box_overhead + response_plaintext_size;
constexpr size_t response_min_body = 233;
constexpr size_t reset_plaintext_size = 1 + 32;
constexpr size_t reset_size = header_size + box_overhead + reset_plaintext_size;     // 89
constexpr size_t data_max_payload = box_max_plaintext - 1;                           // 1967
constexpr size_t data_max_size = header_size + box_overhead + 1 + data_max_payload;  // 2024

// The layout above, byte for byte.
static_assert(magic_offset + sizeof magic == reserved_offset && reserved_offset + 1 == type_offset);
static_assert(type_offset + 1 == n_offset && n_offset + 2 == key_offset && key_offset + 32 == header_size);
static_assert(header_size == 40);
static_assert(request_size == 243 && challenge_size == 243 && challenge_plaintext_size == request_plaintext_size);
static_assert(response_box_offset == 194 && response_size == 291);
static_assert(response_min_body > cookie_size + box_overhead);  // the box has at least its authenticator
static_assert(response_size - header_size >= response_min_body);
static_assert(vouch_size == 48 && response_plaintext_size == 81);
static_assert(reset_size == 89);
static_assert(data_max_payload == 1967 && data_max_size == 2024);
static_assert(data_max_size - header_size <= box_max_input);

struct header {
  uint8_t type = 0;
  uint16_t n = 0;
  public_key_t connection_key{};
};

// Nothing unless the datagram is longer than 39 bytes with the magic and a zero reserved byte.
std::optional<header> parse_header(const uint8_t* packet, size_t length);
void write_header(uint8_t* out, uint8_t type, uint16_t n, const public_key_t& connection_key);
box_nonce handshake_nonce(uint16_t n);

// REQUEST
void build_request(uint8_t (&out)[request_size], uint16_t n, const public_key_t& connection_key,
                   const secret_key_t& request_key);
// Checks a REQUEST with the responder's long-term secret; gives the request key.
rejection parse_request(const uint8_t* packet, size_t length, const secret_key_t& own_long_term,
                        secret_key_t& request_key);
secret_key_t open_request(const uint8_t* packet, size_t length, const secret_key_t& own_long_term);

// CHALLENGE
void build_challenge(uint8_t (&out)[challenge_size], uint16_t n, const public_key_t& connection_key,
                     const secret_key_t& request_key, const public_key_t& responder_ephemeral,
                     const uint8_t (&cookie)[cookie_size]);
struct challenge_contents {
  public_key_t responder_ephemeral{};
  uint8_t cookie[cookie_size]{};
};
rejection parse_challenge(const uint8_t* packet, size_t length, const secret_key_t& request_key,
                          challenge_contents& contents);
challenge_contents open_challenge(const uint8_t* packet, size_t length, const secret_key_t& request_key);

// RESPONSE
void build_response(uint8_t (&out)[response_size], uint16_t n, const public_key_t& connection_key,
                    const uint8_t (&cookie)[cookie_size], const secret_key_t& shared_key,
                    const public_key_t& own_long_term, const secret_key_t& vouch_key);
struct response_contents {
  public_key_t initiator_ephemeral{};
  public_key_t responder_ephemeral{};
  public_key_t initiator_long_term{};
  secret_key_t shared_key;
};
// Opens the cookie with `current_key`, then with `previous_key`; the cookie must have been
// made for `source`.
rejection parse_response(const uint8_t* packet, size_t length, const udp_endpoint& source,
                         const secret_key_t& current_key, const secret_key_t& previous_key,
                         response_contents& contents);
response_contents open_response(const uint8_t* packet, size_t length, const udp_endpoint& source,
                                const secret_key_t& current_key, const secret_key_t& previous_key);

// DATA: returns the packet size.
size_t build_data(uint8_t* out, size_t capacity, const public_key_t& connection_key, sending_chain& chain,
                  const uint8_t* bytes, size_t length);
// Gives the plaintext size ('D' and the application bytes) written to `out`.
rejection parse_data(const uint8_t* packet, size_t length, receiving_chain& chain, uint8_t* out, size_t capacity,
                     size_t& opened);
size_t open_data(const uint8_t* packet, size_t length, receiving_chain& chain, uint8_t* out, size_t capacity);

// RESET: `reset_key` is the precomputed key of the sender's long-term key pair and the
// deployment's reset key pair (either side's view).
void build_reset(uint8_t (&out)[reset_size], uint16_t n, const public_key_t& connection_key,
                 const secret_key_t& reset_key);
rejection parse_reset(const uint8_t* packet, size_t length, const public_key_t& connection_key,
                      const secret_key_t& reset_key);
void open_reset(const uint8_t* packet, size_t length, const public_key_t& connection_key,
                const secret_key_t& reset_key);

}  // namespace libcommunicator::halite
