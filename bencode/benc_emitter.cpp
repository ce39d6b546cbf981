// The encoder: writes into one growing buffer, iteratively, in key order.
#include "bencode/bencode.h"

#include <sodium.h>

#include <boost/container/small_vector.hpp>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <new>

namespace libcommunicator {
namespace {

bool IsContainer(const BencEntity& e) { return e.IsList() || e.IsDict(); }

// None and integer text write nothing; a dictionary leaves such entries out entirely,
// since a key without a value would not decode.
bool WritesNothing(const BencEntity& e) { return e.Kind() == BencKind::None || e.Kind() == BencKind::IntText; }

}  // namespace

// The wipe flag decides whether storage the emitter gives up is zeroed first, and the reserve sets
// the starting capacity so that output of a known size never grows.
BencodedEmitterBase::BencodedEmitterBase(bool wipe, size_t reserve) : wipe_(wipe) { buffer_.reserve(reserve); }

// Only the bytes still held in buffer_ are zeroed; bytes already handed out by TakeBuffer belong
// to the caller and are not touched here.
BencodedEmitterBase::~BencodedEmitterBase() {
  if (wipe_ && !buffer_.empty()) sodium_memzero(buffer_.data(), buffer_.size());
}

std::vector<uint8_t> BencodedEmitterBase::TakeBuffer() { return std::move(buffer_); }

// Capacity at least doubles: with capacity 100 and 130 bytes needed it becomes 200. In wipe mode
// the bytes are copied into a new block by hand and the old block is zeroed before the swap, so no
// unzeroed copy is left behind when the old block is freed with `bigger`.
void BencodedEmitterBase::Grow(size_t needed) {
  const size_t capacity = std::max(needed, buffer_.capacity() * 2);
  if (!wipe_) {
    buffer_.reserve(capacity);
    return;
  }
  std::vector<uint8_t> bigger;
  bigger.reserve(capacity);
  bigger.assign(buffer_.begin(), buffer_.end());
  sodium_memzero(buffer_.data(), buffer_.size());
  buffer_.swap(bigger);
}

void BencodedEmitterBase::Reserve(size_t length) {
  if (buffer_.size() + length > buffer_.capacity()) Grow(buffer_.size() + length);
}

// Growth goes through Grow before the insert, so the insert itself never reallocates and the wipe
// rule holds for every write.
void BencodedEmitterBase::Put(const void* bytes, size_t length) {
  if (buffer_.size() + length > buffer_.capacity()) Grow(buffer_.size() + length);
  const auto* p = static_cast<const uint8_t*>(bytes);
  buffer_.insert(buffer_.end(), p, p + length);
}

void BencodedEmitterBase::PutChar(char c) { Put(&c, 1); }

// Twenty characters cover any int64 with its sign, so 24 is always enough and to_chars never fails
// here.
void BencodedEmitterBase::PutNumber(int64_t value) {
  char text[24];
  const auto result = std::to_chars(text, text + sizeof text, value);
  Put(text, static_cast<size_t>(result.ptr - text));
}

// A key is written as a bencode string, length then colon then bytes, so the key "id" becomes
// 2:id.
void BencodedEmitter::EmitKey(const BencBytes& key) {
  const std::string_view view = BencKeyLess::View(key);
  PutNumber(static_cast<int64_t>(view.size()));
  PutChar(':');
  Put(view.data(), view.size());
}

// Byte strings are stored with one trailing zero that is not written: "abc" is held as 4 bytes and
// emitted as 3:abc. Integers become i-5e and similar. Other kinds, None and IntText among them,
// add nothing.
void BencodedEmitter::EmitScalar(const BencEntity& entity) {
  switch (entity.Kind()) {
    case BencKind::Int32:
    case BencKind::Int64:
      PutChar('i');
      PutNumber(entity.payload_.integer);
      PutChar('e');
      break;
    case BencKind::Bytes: {
      const size_t length = entity.payload_.bytes->size() - 1;
      PutNumber(static_cast<int64_t>(length));
      PutChar(':');
      Put(entity.payload_.bytes->data(), length);
      break;
    }
    default: break;
  }
}

// Depth-first with an explicit stack, so deep nesting never grows the call stack. List frames step
// an index and dict frames step an iterator in map order. A frame with no next child writes 'e'
// and is popped.
void BencodedEmitter::EmitEntity(const BencEntity& root) {
  if (!IsContainer(root)) {
    EmitScalar(root);
    return;
  }
  struct Frame {
    const BencEntity* container;
    size_t index;
    BencDict::const_iterator next;
  };
  std::vector<Frame> stack;
  auto open = [&](const BencEntity& container) {
    if (container.IsDict()) {
      PutChar('d');
      stack.push_back({&container, 0, container.GetDict()->begin()});
    } else {
      PutChar('l');
      stack.push_back({&container, 0, {}});
    }
  };
  open(root);
  while (!stack.empty()) {
    Frame& frame = stack.back();
    const BencEntity* child = nullptr;
    if (frame.container->IsDict()) {
      const BencDict& dict = *frame.container->GetDict();
      while (frame.next != dict.end() && WritesNothing(frame.next->second)) ++frame.next;
      if (frame.next != dict.end()) {
        EmitKey(frame.next->first);
        child = &frame.next->second;
        ++frame.next;
      }
    } else if (frame.index < frame.container->Count()) {
      child = frame.container->At(frame.index++);
    }
    if (!child) {
      PutChar('e');
      stack.pop_back();
    } else if (IsContainer(*child)) {
      open(*child);
    } else {
      EmitScalar(*child);
    }
  }
}

namespace {

// Uses the same to_chars formatting as PutNumber, so the computed length matches the written
// digits exactly.
size_t DecimalLength(int64_t value) {
  char text[24];
  return static_cast<size_t>(std::to_chars(text, text + sizeof text, value).ptr - text);
}

// For a length of 5 this is 1 digit, plus the colon, plus 5 bytes, giving 7.
size_t StringLength(size_t length) { return DecimalLength(static_cast<int64_t>(length)) + 1 + length; }

}  // namespace

// The order of the walk does not matter, only the total. Each rule mirrors the emitter: integers
// are 'i', digits and 'e'; containers are 2 for the opening letter and the 'e'; dict entries that
// write nothing are skipped. d1:ai5ee counts as 2 + 3 + 3 = 8.
size_t EncodedLength(const BencEntity& root) {
  size_t total = 0;
  boost::container::small_vector<const BencEntity*, 32> pending{&root};
  while (!pending.empty()) {
    const BencEntity* e = pending.back();
    pending.pop_back();
    switch (e->Kind()) {
      case BencKind::Int32:
      case BencKind::Int64: total += 2 + DecimalLength(e->GetInt()); break;
      case BencKind::Bytes: total += StringLength(e->GetView().size()); break;
      case BencKind::List:
        total += 2;
        for (const BencEntity& child : *e->GetList()) pending.push_back(&child);
        break;
      case BencKind::Dict:
        total += 2;
        for (const auto& [key, value] : *e->GetDict()) {
          if (WritesNothing(value)) continue;
          total += StringLength(BencKeyLess::View(key).size());
          pending.push_back(&value);
        }
        break;
      // A generated list's size would need its elements produced, so 0 is returned to mean
      // unknown.
      case BencKind::GeneratedList: return 0;
      default: break;
    }
  }
  return total;
}

namespace {

// The exact output length when it can be known beforehand, else the usual 4096.
size_t ExactReserve(const BencEntity& entity) {
  const size_t length = EncodedLength(entity);
  return length ? length : 4096;
}

}  // namespace

// The caller owns the malloc'd block and releases it with free. At least one byte is allocated, so
// empty output still yields a pointer; allocation failure throws.
uint8_t* Encode(const BencEntity& entity, size_t* out_length) {
  BencodedEmitter emitter(false, ExactReserve(entity));
  emitter.EmitEntity(entity);
  const std::vector<uint8_t>& out = emitter.Buffer();
  auto* block = static_cast<uint8_t*>(std::malloc(out.empty() ? 1 : out.size()));
  if (!block) throw std::bad_alloc();
  if (!out.empty()) std::memcpy(block, out.data(), out.size());
  if (out_length) *out_length = out.size();
  return block;
}

std::vector<uint8_t> EncodeToBytes(const BencEntity& entity) {
  BencodedEmitter emitter(false, ExactReserve(entity));
  emitter.EmitEntity(entity);
  return emitter.TakeBuffer();
}

std::string EncodeToString(const BencEntity& entity) {
  BencodedEmitter emitter(false, ExactReserve(entity));
  emitter.EmitEntity(entity);
  const std::vector<uint8_t>& out = emitter.Buffer();
  return std::string(out.begin(), out.end());
}

}  // namespace libcommunicator
