/*
 * Sorts datagrams by their sender flags and leading bytes, testing the relay, TURN and DHT shapes
 * in that order and treating anything else as halite.
 */
#include "platform/datagram_kind.h"

#include <cstring>

namespace libcommunicator {
namespace {

constexpr size_t stun_header_size = 20;
constexpr size_t stun_cookie_offset = 4;
constexpr uint8_t stun_cookie[4] = {0x21, 0x12, 0xA4, 0x42};
constexpr size_t dht_min_length = 21;

bool looks_like_stun(const uint8_t* data, size_t length) {
  return length >= stun_header_size && (data[0] & 0xC0) == 0 &&
         std::memcmp(data + stun_cookie_offset, stun_cookie, sizeof stun_cookie) == 0;
}

// For example, a 21-byte "d1:a..." ending in 'e' passes; because byte 2 must be ':', only
// one-digit first key lengths fit.
bool looks_like_dht(const uint8_t* data, size_t length) {
  return length >= dht_min_length && data[0] == 'd' && data[2] == ':' && data[length - 1] == 'e';
}

}  // namespace

datagram_kind classify_datagram(const uint8_t* data, size_t length, datagram_sender sender) {
  // This rule is tested before the DHT rule, so a dictionary from the relay server never reaches
  // the DHT node; length > 0 keeps data[0] in bounds.
  if (sender.relay_server && length > 0 && data[0] == 'd') return datagram_kind::relay;
  if (sender.turn_server && looks_like_stun(data, length)) return datagram_kind::turn;
  if (looks_like_dht(data, length)) return datagram_kind::dht;
  return datagram_kind::halite;
}

const char* to_string(datagram_kind kind) {
  switch (kind) {
    case datagram_kind::relay: return "relay";
    case datagram_kind::turn: return "turn";
    case datagram_kind::dht: return "dht";
    case datagram_kind::halite: break;
  }
  // This is also the answer for any value outside the enumerators.
  return "halite";
}

}  // namespace libcommunicator
