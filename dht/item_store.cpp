/*
 * Applies the put and get rules of the item store. Put checks the value size first, then takes the
 * immutable path when key, signature or a nonzero seq is missing, storing under the hash of the
 * value. Otherwise it verifies the signature over the seq-and-value signing input and stores under
 * the hash of the key. Each accepted put refreshes last_store and enters the hashed sender address
 * into the entry's storers filter, which the containers' Expire later turns into the
 * previous-period estimate. Get looks in the mutable store first.
 */
#include "dht/item_store.h"

#include <algorithm>

namespace libcommunicator {

const char* DhtErrorText(int code) {
  switch (code) {
    case kErrorMessageTooBig: return "Message exceeds maximum size.";
    case kErrorInvalidSignature: return "Invalid message signature.";
    case kErrorInvalidCas: return "Invalid CAS.";
    case kErrorSequenceLower: return "Replacement sequence number is lower.";
  }
  // Any code without a case gets an empty message.
  return "";
}

DhtItemStore::DhtItemStore(Sha1Callback sha1, VerifyCallback verify, size_t capacity)
    : sha1_(std::move(sha1)), verify_(std::move(verify)), immutable_(capacity), mutable_(capacity) {}

PutOutcome DhtItemStore::Put(const PutArguments& args, std::span<const uint8_t> sender_ip, int64_t now) {
  const size_t size = args.raw_value.size();
  // Both bounds are inclusive: a 1-byte or 1001-byte value gets 205, while 2 and 1000 bytes go on.
  if (size < kMinItemValueSize || size > kMaxItemValueSize) return {PutOutcome::kError, kErrorMessageTooBig};
  const item_hash_t storer = sha1_(sender_ip);

  // A put with key and signature but seq 0 is still stored as immutable, under the hash of its
  // value.
  if (!args.key || args.seq == 0 || !args.sig) {
    const item_hash_t target = sha1_(args.raw_value);
    auto* entry = immutable_.Find(target);
    if (!entry) {
      // Add may evict the least popular entry when the container is full.
      entry = &immutable_.Add(target);
      entry->data.assign(args.raw_value.begin(), args.raw_value.end());
    }
    // A repeated store keeps the value but extends its lifetime.
    entry->last_store = now;
    entry->storers.set(storer);
    return {PutOutcome::kAnswer};
  }

  // Lengths are checked before the spans are copied into fixed-size arrays; a wrong length gets no
  // answer at all, not an error.
  if (args.key->size() != std::tuple_size_v<item_key_t> || args.sig->size() != std::tuple_size_v<item_sig_t>)
    return {PutOutcome::kNoAnswer};
  item_key_t key;
  item_sig_t sig;
  std::copy(args.key->begin(), args.key->end(), key.begin());
  std::copy(args.sig->begin(), args.sig->end(), sig.begin());
  const std::vector<uint8_t> signing_input = SigningInput(args.seq, args.raw_value);
  if (!verify_(sig, signing_input, key)) return {PutOutcome::kError, kErrorInvalidSignature};

  // Every version signed by one key shares this entry, since the target is the hash of the key
  // alone.
  const item_hash_t target = sha1_(key);
  auto* entry = mutable_.Find(target);
  if (!entry) {
    entry = &mutable_.Add(target);
    entry->data.seq = args.seq;
    entry->data.value.assign(args.raw_value.begin(), args.raw_value.end());
    entry->data.key = key;
    entry->data.sig = sig;
    // value_hash is what a later put's cas is compared against.
    entry->data.value_hash = sha1_(signing_input);
  } else {
    MutableData& d = entry->data;
    if (args.seq < d.seq) return {PutOutcome::kError, kErrorSequenceLower};
    // Another value under the same seq is not stored either; the writer is told, so it reads
    // the stored value again and puts its own change over it with the next seq.
    if (args.seq == d.seq && sha1_(signing_input) != d.value_hash) return {PutOutcome::kError, kErrorSequenceLower};
    // The four-iterator std::equal also fails when the cas has a different length from the stored
    // hash.
    if (args.cas && !std::equal(args.cas->begin(), args.cas->end(), d.value_hash.begin(), d.value_hash.end()))
      return {PutOutcome::kError, kErrorInvalidCas};
    // An equal seq with the same hash leaves the data as it is but still refreshes lifetime and
    // storers below.
    if (args.seq > d.seq) {
      d.seq = args.seq;
      d.value.assign(args.raw_value.begin(), args.raw_value.end());
      d.sig = sig;
      d.value_hash = sha1_(signing_input);
    }
  }
  entry->last_store = now;
  entry->storers.set(storer);
  return {PutOutcome::kAnswer};
}

GetOutcome DhtItemStore::Get(const item_hash_t& target) const {
  // A target present in both containers answers with the mutable item.
  if (const auto* m = mutable_.Find(target)) return {nullptr, &m->data};
  if (const auto* i = immutable_.Find(target)) return {&i->data, nullptr};
  return {};
}

void DhtItemStore::Expire(int64_t now) {
  immutable_.Expire(now);
  mutable_.Expire(now);
}

void DhtItemStore::StartPeriod(int64_t now) {
  immutable_.StartPeriod(now);
  mutable_.StartPeriod(now);
}

}  // namespace libcommunicator
