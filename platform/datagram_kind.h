// What arrives on the external socket, told apart by its first bytes and its sender.
// The communicator sorts every datagram with classify_datagram and hands it to the one
// handler of its kind; the DHT node asks the same question before it decodes anything.
// The rules, first match wins:
//
//   kind     sender              bytes
//   relay    our relay server    a bencoded dictionary: 'd' first
//   turn     our TURN server     at least 20 bytes, the two top bits of byte 0 clear,
//                                magic cookie 21 12 A4 42 at offset 4
//   dht      anyone              more than 20 bytes, 'd' first, ':' third (a one-digit
//                                key length), 'e' last
//   halite   anyone              anything else: the secure transport's ("TSYH" first);
//                                the connection table drops what is not a halite packet
//
// A relay message from anyone else but our relay server is not ours (it is DHT-shaped
// and the node drops it); so is a STUN message from anyone but our TURN server. The
// handlers still check everything they read; these rules only say whose it is.
#pragma once

#include <cstddef>
#include <cstdint>

namespace libcommunicator {

enum class datagram_kind { relay, turn, dht, halite };

// Where a datagram came from, as far as the rules care.
struct datagram_sender {
  bool relay_server = false;  // our relay server's endpoint
  bool turn_server = false;   // our TURN server's endpoint
};

datagram_kind classify_datagram(const uint8_t* data, size_t length, datagram_sender sender = {});

const char* to_string(datagram_kind kind);

}  // namespace libcommunicator
