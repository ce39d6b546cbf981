// Storage of immutable and mutable DHT items for other nodes, and the put and get rules
// behind the "put" and "get" queries.
//
// Each store maps a 20-byte target to an entry; at most 1000 entries. An entry remembers
// (in a bloom filter) which nodes stored it in the current popularity period and the
// estimated number of storing nodes of the previous period; a full store evicts the
// least popular entry before it takes a new one. Entries not stored for 7200 seconds
// expire; every 3600 seconds the current filter becomes the previous-period estimate.
// Times are wall seconds given by the caller.
//
// The token and sender checks of a put are the node's; Put applies the rest in order:
// size 2..1000 (205), immutable or mutable, key and signature lengths (else no answer),
// signature (206), sequence number (302), cas (301), store.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "dht/bloom_filter.h"
#include "dht/signing_input.h"

namespace libcommunicator {

inline constexpr size_t kItemStoreCapacity = 1000;
inline constexpr int64_t kItemLifetimeSeconds = 7200;
inline constexpr int64_t kItemPopularityPeriodSeconds = 3600;
inline constexpr size_t kMinItemValueSize = 2;
inline constexpr size_t kMaxItemValueSize = 1000;

inline constexpr int kErrorMessageTooBig = 205;
inline constexpr int kErrorInvalidSignature = 206;
inline constexpr int kErrorInvalidCas = 301;
inline constexpr int kErrorSequenceLower = 302;
const char* DhtErrorText(int code);  // the message sent with an error code

struct MutableData {
  int64_t seq = 0;
  std::vector<uint8_t> value;  // raw bencoded value
  item_key_t key{};
  item_sig_t sig{};
  item_hash_t value_hash{};  // SHA-1 of the signing input of the stored value
};

template <class Data>
class PairContainerBase {
 public:
  struct Entry {
    Data data;
    dht_bloom_filter storers;  // nodes that stored the item this period
    double previous_estimate = 0;
    int64_t last_store = 0;

    double Popularity() const {
      const double current = storers.size();
      return previous_estimate != 0 ? previous_estimate + current / 2 : current;
    }
  };

  explicit PairContainerBase(size_t capacity = kItemStoreCapacity) : capacity_(capacity) {}

  Entry* Find(const item_hash_t& target) {
    auto it = entries_.find(target);
    return it == entries_.end() ? nullptr : &it->second;
  }
  const Entry* Find(const item_hash_t& target) const {
    auto it = entries_.find(target);
    return it == entries_.end() ? nullptr : &it->second;
  }

  // A fresh entry for a target that is not stored; evicts the least popular when full.
  Entry& Add(const item_hash_t& target) {
    if (entries_.size() >= capacity_ && !entries_.empty()) {
      auto victim = entries_.begin();
      double lowest = victim->second.Popularity();
      for (auto it = std::next(entries_.begin()); it != entries_.end(); ++it) {
        const double p = it->second.Popularity();
        if (p < lowest) {
          lowest = p;
          victim = it;
        }
      }
      entries_.erase(victim);
    }
    return entries_[target];
  }

  void Expire(int64_t now) {
    const bool new_period = now - last_period_change_ >= kItemPopularityPeriodSeconds;
    if (new_period) last_period_change_ = now;
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (now - it->second.last_store >= kItemLifetimeSeconds) {
        it = entries_.erase(it);
        continue;
      }
      if (new_period) {
        it->second.previous_estimate = it->second.storers.size();
        it->second.storers.clear();
      }
      ++it;
    }
  }

  void StartPeriod(int64_t now) { last_period_change_ = now; }
  size_t Size() const { return entries_.size(); }
  const std::map<item_hash_t, Entry>& Entries() const { return entries_; }

 private:
  size_t capacity_;
  std::map<item_hash_t, Entry> entries_;
  int64_t last_period_change_ = 0;
};

// The arguments of a put query that the store judges ("k", "sig", "cas" as received).
struct PutArguments {
  std::span<const uint8_t> raw_value;
  std::optional<std::span<const uint8_t>> key;
  std::optional<std::span<const uint8_t>> sig;
  std::optional<std::span<const uint8_t>> cas;
  int64_t seq = 0;
};

struct PutOutcome {
  enum Kind { kAnswer, kError, kNoAnswer } kind = kNoAnswer;
  int error = 0;  // for kError
};

// What a get answers with: nothing stored, an immutable value, or a mutable item.
struct GetOutcome {
  const std::vector<uint8_t>* immutable_value = nullptr;
  const MutableData* mutable_item = nullptr;
};

class DhtItemStore {
 public:
  explicit DhtItemStore(Sha1Callback sha1 = Sha1, VerifyCallback verify = Ed25519Verify,
                        size_t capacity = kItemStoreCapacity);

  // sender_ip: the storing node's address bytes, entered into the entry's filter.
  PutOutcome Put(const PutArguments& args, std::span<const uint8_t> sender_ip, int64_t now);
  GetOutcome Get(const item_hash_t& target) const;
  void Expire(int64_t now);
  void StartPeriod(int64_t now);

  PairContainerBase<std::vector<uint8_t>>& Immutable() { return immutable_; }
  PairContainerBase<MutableData>& Mutable() { return mutable_; }

 private:
  Sha1Callback sha1_;
  VerifyCallback verify_;
  PairContainerBase<std::vector<uint8_t>> immutable_;
  PairContainerBase<MutableData> mutable_;
};

}  // namespace libcommunicator
