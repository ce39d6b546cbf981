// The flat decoder and its reader. The tokenizing rules are those of BencParser and the
// dictionary rules those of the decode driver (benc_decode.cpp), so that both decoders
// accept the same inputs and give the same values.
#include "bencode/benc_tokens.h"

#include <algorithm>
#include <cstring>

namespace libcommunicator {
namespace {

bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }

// A null data pointer means no key, so SameKey is false and the first key of a dictionary never
// fails.
struct Key {
  const uint8_t* data = nullptr;  // null: none
  size_t length = 0;
};

bool SameKey(const Key& a, const uint8_t* data, size_t length) {
  return a.data && a.length == length && std::memcmp(a.data, data, length) == 0;
}

bool KeyBefore(const uint8_t* a, size_t a_length, const Key& b) {
  return BencKeyLess::Compare({reinterpret_cast<const char*>(a), a_length},
                              {reinterpret_cast<const char*>(b.data), b.length}) < 0;
}

// index is the container's own position in tokens_, kept so its end and size can be filled in when
// it closes.
struct Frame {
  uint32_t index;  // the container's token
  bool dict;
  bool expect_key;  // dictionary: the next token is a key
  Key hint;         // dictionary: the key a repeat of which fails the decode
  Key smallest;     // dictionary: the smallest key so far
};

// Token() returns this all-zero token, with kind None, when the value is empty.
const BencFlatToken kNoToken{};

}  // namespace

const uint8_t* BencTokens::Decode(const uint8_t* begin, const uint8_t* end) {
  tokens_.clear();
  input_ = begin;
  // Offsets are 32 bits wide, so longer inputs are rejected; empty input is rejected too.
  if (begin >= end || size_t(end - begin) > UINT32_MAX) return nullptr;
  if (*begin != 'l' && *begin != 'd') return nullptr;

  boost::container::small_vector<Frame, 16> stack;
  const uint8_t* p = begin;
  auto offset = [&](const uint8_t* at) { return uint32_t(at - begin); };
  auto open = [&](bool dict) {
    stack.push_back(Frame{uint32_t(tokens_.size()), dict, true, {}, {}});
    tokens_.push_back({offset(p), 0, 0, dict ? BencKind::Dict : BencKind::List});
    ++p;
  };
  open(*p == 'd');

  while (!stack.empty()) {
    // Running out of input while any container is still open fails the decode.
    if (p >= end) return nullptr;
    Frame& frame = stack.back();
    const uint8_t c = *p;
    if (c == 'e') {
      if (frame.dict && !frame.expect_key) return nullptr;  // a key without its value
      ++p;
      BencFlatToken& closed = tokens_[frame.index];
      closed.end = offset(p);
      // The size counts every token pushed since the container's own token. For example, in
      // "d1:ai1ee" the dict is token 0, the key token 1 and the int token 2, so at 'e' the size is
      // 3 - 0 - 1 = 2 and the end is 8.
      closed.size = uint32_t(tokens_.size() - frame.index - 1);
      stack.pop_back();
      // A dictionary resumed after a nested container: the hint is its smallest key.
      if (!stack.empty() && stack.back().dict) stack.back().hint = stack.back().smallest;
      continue;
    }
    const bool is_key = frame.dict && frame.expect_key;
    if (IsDigit(c)) {
      const uint8_t* q = p;
      size_t declared = 0;
      for (; q != end && *q != ':'; ++q) {
        if (!IsDigit(*q)) return nullptr;
        if (declared > (SIZE_MAX - 9) / 10) return nullptr;
        declared = declared * 10 + size_t(*q - '0');
      }
      if (q == end) return nullptr;
      ++q;  // the colon
      if (declared > size_t(end - q)) return nullptr;
      if (is_key) {
        // "d1:ai1e1:ai2ee" fails because the second "a" equals the hint. "d1:ai1e1:bi2e1:ai3ee"
        // decodes, since the hint is then "b", and Find later reads 3 for "a".
        if (SameKey(frame.hint, q, declared)) return nullptr;
        frame.hint = Key{q, declared};
        if (!frame.smallest.data || KeyBefore(q, declared, frame.smallest)) frame.smallest = Key{q, declared};
        frame.expect_key = false;
      } else if (frame.dict) {
        frame.expect_key = true;
      }
      // A string token starts at its first length digit and ends after its bytes, so the bytes
      // begin at end - size; readers rely on this.
      tokens_.push_back({offset(p), offset(q + declared), uint32_t(declared), BencKind::Bytes});
      p = q + declared;
      continue;
    }
    // Only a string may stand in key position; any other value completes a key/value pair, so the
    // next token is a key again.
    if (is_key) return nullptr;  // a key must be a string
    if (frame.dict) frame.expect_key = true;
    switch (c) {
      case 'i': {
        const uint8_t* text = p + 1;
        const auto* close = static_cast<const uint8_t*>(std::memchr(text, 'e', size_t(end - text)));
        // No closing 'e': the enclosing container then fails at the end of input.
        if (!close) return nullptr;
        // An integer token spans 'i' through 'e' with size 0, so its digits lie at start + 1 with
        // length end - start - 2.
        tokens_.push_back({offset(p), offset(close + 1), 0, BencKind::Int64});
        p = close + 1;
        break;
      }
      case 'l': open(false); break;
      case 'd': open(true); break;
      default: return nullptr;
    }
  }
  // This is the position just after the root's closing 'e'; nothing beyond it is read.
  return p;
}

