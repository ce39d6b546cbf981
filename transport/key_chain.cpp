/*
 * Derives and uses per-packet keys: the sender seals with one key and hashes it forward, while the
 * receiver keeps up to eight counters' keys in `ring_`, with `usable_` marking unused slots.
 * Headers carry only 16 counter bits, so `open` widens them around `ref_` and then takes the
 * forward or the late path.
 */
#include "transport/key_chain.h"

#include <sodium.h>

#include <limits>
#include <stdexcept>

namespace libcommunicator {
namespace {

constexpr uint64_t window = receiving_chain::ring_size;
static_assert(std::tuple_size_v<box_nonce> == 16 + sizeof(uint64_t));  // zeros, then the counter

void first_key(secret_key_t& key, const secret_key_t& shared, uint64_t counter) {
  const box_nonce nonce = data_nonce(counter);
  crypto_auth_hmacsha256(key.data(), nonce.data(), nonce.size(), shared.data());
}

void next_key(secret_key_t& to, const secret_key_t& from) { crypto_hash_sha256(to.data(), from.data(), from.size()); }

}  // namespace

box_nonce data_nonce(uint64_t counter) {
  box_nonce nonce{};
  // Big-endian into bytes 16..23: counter 0x0102 puts 0x01 in byte 22 and 0x02 in byte 23; bytes
  // 0..15 stay zero.
  for (int i = 0; i < 8; ++i) nonce[16 + i] = static_cast<uint8_t>(counter >> (56 - 8 * i));
  return nonce;
}

void sending_chain::start(const secret_key_t& shared, uint16_t x) {
  counter_ = x;
  first_key(key_, shared, counter_);
}

size_t sending_chain::seal(const uint8_t* plaintext, size_t length, uint8_t* out, size_t capacity,
                           uint16_t& header_value) {
  // Stops before ++counter_ would wrap to 0 and repeat a nonce.
  if (counter_ == std::numeric_limits<uint64_t>::max()) throw std::overflow_error("nonce has wrapped");
  const size_t sealed = box_seal(out, capacity, plaintext, length, data_nonce(counter_), key_);
  header_value = static_cast<uint16_t>(counter_);
  // The key advances in step with the counter, so a receiver hashing from the same first key
  // reaches the same key for each counter.
  next_key(key_, key_);
  ++counter_;
  return sealed;
}

void receiving_chain::start(const secret_key_t& shared, uint16_t x) {
  next_ = ref_ = x;
  for (auto& key : ring_) sodium_memzero(key.data(), key.size());
  // Only slot x % 8 gets a key; the other slots were just zeroed and their usable bits cleared, so
  // packets below x fail.
  first_key(ring_[x % window], shared, x);
  usable_ = static_cast<uint8_t>(1u << (x % window));
}

rejection receiving_chain::widen(uint64_t ref, uint16_t m, uint64_t& counter) {
  const uint16_t a = static_cast<uint16_t>(ref);
  uint64_t v = (ref & ~uint64_t{0xFFFF}) | m;
  const uint16_t behind = static_cast<uint16_t>(a - m);
  const uint16_t ahead = static_cast<uint16_t>(m - a);
  // Picks the nearer candidate: ref 0x1FFFE and m 0x0001 give behind 0xFFFD and ahead 3, so v
  // 0x10001 becomes 0x20001; at a tie of 0x8000 the forward candidate wins.
  if (behind < ahead) {
    if (m > a) v -= 0x10000;
  } else if (m < a) {
    if (v > std::numeric_limits<uint64_t>::max() - 0x10000) return rejection::nonce_wrapped;
    v += 0x10000;
  }
  counter = v;
  return rejection::none;
}

uint64_t receiving_chain::widen(uint64_t ref, uint16_t m) {
  uint64_t counter = 0;
  throw_if_rejected(widen(ref, m, counter));
  return counter;
}

rejection receiving_chain::open(const uint8_t* box, size_t length, uint16_t header_value, uint8_t* out, size_t capacity,
                                size_t& opened) {
  uint64_t k = 0;
  if (const rejection why = widen(ref_, header_value, k); why != rejection::none) return why;
  if (k >= next_) {
    // Accepts k up to next_ + 7; with next_ 10, k 18 is rejected.
    if (k - next_ >= window) return rejection::too_many_missed_nonces;
    // Derive the keys from next to k + 1 in a scratch ring; the real ring changes only
    // once the packet has opened.
    if (!(usable_ & (1u << (next_ % window)))) return rejection::decrypt_failed;
    // Chains forward from the key at next_, which was checked to be usable, hashing once per
    // counter up to k.
    std::array<secret_key_t, ring_size> scratch;
    scratch[next_ % window] = ring_[next_ % window];
    for (uint64_t i = next_; i < k; ++i) next_key(scratch[(i + 1) % window], scratch[i % window]);
    if (const rejection why = box_open(out, capacity, box, length, data_nonce(k), scratch[k % window], opened);
        why != rejection::none)
      return why;
    next_key(scratch[(k + 1) % window], scratch[k % window]);
    // Copies keys next_ through k + 1 back; when k is next_ + 7, k + 1 shares next_'s slot and the
    // copy leaves key k + 1 there.
    for (uint64_t i = next_; i <= k + 1; ++i) {
      ring_[i % window] = scratch[i % window];
      usable_ |= static_cast<uint8_t>(1u << (i % window));
    }
    // Key k is spent at once, so a replay of k finds its bit clear.
    sodium_memzero(ring_[k % window].data(), 32);
    usable_ &= static_cast<uint8_t>(~(1u << (k % window)));
    ref_ = k;
    next_ = k + 1;
    return rejection::none;
  }
  const uint64_t slot = k % window;
  // A late packet needs its slot still marked; a slot refilled for a later counter holds a
  // different key, so the box fails to authenticate.
  if (!(usable_ & (1u << slot))) return rejection::decrypt_failed;
  if (const rejection why = box_open(out, capacity, box, length, data_nonce(k), ring_[slot], opened);
      why != rejection::none)
    return why;
  sodium_memzero(ring_[slot].data(), 32);
  usable_ &= static_cast<uint8_t>(~(1u << slot));
  return rejection::none;
}

size_t receiving_chain::open(const uint8_t* box, size_t length, uint16_t header_value, uint8_t* out, size_t capacity) {
  size_t opened = 0;
  throw_if_rejected(open(box, length, header_value, out, capacity, opened));
  return opened;
}

}  // namespace libcommunicator
