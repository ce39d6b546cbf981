// The flat decoder: one pass over the input into one array of tokens that point into it,
// with no allocation per value. Used on the DHT's receive path, where every datagram is
// decoded once, read a few times and dropped; everything else (the stored files, the
// settings, values built for sending) uses the entity tree of bencode.h.
//
// Contract:
// - It accepts exactly what Decode (bencode.h) accepts and gives the same values: the top
//   level must be a list or dictionary; integers are read leniently (BencParseInt); a
//   dictionary key that repeats the key at the insertion hint fails the decode (the hint
//   is the previous key, or the smallest key once a nested container has closed); any
//   other repeated key keeps the last value. Bytes after the value are not examined.
// - Tokens are in input order. A container token is followed by its contents: a list by
//   its elements, a dictionary by key and value tokens in turn; `size` counts every token
//   inside, so the next sibling is at index + 1 + size.
// - A BencValue reads like a BencEntity (null or the default on absence or a kind
//   mismatch, never a throw) and points into the input: it is valid while the input and
//   the BencTokens are.
// - Inputs are limited to 4 GiB - 1 (offsets are 32 bits); longer inputs do not decode.
#pragma once

#include <boost/container/small_vector.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "bencode/bencode.h"

namespace libcommunicator {

struct BencFlatToken {
  uint32_t start = 0;              // offset of the value's first byte: 'i', a length digit, 'l' or 'd'
  uint32_t end = 0;                // offset just after the value
  uint32_t size = 0;               // a string's length; the number of tokens inside a container
  BencKind kind = BencKind::None;  // Int64, Bytes, List or Dict
};

class BencTokens;

// One value of a flat decode (or no value: every reader then answers null or default).
class BencValue {
 public:
  BencValue() = default;
  BencValue(const BencTokens* tokens, uint32_t index) : tokens_(tokens), index_(index) {}

  explicit operator bool() const { return tokens_ != nullptr; }
  BencKind Kind() const;
  bool IsInt() const { return Kind() == BencKind::Int64; }
  bool IsBytes() const { return Kind() == BencKind::Bytes; }
  bool IsList() const { return Kind() == BencKind::List; }
  bool IsDict() const { return Kind() == BencKind::Dict; }

  int64_t GetInt(int64_t fallback = 0) const;
  // The string bytes (non-null also when empty), or null when not a string.
  const uint8_t* GetBytes(size_t* out_length) const;
  std::string_view GetView() const;  // empty when not a string
  // The encoded bytes of the value as they stand in the input.
  std::string_view Raw() const;

  // Dictionary readers; a repeated key reads its last value.
  BencValue Find(std::string_view key) const;
  BencValue FindDict(std::string_view key) const;
  BencValue FindList(std::string_view key) const;
  int32_t FindInt(std::string_view key, int32_t fallback) const;  // low 32 bits
  int64_t FindInt64(std::string_view key, int64_t fallback) const;
  const uint8_t* FindBytes(std::string_view key, size_t* out_length) const;
  // Only a non-empty string of exactly `length` bytes.
  const uint8_t* FindBytesExact(std::string_view key, size_t length) const;

  // List readers.
  size_t Count() const;  // elements of a list; 0 otherwise
  BencValue At(size_t index) const;
  int64_t AtInt64(size_t index, int64_t fallback) const;
  const uint8_t* AtBytes(size_t index, size_t* out_length) const;

  // Walking the contents in input order: the first child (a key in a dictionary) and
  // the next sibling; both give no value past the end.
  BencValue FirstChild() const;
  BencValue NextSibling(const BencValue& container) const;

  uint32_t Index() const { return index_; }
  const BencFlatToken& Token() const;
  const BencTokens* Tokens() const { return tokens_; }

 private:
  const BencTokens* tokens_ = nullptr;
  uint32_t index_ = 0;
};

class BencTokens {
 public:
  BencTokens() = default;
  // Values point at this object: it stays where it is.
  BencTokens(const BencTokens&) = delete;
  BencTokens& operator=(const BencTokens&) = delete;

  // Decodes one list or dictionary from [begin, end). Returns the position just after
  // it, or null on failure (the tokens are then unspecified).
  const uint8_t* Decode(const uint8_t* begin, const uint8_t* end);

  BencValue Root() const { return tokens_.empty() ? BencValue() : BencValue(this, 0); }
  size_t Size() const { return tokens_.size(); }
  const BencFlatToken& operator[](size_t i) const { return tokens_[i]; }
  const uint8_t* Input() const { return input_; }

 private:
  // Room for the tokens of any usual DHT message without touching the heap.
  boost::container::small_vector<BencFlatToken, 64> tokens_;
  const uint8_t* input_ = nullptr;
};

// A tree copy of a flat value (a repeated key keeps its last value): what the entity
// decoder gives for the same bytes. Iterative, as the decoders are.
BencEntity ToEntity(const BencValue& value);

// The raw value at the first of `paths` that the input completes, as the span-capturing
// decoder (DecodeCapturingSpan) reports it: keys are matched in input order along the
// current key path, and the first completed match wins.
BencSpan FirstSpan(const BencTokens& tokens, const std::vector<BencKeyPath>& paths);

}  // namespace libcommunicator