BencKind BencValue::Kind() const { return tokens_ ? Token().kind : BencKind::None; }

const BencFlatToken& BencValue::Token() const { return tokens_ ? (*tokens_)[index_] : kNoToken; }

int64_t BencValue::GetInt(int64_t fallback) const {
  if (!IsInt()) return fallback;
  const BencFlatToken& t = Token();
  // For example, "i-5e" at offset 0 has end 4, so BencParseInt reads "-5" (length 2).
  return BencParseInt(tokens_->Input() + t.start + 1, t.end - t.start - 2);
}

const uint8_t* BencValue::GetBytes(size_t* out_length) const {
  if (!IsBytes()) return nullptr;
  const BencFlatToken& t = Token();
  if (out_length) *out_length = t.size;
  return tokens_->Input() + t.end - t.size;
}

std::string_view BencValue::GetView() const {
  size_t length = 0;
  const uint8_t* bytes = GetBytes(&length);
  return bytes ? std::string_view(reinterpret_cast<const char*>(bytes), length) : std::string_view();
}

std::string_view BencValue::Raw() const {
  if (!tokens_) return {};
  const BencFlatToken& t = Token();
  return {reinterpret_cast<const char*>(tokens_->Input() + t.start), t.end - t.start};
}

BencValue BencValue::FirstChild() const {
  if (!IsList() && !IsDict()) return {};
  // A container with no inner tokens has no first child.
  return Token().size ? BencValue(tokens_, index_ + 1) : BencValue();
}

BencValue BencValue::NextSibling(const BencValue& container) const {
  if (!tokens_) return {};
  const BencFlatToken& t = Token();
  // Skipping a container's inner tokens lands on the next sibling. The last index inside the
  // container is container.index_ + its size. For example, in "li1eli2eei3ee" (list size 4), from
  // the inner list at 2 the next index is 2 + 1 + 1 = 4, which is still inside the list.
  const uint32_t next = index_ + 1 + (t.kind == BencKind::List || t.kind == BencKind::Dict ? t.size : 0);
  return next <= container.index_ + container.Token().size ? BencValue(tokens_, next) : BencValue();
}

// This walks key/value pairs in input order and keeps overwriting found, so the last matching key
// wins. Each lookup is linear in the dictionary's tokens.
BencValue BencValue::Find(std::string_view key) const {
  if (!IsDict()) return {};
  BencValue found;
  for (BencValue k = FirstChild(); k;) {
    BencValue v = k.NextSibling(*this);
    if (!v) break;
    if (k.GetView() == key) found = v;
    k = v.NextSibling(*this);
  }
  return found;
}

BencValue BencValue::FindDict(std::string_view key) const {
  BencValue v = Find(key);
  return v.IsDict() ? v : BencValue();
}

BencValue BencValue::FindList(std::string_view key) const {
  BencValue v = Find(key);
  return v.IsList() ? v : BencValue();
}

int32_t BencValue::FindInt(std::string_view key, int32_t fallback) const {
  BencValue v = Find(key);
  return v.IsInt() ? static_cast<int32_t>(v.GetInt()) : fallback;
}

int64_t BencValue::FindInt64(std::string_view key, int64_t fallback) const {
  BencValue v = Find(key);
  return v.IsInt() ? v.GetInt() : fallback;
}

const uint8_t* BencValue::FindBytes(std::string_view key, size_t* out_length) const {
  return Find(key).GetBytes(out_length);
}

const uint8_t* BencValue::FindBytesExact(std::string_view key, size_t length) const {
  size_t actual = 0;
  const uint8_t* bytes = FindBytes(key, &actual);
  // An empty string is rejected even when length is 0.
  return bytes && actual != 0 && actual == length ? bytes : nullptr;
}

size_t BencValue::Count() const {
  if (!IsList()) return 0;
  size_t n = 0;
  for (BencValue e = FirstChild(); e; e = e.NextSibling(*this)) ++n;
  return n;
}

BencValue BencValue::At(size_t index) const {
  if (!IsList()) return {};
  BencValue e = FirstChild();
  // An index past the end yields no value, because NextSibling gives none beyond the list.
  for (size_t i = 0; e && i < index; ++i) e = e.NextSibling(*this);
  return e;
}

