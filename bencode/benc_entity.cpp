// BencEntity: ownership, iterative release and copy, readers and builders.
#include "bencode/bencode.h"

#include <sodium.h>

#include <boost/container/small_vector.hpp>

#include <cstring>
#include <utility>

namespace libcommunicator {
namespace {

// Returned for an existing empty byte string, so GetBytes gives null only when the entity is not
// Bytes.
const uint8_t empty_string[1] = {0};

// Same layout as CopyString, with a trailing zero after the key bytes.
BencBytes MakeKey(std::string_view key) {
  BencBytes bytes(key.size() + 1);
  if (!key.empty()) std::memcpy(bytes.data(), key.data(), key.size());
  bytes.back() = 0;
  return bytes;
}

// Unlike the emitter's check, this counts GeneratedList too, since its cached element may own a
// nested tree.
bool IsContainer(BencKind kind) {
  return kind == BencKind::List || kind == BencKind::Dict || kind == BencKind::GeneratedList;
}

}  // namespace

// Bytewise memcmp over the common prefix, then the shorter string sorts first: "ab" < "abc".
// Skipping memcmp when the prefix is empty avoids passing the data of an empty view.
int BencKeyLess::Compare(std::string_view a, std::string_view b) {
  const size_t common = std::min(a.size(), b.size());
  if (common) {
    if (const int c = std::memcmp(a.data(), b.data(), common); c != 0) return c;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// Keys and integer text are held in the same layout as strings.
BencBytes* BencEntity::AllocateMemRegime::CopyKey(const uint8_t* bytes, size_t length) {
  return CopyString(bytes, length);
}

BencBytes* BencEntity::AllocateMemRegime::CopyIntText(const uint8_t* bytes, size_t length) {
  return CopyString(bytes, length);
}

// The copy is one byte longer than the input and ends in a zero, so "abc" becomes 4 bytes. The
// caller owns the returned pointer.
BencBytes* BencEntity::AllocateMemRegime::CopyString(const uint8_t* bytes, size_t length) {
  auto* copy = new BencBytes(length + 1);
  if (length) std::memcpy(copy->data(), bytes, length);
  copy->back() = 0;
  return copy;
}

// The source is left as None, so when it is cleared or released it frees nothing that now belongs
// to this entity.
BencEntity::BencEntity(BencEntity&& other) noexcept : payload_(other.payload_), kind_(other.kind_) {
  other.kind_ = BencKind::None;
  other.payload_.integer = 0;
}

BencEntity& BencEntity::operator=(BencEntity&& other) noexcept {
  if (this == &other) return *this;
  // Detach first: `other` may live inside this entity's payload.
  const Payload payload = other.payload_;
  const BencKind kind = other.kind_;
  other.kind_ = BencKind::None;
  other.payload_.integer = 0;
  Clear();
  payload_ = payload;
  kind_ = kind;
  return *this;
}

// Frees only this node's own heap block and resets it to None. Clear calls it only after nested
// containers have been moved out of a list or dict. For a generated list, the cached element is
// freed before its record.
void BencEntity::ReleaseShallow() {
  switch (kind_) {
    case BencKind::Bytes:
    case BencKind::IntText: delete payload_.bytes; break;
    case BencKind::List: delete payload_.list; break;
    case BencKind::Dict: delete payload_.dict; break;
    case BencKind::GeneratedList:
      delete payload_.generated->cached;
      delete payload_.generated;
      break;
    default: break;
  }
  kind_ = BencKind::None;
  payload_.integer = 0;
}

// Scalars are released at once.
void BencEntity::Clear() {
  if (!IsContainer(kind_)) {
    ReleaseShallow();
    return;
  }
  // Containers are taken apart with an explicit work list: nested children are moved
  // out before their parent is freed, so no release ever recurses.
  boost::container::small_vector<BencEntity, 16> pending;
  pending.push_back(std::move(*this));
  while (!pending.empty()) {
    // Each popped item gives up its container children to the work list, then frees its own block.
    // A tree nested thousands of levels deep is taken apart in one loop.
    BencEntity item = std::move(pending.back());
    pending.pop_back();
    switch (item.kind_) {
      case BencKind::List:
        for (BencEntity& child : *item.payload_.list)
          if (IsContainer(child.kind_)) pending.push_back(std::move(child));
        break;
      case BencKind::Dict:
        for (auto& [key, value] : *item.payload_.dict)
          if (IsContainer(value.kind_)) pending.push_back(std::move(value));
        break;
      case BencKind::GeneratedList:
        // The single cached element of a generated list may itself be a container, so it is queued
        // like any other child.
        if (IsContainer(item.payload_.generated->cached->kind_))
          pending.push_back(std::move(*item.payload_.generated->cached));
        break;
      default: break;
    }
    item.ReleaseShallow();
  }
}

// Every byte string, integer text and dictionary key in the tree, the generated-list cache
// included, is zeroed in place, and the tree is then freed with Clear.
void BencEntity::Wipe() {
  std::vector<BencEntity*> pending{this};
  while (!pending.empty()) {
    BencEntity* item = pending.back();
    pending.pop_back();
    switch (item->kind_) {
      case BencKind::Bytes:
      case BencKind::IntText: sodium_memzero(item->payload_.bytes->data(), item->payload_.bytes->size()); break;
      case BencKind::List:
        for (BencEntity& child : *item->payload_.list) pending.push_back(&child);
        break;
      case BencKind::Dict:
        for (auto& [key, value] : *item->payload_.dict) {
          // The map is freed right after; its order no longer matters.
          auto& bytes = const_cast<BencBytes&>(key);
          sodium_memzero(bytes.data(), bytes.size());
          pending.push_back(&value);
        }
        break;
      case BencKind::GeneratedList: pending.push_back(item->payload_.generated->cached); break;
      default: break;
    }
  }
  Clear();
}

// Copies iteratively using pairs of source and destination. Each destination slot is filled when
// its pair is popped.
BencEntity BencEntity::Clone() const {
  BencEntity root;
  std::vector<std::pair<const BencEntity*, BencEntity*>> pending{{this, &root}};
  while (!pending.empty()) {
    auto [from, to] = pending.back();
    pending.pop_back();
    switch (from->kind_) {
      case BencKind::None: break;
      case BencKind::Int32:
      case BencKind::Int64:
        to->payload_.integer = from->payload_.integer;
        to->kind_ = from->kind_;
        break;
      case BencKind::Bytes:
      case BencKind::IntText:
        to->payload_.bytes = new BencBytes(*from->payload_.bytes);
        to->kind_ = from->kind_;
        break;
      case BencKind::List: {
        to->MakeEmptyList();
        BencList& list = *to->payload_.list;
        // The list is sized once, before pointers to its elements are queued, and is not resized
        // again while those pointers are in use.
        list.resize(from->payload_.list->size());
        for (size_t i = 0; i < list.size(); ++i) pending.emplace_back(&(*from->payload_.list)[i], &list[i]);
        break;
      }
      case BencKind::Dict: {
        to->MakeEmptyDict();
        BencDict& dict = *to->payload_.dict;
        for (const auto& [key, value] : *from->payload_.dict) {
          // The source is already in key order, so each key is placed with an end hint.
          auto it = dict.emplace_hint(dict.end(), key, BencEntity());
          pending.emplace_back(&value, &it->second);
        }
        break;
      }
      case BencKind::GeneratedList: {
        // Produced elements live in one shared cache, so each is copied on its own.
        to->MakeEmptyList();
        // The copy of a generated list becomes a plain List. Each element is produced into the
        // shared cache and cloned before the next one overwrites it.
        const size_t count = from->Count();
        to->payload_.list->reserve(count);
        for (size_t i = 0; i < count; ++i) to->payload_.list->push_back(from->At(i)->Clone());
        break;
      }
    }
  }
  return root;
}

BencEntity& BencEntity::MakeEmptyDict() {
  Clear();
  payload_.dict = new BencDict();
  kind_ = BencKind::Dict;
  return *this;
}

BencEntity& BencEntity::MakeEmptyList() {
  Clear();
  payload_.list = new BencList();
  kind_ = BencKind::List;
  return *this;
}

// cached_index starts at SIZE_MAX, which no valid index equals, so the first access always calls
// the producer.
BencEntity& BencEntity::MakeGeneratedList(size_t count, BencProducer producer, void* context) {
  Clear();
  auto* generated = new Generated{count, producer, context, SIZE_MAX, new BencEntity()};
  payload_.generated = generated;
  kind_ = BencKind::GeneratedList;
  return *this;
}

BencEntity& BencEntity::SetInt(int32_t value) {
  Clear();
  payload_.integer = value;
  kind_ = BencKind::Int32;
  return *this;
}

BencEntity& BencEntity::SetInt64(int64_t value) {
  Clear();
  payload_.integer = value;
  kind_ = BencKind::Int64;
  return *this;
}

BencEntity& BencEntity::SetBytes(const void* bytes, size_t length) {
  auto* copy = new BencBytes(length + 1);
  if (length) std::memcpy(copy->data(), bytes, length);
  copy->back() = 0;
  AdoptBytes(copy, BencKind::Bytes);
  return *this;
}

// Stored exactly like Bytes but tagged IntText. GetBytes then returns null for it, and the emitter
// writes nothing for it.
BencEntity& BencEntity::SetIntText(std::string_view text) {
  SetBytes(text);
  kind_ = BencKind::IntText;
  return *this;
}

// Takes ownership of a heap BencBytes, which needs its trailing zero because readers take size() -
// 1 as the length.
void BencEntity::AdoptBytes(BencBytes* bytes, BencKind kind) {
  Clear();
  payload_.bytes = bytes;
  kind_ = kind;
}

int64_t BencEntity::GetInt(int64_t fallback) const { return IsInt() ? payload_.integer : fallback; }

// The reported length leaves out the trailing zero.
const uint8_t* BencEntity::GetBytes(size_t* out_length) const {
  if (kind_ != BencKind::Bytes) return nullptr;
  const size_t length = payload_.bytes->size() - 1;
  if (out_length) *out_length = length;
  return length ? payload_.bytes->data() : empty_string;
}

std::string_view BencEntity::GetView() const {
  size_t length = 0;
  const uint8_t* bytes = GetBytes(&length);
  return bytes ? std::string_view(reinterpret_cast<const char*>(bytes), length) : std::string_view();
}

// Returns null when this is not a dict or the key is absent.
const BencEntity* BencEntity::Find(std::string_view key) const {
  if (kind_ != BencKind::Dict) return nullptr;
  auto it = payload_.dict->find(key);
  return it == payload_.dict->end() ? nullptr : &it->second;
}

BencEntity* BencEntity::Find(std::string_view key) { return const_cast<BencEntity*>(std::as_const(*this).Find(key)); }

const BencEntity* BencEntity::FindDict(std::string_view key) const {
  const BencEntity* e = Find(key);
  return e && e->kind_ == BencKind::Dict ? e : nullptr;
}

BencEntity* BencEntity::FindDict(std::string_view key) {
  return const_cast<BencEntity*>(std::as_const(*this).FindDict(key));
}

const BencEntity* BencEntity::FindList(std::string_view key) const {
  const BencEntity* e = Find(key);
  return e && e->IsList() ? e : nullptr;
}

BencEntity* BencEntity::FindList(std::string_view key) {
  return const_cast<BencEntity*>(std::as_const(*this).FindList(key));
}

int32_t BencEntity::FindInt(std::string_view key, int32_t fallback) const {
  const BencEntity* e = Find(key);
  return e && e->IsInt() ? static_cast<int32_t>(e->payload_.integer) : fallback;
}

int64_t BencEntity::FindInt64(std::string_view key, int64_t fallback) const {
  const BencEntity* e = Find(key);
  return e && e->IsInt() ? e->payload_.integer : fallback;
}

const uint8_t* BencEntity::FindBytes(std::string_view key, size_t* out_length) const {
  const BencEntity* e = Find(key);
  return e ? e->GetBytes(out_length) : nullptr;
}

// An empty string never matches, so asking for length 0 always returns null.
const uint8_t* BencEntity::FindBytesExact(std::string_view key, size_t length) const {
  size_t actual = 0;
  const uint8_t* bytes = FindBytes(key, &actual);
  return bytes && actual != 0 && actual == length ? bytes : nullptr;
}

size_t BencEntity::Count() const {
  if (kind_ == BencKind::List) return payload_.list->size();
  if (kind_ == BencKind::GeneratedList) return payload_.generated->count;
  return 0;
}

// There is only one cached slot. At(0) and then At(1) return the same pointer, which by then holds
// element 1. Asking again for the same index reuses the cache without calling the producer.
const BencEntity* BencEntity::GeneratedAt(size_t index) const {
  Generated& g = *payload_.generated;
  if (index >= g.count) return nullptr;
  if (g.cached_index != index) {
    g.cached->Clear();
    g.cached_index = index;
    g.producer(g.context, index, *g.cached);
  }
  return g.cached;
}

const BencEntity* BencEntity::At(size_t index) const {
  if (kind_ == BencKind::GeneratedList) return GeneratedAt(index);
  if (kind_ != BencKind::List || index >= payload_.list->size()) return nullptr;
  return &(*payload_.list)[index];
}

BencEntity* BencEntity::At(size_t index) { return const_cast<BencEntity*>(std::as_const(*this).At(index)); }

const BencEntity* BencEntity::AtDict(size_t index) const {
  const BencEntity* e = At(index);
  return e && e->kind_ == BencKind::Dict ? e : nullptr;
}

const BencEntity* BencEntity::AtList(size_t index) const {
  const BencEntity* e = At(index);
  return e && e->IsList() ? e : nullptr;
}

int32_t BencEntity::AtInt(size_t index, int32_t fallback) const {
  const BencEntity* e = At(index);
  return e && e->IsInt() ? static_cast<int32_t>(e->payload_.integer) : fallback;
}

int64_t BencEntity::AtInt64(size_t index, int64_t fallback) const {
  const BencEntity* e = At(index);
  return e && e->IsInt() ? e->payload_.integer : fallback;
}

const uint8_t* BencEntity::AtBytes(size_t index, size_t* out_length) const {
  const BencEntity* e = At(index);
  return e ? e->GetBytes(out_length) : nullptr;
}

// If the key already exists, the old value is kept and returned, and the passed entity is cleared.
// If this is not a dict, null is returned and the passed entity is left unchanged.
BencEntity* BencEntity::Insert(std::string_view key, BencEntity&& entity) {
  if (kind_ != BencKind::Dict) return nullptr;
  BencDict& dict = *payload_.dict;
  auto it = dict.lower_bound(key);
  if (it != dict.end() && BencKeyLess::View(it->first) == key) {
    entity.Clear();
    return &it->second;
  }
  it = dict.emplace_hint(it, MakeKey(key), std::move(entity));
  return &it->second;
}

BencEntity* BencEntity::InsertInt(std::string_view key, int32_t value) {
  BencEntity e;
  e.SetInt(value);
  return Insert(key, std::move(e));
}

BencEntity* BencEntity::InsertInt64(std::string_view key, int64_t value) {
  BencEntity e;
  e.SetInt64(value);
  return Insert(key, std::move(e));
}

// A negative length means a zero-terminated string whose length is taken with strlen.
BencEntity* BencEntity::InsertBytes(std::string_view key, const void* bytes, ptrdiff_t length) {
  if (kind_ != BencKind::Dict) return nullptr;
  const size_t n = length < 0 ? std::strlen(static_cast<const char*>(bytes)) : static_cast<size_t>(length);
  BencEntity e;
  e.SetBytes(bytes, n);
  return Insert(key, std::move(e));
}

BencEntity* BencEntity::InsertBytes(std::string_view key, std::string_view bytes) {
  return InsertBytes(key, bytes.data(), static_cast<ptrdiff_t>(bytes.size()));
}

BencEntity* BencEntity::InsertEmptyList(std::string_view key) {
  if (kind_ != BencKind::Dict) return nullptr;
  BencEntity e;
  e.MakeEmptyList();
  return Insert(key, std::move(e));
}

BencEntity* BencEntity::InsertEmptyDict(std::string_view key) {
  if (kind_ != BencKind::Dict) return nullptr;
  BencEntity e;
  e.MakeEmptyDict();
  return Insert(key, std::move(e));
}

// Returns null for a non-list and leaves the passed entity unchanged. Otherwise the entity is
// moved into the end of the list.
BencEntity* BencEntity::Append(BencEntity&& entity) {
  if (kind_ != BencKind::List) return nullptr;
  BencList& list = *payload_.list;
  list.push_back(std::move(entity));
  return &list.back();
}

BencEntity* BencEntity::AppendInt(int32_t value) {
  BencEntity e;
  e.SetInt(value);
  return Append(std::move(e));
}

BencEntity* BencEntity::AppendInt64(int64_t value) {
  BencEntity e;
  e.SetInt64(value);
  return Append(std::move(e));
}

BencEntity* BencEntity::AppendBytes(const void* bytes, ptrdiff_t length) {
  if (kind_ != BencKind::List) return nullptr;
  const size_t n = length < 0 ? std::strlen(static_cast<const char*>(bytes)) : static_cast<size_t>(length);
  BencEntity e;
  e.SetBytes(bytes, n);
  return Append(std::move(e));
}

}  // namespace libcommunicator
