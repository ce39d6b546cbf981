// The decode driver: one pass over the tokens with an explicit stack of open
// containers (no recursion, no depth limit).
#include "bencode/bencode.h"

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <typeinfo>

namespace libcommunicator {
namespace {

struct Frame {
  BencList* list;  // exactly one of list and dict is set
  BencDict* dict;
  BencDict::iterator hint;  // dict only: where the previous key went, or the resume point
};

Frame MakeFrame(BencEntity& container) {
  BencDict* dict = container.GetDict();
  return Frame{container.GetList(), dict, dict ? dict->end() : BencDict::iterator()};
}

// Stores a scalar token into `slot`, or makes it an empty container. Returns true when
// the slot became a container that must be pushed.
bool StoreValue(BencToken token, const uint8_t* data, size_t length, BencEntity& slot,
                BencEntity::AllocRegime& regime) {
  switch (token) {
    case BencToken::Integer:
      if (regime.KeepIntegersAsText())
        slot.AdoptBytes(regime.CopyIntText(data, length), BencKind::IntText);
      else
        slot.SetInt64(BencParseInt(data, length));
      return false;
    case BencToken::String: slot.AdoptBytes(regime.CopyString(data, length), BencKind::Bytes); return false;
    case BencToken::ListStart: slot.MakeEmptyList(); return true;
    default:  // DictStart
      slot.MakeEmptyDict();
      return true;
  }
}

bool IsValueToken(BencToken token) {
  return token == BencToken::Integer || token == BencToken::String || token == BencToken::ListStart ||
         token == BencToken::DictStart;
}

// Capacity before an append: at least 16 and a power of two above the element count.
void GrowList(BencList& list) {
  const size_t wanted = std::max<size_t>(16, std::bit_ceil(list.size() + 1));
  if (list.capacity() < wanted) list.reserve(wanted);
}

// The key as an owned byte string. The plain heap regime is built in place rather
// than through a separately allocated copy.
BencBytes TakeKey(BencEntity::AllocRegime& regime, bool plain_heap, const uint8_t* data, size_t length) {
  if (plain_heap) {
    BencBytes key(length + 1);
    if (length) std::memcpy(key.data(), data, length);
    key.back() = 0;
    return key;
  }
  std::unique_ptr<BencBytes> copy(regime.CopyKey(data, length));
  return std::move(*copy);
}

bool SameKey(const BencBytes& a, const BencBytes& b) { return BencKeyLess::View(a) == BencKeyLess::View(b); }

// Inserts `key` into the frame's dictionary. Fails (null) when it repeats the key at
// the hint; an existing key elsewhere keeps its position and gets its value replaced.
BencEntity* InsertKey(Frame& frame, BencBytes&& key) {
  BencDict& dict = *frame.dict;
  if (frame.hint != dict.end() && SameKey(frame.hint->first, key)) return nullptr;
  BencKeyLess less;
  BencDict::iterator it;
  // Keys usually arrive sorted: then the new key belongs right after the hint.
  if (frame.hint != dict.end() && less(frame.hint->first, key) &&
      (std::next(frame.hint) == dict.end() || less(key, std::next(frame.hint)->first))) {
    it = dict.emplace_hint(std::next(frame.hint), std::move(key), BencEntity());
  } else {
    it = dict.lower_bound(BencKeyLess::View(key));
    if (it == dict.end() || !SameKey(it->first, key)) it = dict.emplace_hint(it, std::move(key), BencEntity());
  }
  frame.hint = it;
  return &it->second;
}

}  // namespace

const uint8_t* DecodeWith(BencParser& parser, BencEntity& entity, BencEntity::AllocRegime& regime) {
  const uint8_t* data = nullptr;
  size_t length = 0;
  const BencToken first = parser.NextToken(&data, &length);
  if (first == BencToken::ListStart)
    entity.MakeEmptyList();
  else if (first == BencToken::DictStart)
    entity.MakeEmptyDict();
  else
    return nullptr;

  const bool plain_heap = typeid(regime) == typeid(BencEntity::AllocateMemRegime);
  boost::container::small_vector<Frame, 16> stack{MakeFrame(entity)};
  while (!stack.empty()) {
    Frame& frame = stack.back();
    BencEntity* slot = nullptr;
    BencToken token;
    if (frame.list) {
      token = parser.NextToken(&data, &length);
      if (token == BencToken::End) {
        stack.pop_back();
      } else if (!IsValueToken(token)) {
        return nullptr;
      } else {
        GrowList(*frame.list);
        slot = &frame.list->emplace_back();
      }
    } else {
      token = parser.NextToken(&data, &length);
      if (token == BencToken::End) {
        stack.pop_back();
      } else if (token != BencToken::String) {
        return nullptr;
      } else {
        BencBytes key = TakeKey(regime, plain_heap, data, length);
        token = parser.NextToken(&data, &length);
        if (!IsValueToken(token)) return nullptr;
        slot = InsertKey(frame, std::move(key));
        if (!slot) return nullptr;
      }
    }
    if (slot) {
      if (StoreValue(token, data, length, *slot, regime)) stack.push_back(MakeFrame(*slot));
    } else if (!stack.empty() && stack.back().dict) {
      // A dictionary resumed after a nested container: the hint is its smallest key.
      stack.back().hint = stack.back().dict->begin();
    }
  }
  return parser.Cursor();
}

const uint8_t* Decode(const uint8_t* begin, BencEntity& entity, const uint8_t* end) {
  BencParser parser(begin, end);
  BencEntity::AllocateMemRegime regime;
  return DecodeWith(parser, entity, regime);
}

const char* Decode(const char* begin, BencEntity& entity, const char* end) {
  return reinterpret_cast<const char*>(
      Decode(reinterpret_cast<const uint8_t*>(begin), entity, reinterpret_cast<const uint8_t*>(end)));
}

const uint8_t* DecodeCapturingSpan(const uint8_t* begin, BencEntity& entity, const uint8_t* end,
                                   const std::vector<BencKeyPath>& paths, BencSpan& span) {
  span = BencSpan{};
  BencParserElement parser(begin, end, paths);
  BencEntity::AllocateMemRegime regime;
  const uint8_t* result = DecodeWith(parser, entity, regime);
  if (result && parser.Span().end) span = parser.Span();
  return result;
}

}  // namespace libcommunicator