int64_t BencValue::AtInt64(size_t index, int64_t fallback) const {
  BencValue v = At(index);
  return v.IsInt() ? v.GetInt() : fallback;
}

const uint8_t* BencValue::AtBytes(size_t index, size_t* out_length) const { return At(index).GetBytes(out_length); }

// This walks the value's tokens in order with a stack of open containers, each holding the index
// of its last inner token. A token is attached to the innermost container that still covers it.
BencEntity ToEntity(const BencValue& value) {
  BencEntity out;
  if (!value) return out;
  const BencTokens& tokens = *value.Tokens();
  auto text = [&](const BencFlatToken& t) {
    return std::string_view(reinterpret_cast<const char*>(tokens.Input() + t.end - t.size), t.size);
  };
  // Makes `e` the value of token `t` (clearing what it held); true for a container.
  auto make = [&](const BencFlatToken& t, BencEntity& e) {
    switch (t.kind) {
      case BencKind::Int64: e.SetInt64(BencParseInt(tokens.Input() + t.start + 1, t.end - t.start - 2)); return false;
      case BencKind::Bytes: e.SetBytes(text(t)); return false;
      case BencKind::List: e.MakeEmptyList(); return true;
      // Flat tokens only ever hold Int64, Bytes, List or Dict, so the remaining case is a
      // dictionary.
      default: e.MakeEmptyDict(); return true;
    }
  };
  struct Open {
    BencEntity* entity;
    size_t last;  // index of the container's last token
    std::string_view key;
    bool has_key;
  };
  std::vector<Open> stack;
  const size_t first = value.Index();
  const BencFlatToken& root = tokens[first];
  if (!make(root, out)) return out;
  stack.push_back({&out, first + root.size, {}, false});
  for (size_t i = first + 1; i <= first + root.size; ++i) {
    while (stack.back().last < i) stack.pop_back();
    Open& top = stack.back();
    const BencFlatToken& t = tokens[i];
    BencEntity* slot;
    if (top.entity->IsDict()) {
      if (!top.has_key) {
        top.key = text(t);
        top.has_key = true;
        continue;
      }
      top.has_key = false;
      // For a repeated key, the existing slot is looked up and overwritten, because make clears it
      // first. Insert alone would keep the earlier value, whereas the flat reader keeps the last.
      slot = top.entity->Find(top.key);
      if (!slot) slot = top.entity->Insert(top.key, BencEntity());
    } else {
      slot = top.entity->Append(BencEntity());
    }
    if (make(t, *slot)) stack.push_back({slot, i + t.size, {}, false});
  }
  return out;
}

// This applies BencParserElement's path matching to the finished tokens. Levels close by token
// index instead of by End tokens, and the first completed match returns at once.
BencSpan FirstSpan(const BencTokens& tokens, const std::vector<BencKeyPath>& paths) {
  struct Level {
    bool dict;
    bool expect_key;
    size_t end;  // index of the first token after the container
  };
  boost::container::small_vector<Level, 16> levels;
  boost::container::small_vector<size_t, 4> matched(paths.size(), 0);
  bool capture_next = false;
  auto close_level = [&] {
    const size_t depth = levels.size();
    levels.pop_back();
    for (size_t& m : matched)
      if (m >= depth) m = depth - 1;
  };
  for (size_t i = 0; i < tokens.Size(); ++i) {
    while (!levels.empty() && i >= levels.back().end) close_level();
    const BencFlatToken& t = tokens[i];
    if (t.kind == BencKind::Bytes && !levels.empty() && levels.back().dict && levels.back().expect_key) {
      levels.back().expect_key = false;
      const size_t depth = levels.size();
      const std::string_view key(reinterpret_cast<const char*>(tokens.Input() + t.end - t.size), t.size);
      for (size_t p = 0; p < paths.size(); ++p) {
        const BencKeyPath& path = paths[p];
        if (matched[p] + 1 == depth && depth <= path.size() && path[depth - 1] == key) {
          matched[p] = depth;
          if (depth == path.size()) capture_next = true;
        } else if (matched[p] >= depth) {
          matched[p] = depth - 1;
        }
      }
      continue;
    }
    if (!levels.empty() && levels.back().dict) levels.back().expect_key = true;
    // The token after a completed key is its value. Its recorded start and end cover the whole
    // encoding, including a container's contents.
    if (capture_next) return BencSpan{tokens.Input() + t.start, tokens.Input() + t.end};
    if (t.kind == BencKind::List || t.kind == BencKind::Dict)
      levels.push_back({t.kind == BencKind::Dict, true, i + 1 + t.size});
  }
  // No path matched, so both pointers are null.
  return {};
}

}  // namespace libcommunicator
