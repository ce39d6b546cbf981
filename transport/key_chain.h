// Per-packet keys of a connection direction. Both chains start from the shared key and a
// 16-bit counter x: the first key is HMAC-SHA-256(shared key, DATA nonce of x); every
// later key is SHA-256 of the one before. A key seals or opens exactly one packet and is
// destroyed afterwards. The receiver keeps the keys of the next counters in a ring of 8
// slots, so it accepts packets up to 7 ahead of the next expected one and late packets
// whose slot was not reused; replays fail. Chain state changes only after a packet opens.
#pragma once

#include "storage/keys.h"
#include "transport/packet_box.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace libcommunicator {

// 16 zero bytes, then the counter as 8 bytes, most significant first.
box_nonce data_nonce(uint64_t counter);

class sending_chain {
 public:
  void start(const secret_key_t& shared, uint16_t x);
  // Seals `plaintext` into `out` (packet box rules); returns the sealed size and sets
  // `header_value` to the low 16 bits of the counter used. Throws std::overflow_error
  // "nonce has wrapped" when the counter is exhausted.
  size_t seal(const uint8_t* plaintext, size_t length, uint8_t* out, size_t capacity, uint16_t& header_value);
  uint64_t counter() const { return counter_; }

 private:
  uint64_t counter_ = 0;
  secret_key_t key_;
};

class receiving_chain {
 public:
  static constexpr int ring_size = 8;

  void start(const secret_key_t& shared, uint16_t x);
  // Opens one packet whose header carried `header_value`; the plaintext size goes to
  // `opened`. Never throws; the chain is unchanged unless the packet opened.
  rejection open(const uint8_t* box, size_t length, uint16_t header_value, uint8_t* out, size_t capacity,
                 size_t& opened);
  // The same, throwing the rejection; returns the plaintext size.
  size_t open(const uint8_t* box, size_t length, uint16_t header_value, uint8_t* out, size_t capacity);
  uint64_t next() const { return next_; }
  uint64_t reference() const { return ref_; }

  // The 64-bit counter nearest to `ref` whose low 16 bits are `m`; nonce_wrapped past
  // the last counter (the throwing form throws std::overflow_error).
  static rejection widen(uint64_t ref, uint16_t m, uint64_t& counter);
  static uint64_t widen(uint64_t ref, uint16_t m);

 private:
  uint64_t next_ = 0;
  uint64_t ref_ = 0;
  std::array<secret_key_t, ring_size> ring_;
  uint8_t usable_ = 0;  // bit s: ring_[s] holds a key not yet used or destroyed
};

}  // namespace libcommunicator
