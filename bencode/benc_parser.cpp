// The tokenizer and its span-capturing variant. Neither reads outside [begin, end).
#include "bencode/bencode.h"

#include <cstring>

namespace libcommunicator {
namespace {

bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }

}  // namespace

// Reads the sign, then accumulates digits while checking that value * 10 + digit stays within the
// limit, which is 2^63 for a negative number so that INT64_MIN can be reached. For example,
// "9223372036854775808" saturates to INT64_MAX, but "-9223372036854775808" reaches exactly 2^63
// and gives INT64_MIN.
int64_t BencParseInt(const uint8_t* text, size_t length) {
  size_t i = 0;
  bool negative = false;
  if (i < length && (text[i] == '-' || text[i] == '+')) {
    negative = text[i] == '-';
    ++i;
  }
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t value = 0;
  for (; i < length && IsDigit(text[i]); ++i) {
    const uint64_t digit = text[i] - '0';
    if (value > (limit - digit) / 10) {
      value = limit;
      break;
    }
    value = value * 10 + digit;
  }
  if (!negative) return static_cast<int64_t>(value);
  // Negating 2^63 as an int64_t would overflow, so that one magnitude maps straight to INT64_MIN.
  return value == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(value);
}

BencToken BencParser::NextToken(const uint8_t** data, size_t* length) {
  // This is set before every return, so TokenStart() always names the start of the token just
  // returned, which span capture relies on.
  token_start_ = cursor_;
  if (cursor_ == end_) return BencToken::EndOfInput;
  if (cursor_ > end_) return BencToken::Error;
  const uint8_t c = *cursor_;
  if (IsDigit(c)) {
    const uint8_t* p = cursor_;
    size_t declared = 0;
    bool too_long = false;
    for (; p != end_ && *p != ':'; ++p) {
      if (!IsDigit(*p)) return BencToken::Error;
      // This keeps declared * 10 + 9 within SIZE_MAX. An oversized length keeps being scanned so
      // that a later non-digit still fails, and it fails at the check below in any case.
      if (declared > (SIZE_MAX - 9) / 10)
        too_long = true;
      else
        declared = declared * 10 + (*p - '0');
    }
    if (p == end_) return BencToken::Error;
    ++p;  // the colon
    // The declared length is compared with the bytes left rather than by forming p + declared,
    // which could point past end_.
    if (too_long || declared > static_cast<size_t>(end_ - p)) return BencToken::Error;
    *data = p;
    *length = declared;
    cursor_ = p + declared;
    return BencToken::String;
  }
  switch (c) {
    case 'i': {
      const uint8_t* text = cursor_ + 1;
      const size_t available = static_cast<size_t>(end_ - text);
      // The integer text is not validated here; BencParseInt reads it later. For example, "i42e"
      // gives data at '4', length 2, and the cursor just after 'e'.
      const auto* close = available ? static_cast<const uint8_t*>(std::memchr(text, 'e', available)) : nullptr;
      *data = text;
      if (close) {
        *length = static_cast<size_t>(close - text);
        cursor_ = close + 1;
      } else {
        // No closing 'e': the enclosing container then fails at the end of input.
        *length = available;
        cursor_ = end_;
      }
      return BencToken::Integer;
    }
    case 'l': ++cursor_; return BencToken::ListStart;
    case 'd': ++cursor_; return BencToken::DictStart;
    case 'e': ++cursor_; return BencToken::End;
    default: return BencToken::Error;
  }
}

// paths_ is a reference, so the caller's vector must outlive this tokenizer.
BencParserElement::BencParserElement(const uint8_t* begin, const uint8_t* end, const std::vector<BencKeyPath>& paths)
    : BencParser(begin, end), paths_(paths), matched_(paths.size(), 0) {}

// This runs for every non-key token. levels_.size() + 1 is taken before the caller pushes the new
// level, so it equals the container's own depth, which is the depth its End closes.
void BencParserElement::OnValueToken(BencToken token) {
  if (!levels_.empty() && levels_.back().dict) levels_.back().expect_key = true;
  if (!capture_next_) return;
  capture_next_ = false;
  span_.begin = TokenStart();
  if (token == BencToken::ListStart || token == BencToken::DictStart) {
    capture_depth_ = levels_.size() + 1;
  } else {
    span_.end = Cursor();
    captured_ = true;
  }
}

BencToken BencParserElement::NextToken(const uint8_t** data, size_t* length) {
  const BencToken token = BencParser::NextToken(data, length);
  switch (token) {
    case BencToken::String:
      if (!levels_.empty() && levels_.back().dict && levels_.back().expect_key) {
        levels_.back().expect_key = false;
        const size_t depth = levels_.size();
        const std::string_view key(reinterpret_cast<const char*>(*data), *length);
        for (size_t p = 0; p < paths_.size(); ++p) {
          const BencKeyPath& path = paths_[p];
          // A path advances only if every key above this depth matched (matched_ == depth - 1) and
          // this key equals its name at this depth. A sibling key that replaces a matched one
          // drops the count back to depth - 1.
          if (matched_[p] + 1 == depth && depth <= path.size() && path[depth - 1] == key) {
            matched_[p] = depth;
            // Only the first completed path arms capture; a non-null span_.begin means a capture
            // is already under way.
            if (depth == path.size() && !captured_ && span_.begin == nullptr) capture_next_ = true;
          } else if (matched_[p] >= depth) {
            matched_[p] = depth - 1;
          }
        }
      } else {
        OnValueToken(token);
      }
      break;
    case BencToken::Integer: OnValueToken(token); break;
    case BencToken::ListStart:
    case BencToken::DictStart:
      OnValueToken(token);
      levels_.push_back({token == BencToken::DictStart, true});
      break;
    case BencToken::End:
      if (!levels_.empty()) {
        const size_t depth = levels_.size();
        // The closing 'e' of the captured container completes the span, with Cursor() just past
        // it.
        if (!captured_ && span_.begin != nullptr && capture_depth_ == depth) {
          span_.end = Cursor();
          captured_ = true;
        }
        levels_.pop_back();
        // Matches deeper than the closed level no longer lie on the current key path.
        for (size_t& m : matched_)
          if (m >= depth) m = depth - 1;
      }
      break;
    default: break;
  }
  return token;
}

}  // namespace libcommunicator
