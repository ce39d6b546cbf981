// Lazy parsing of sip::packet (see sip_packet.h for the contract).
#include "sip/sip_packet.h"

#include <bit>

namespace libcommunicator::sip {
namespace {

// Characters trimmed from tokens and header values.
constexpr bool is_trimmed(char c) noexcept {
  constexpr std::uint64_t set = 1ull << ' ' | 1ull << '\t' | 1ull << '\r' | 1ull << '\n' | 1ull << '\b' | 1ull << '\v';
  auto u = static_cast<unsigned char>(c);
  return u <= ' ' && ((set >> u) & 1) != 0;
}

[[gnu::always_inline]] inline std::string_view trim(std::string_view s) noexcept {
  std::size_t first = 0, last = s.size();
  while (first < last && is_trimmed(s[first])) ++first;
  while (last > first && is_trimmed(s[last - 1])) --last;
  return s.substr(first, last - first);
}

bool iequals(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return detail::to_lower(x) == detail::to_lower(y); });
}

// Word-at-a-time byte search: in x ^ (c * ones) a byte equal to c is zero,
// and the lowest byte flagged by zero_bytes() is always a true zero.
constexpr std::uint64_t ones = 0x0101010101010101;

constexpr std::uint64_t zero_bytes(std::uint64_t x, char c) noexcept {
  std::uint64_t v = x ^ (static_cast<unsigned char>(c) * ones);
  return (v - ones) & ~v & (0x80 * ones);
}

// First ':' or LF in [p, end), or end.
const char* find_colon_or_lf(const char* p, const char* end) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    for (; end - p >= 8; p += 8) {
      std::uint64_t x;
      std::memcpy(&x, p, 8);
      if (std::uint64_t zeros = zero_bytes(x, ':') | zero_bytes(x, '\n')) return p + (std::countr_zero(zeros) >> 3);
    }
  }
  while (p != end && *p != ':' && *p != '\n') ++p;
  return p;
}

// The line starting at `pos` (without its LF) and where the next one starts.
struct line_span {
  std::string_view text;
  const char* next;
};

line_span line_at(const char* pos, const char* end) noexcept {
  const void* lf = std::memchr(pos, '\n', static_cast<std::size_t>(end - pos));
  if (lf == nullptr) return {std::string_view(pos, static_cast<std::size_t>(end - pos)), end};
  const char* lf_char = static_cast<const char*>(lf);
  return {std::string_view(pos, static_cast<std::size_t>(lf_char - pos)), lf_char + 1};
}

}  // namespace

const char* packet::parse_error::message() const noexcept {
  switch (code_) {
    case first_line_tokens: return "the first row of the packet does not have 3 tokens";
    case no_headers: return "packet has no headers";
    case missing_colon: return "a colon was not found in the header";
    case missing_blank_line: return "blank line after headers is missing";
    default: return "undefined error";
  }
}

packet::packet(const char* data, std::size_t length, bool copy) : data_(data), length_(length), printed_size_(length) {
  if (copy && length != 0) {
    owned_ = std::make_unique_for_overwrite<char[]>(length);
    std::memcpy(owned_.get(), data, length);
    data_ = owned_.get();
  }
}

const std::string& packet::method() const {
  parse_first_line();
  return method_;
}

const std::string& packet::uri() const {
  parse_first_line();
  return uri_;
}

const std::string& packet::version() const {
  parse_first_line();
  return version_;
}

// Tokens are separated by runs of blanks; a leading blank gives an empty first
// token and trailing blanks an empty last one.
void packet::parse_first_line() const {
  if (first_line_parsed_) return;
  if (length_ == 0) throw parse_error(parse_error::first_line_tokens);
  std::string_view line = line_at(data_, data_ + length_).text;

  std::size_t pos = 0;
  bool more = true;
  auto next_token = [&] {
    std::size_t blank = line.find(' ', pos);
    if (blank == std::string_view::npos) {
      more = false;
      return line.substr(pos);
    }
    std::string_view token = line.substr(pos, blank - pos);
    pos = std::min(line.find_first_not_of(' ', blank), line.size());  // trailing blanks: an empty last token
    return token;
  };
  std::string_view first = trim(next_token());
  if (!more) throw parse_error(parse_error::first_line_tokens);
  std::string_view second = trim(next_token());
  if (!more) throw parse_error(parse_error::first_line_tokens);
  std::string_view third = trim(next_token());

  method_.resize(first.size());
  std::transform(first.begin(), first.end(), method_.begin(), detail::to_lower);
  uri_ = second;
  version_ = third;
  if (more) {
    while (more) {
      version_ += ' ';
      version_ += trim(next_token());
    }
    version_ = std::string(trim(version_));
  }
  first_line_parsed_ = true;
}

void packet::parse_headers() const {
  if (headers_parsed_) return;
  headers_.clear();
  const char* end = data_ + length_;
  bool blank_seen = false;
  std::string_view body;
  if (length_ != 0) {
    line_span first = line_at(data_, end);
    for (const char* pos = first.next; pos < end;) {
      if ((*pos == ' ' || *pos == '\t') && !headers_.empty()) {
        line_span continued = line_at(pos, end);
        pos = continued.next;
        unfold(headers_.back(), trim(continued.text));
        continue;
      }
      // One pass finds the colon (usually near the start), then the LF.
      const char* c = find_colon_or_lf(pos, end);
      const char* colon = c != end && *c == ':' ? c : nullptr;
      const char* lf = colon != nullptr
                           ? static_cast<const char*>(std::memchr(colon, '\n', static_cast<std::size_t>(end - colon)))
                           : (c != end ? c : nullptr);
      const char* line_end = lf != nullptr ? lf : end;
      std::string_view line(pos, static_cast<std::size_t>(line_end - pos));
      pos = lf != nullptr ? lf + 1 : end;
      if (line == first.text) continue;
      if (line.empty() || line == "\r") {
        blank_seen = true;
        body = std::string_view(pos, static_cast<std::size_t>(end - pos));
        break;
      }
      if (colon == nullptr) throw parse_error(parse_error::missing_colon);
      std::string_view name(line.data(), static_cast<std::size_t>(colon - line.data()));
      headers_.emplace_back(name, trim(std::string_view(colon + 1, static_cast<std::size_t>(line_end - colon - 1))));
    }
  }
  if (headers_.empty()) throw parse_error(parse_error::no_headers);
  if (!blank_seen) throw parse_error(parse_error::missing_blank_line);
  body_ = body;
  headers_parsed_ = true;
}

// RFC 3261 7.3.1: the folding (line end and leading blanks) counts as one blank. The
// joined value lives in the packet's own buffer, which never needs more room than the
// datagram: every joined piece and its blank replace at least as many bytes of it.
void packet::unfold(header_field& h, std::string_view continued) const {
  if (continued.empty()) return;
  if (h.second.empty()) {
    h.second = continued;  // nothing to join: the view stays in the datagram
    return;
  }
  if (!unfolded_) unfolded_ = std::make_unique_for_overwrite<char[]>(length_);
  char* const buffer = unfolded_.get();
  char* out = buffer + unfolded_used_;
  // A value joined before ends where the used part of the buffer ends; any other is
  // copied there first.
  const bool joined_before = h.second.data() + h.second.size() == out;
  char* const start = joined_before ? out - h.second.size() : out;
  if (!joined_before) {
    std::memcpy(out, h.second.data(), h.second.size());
    out += h.second.size();
  }
  if (out != start) *out++ = ' ';
  std::memcpy(out, continued.data(), continued.size());
  out += continued.size();
  unfolded_used_ = static_cast<std::size_t>(out - buffer);
  h.second = std::string_view(start, static_cast<std::size_t>(out - start));
}

const header_field* packet::find(std::string_view name) const {
  parse_headers();
  const char compact = detail::compact_form(name);
  for (const header_field& h : headers_) {
    if (iequals(h.first, name)) return &h;
    if (compact != 0 && h.first.size() == 1 && detail::to_lower(h.first[0]) == compact) return &h;
  }
  return nullptr;
}

std::string_view packet::header_view(std::string_view name) const {
  const header_field* h = find(name);
  return h != nullptr ? h->second : std::string_view();
}

std::span<const header_field> packet::headers() const {
  parse_headers();
  return {headers_.data(), headers_.size()};
}

std::string_view packet::body_view() const {
  parse_headers();
  return body_;
}

void packet::add_header(std::string_view name, std::string_view value) {
  parse_headers();
  headers_.emplace_back(name, value);

  printed_size_ += name.size() + value.size() + 4;
}

void packet::set_header(std::string_view name, std::string_view value) {
  const header_field* found = find(name);
  if (found == nullptr) {
    add_header(name, value);
    return;
  }
  header_field& h = headers_[static_cast<std::size_t>(found - headers_.data())];
  printed_size_ = printed_size_ - h.second.size() + value.size();
  h.second = value;
}

namespace detail {
bool is_content_length(std::string_view lower_name) noexcept { return lower_name == "content-length"; }

namespace {
struct compact_name {
  char letter;
  std::string_view full;
};
constexpr compact_name compact_names[] = {
    {'a', "accept-contact"},
    {'b', "referred-by"},
    {'c', "content-type"},
    {'d', "request-disposition"},
    {'e', "content-encoding"},
    {'f', "from"},
    {'i', "call-id"},
    {'j', "reject-contact"},
    {'k', "supported"},
    {'l', "content-length"},
    {'m', "contact"},
    {'o', "event"},
    {'r', "refer-to"},
    {'s', "subject"},
    {'t', "to"},
    {'u', "allow-events"},
    {'v', "via"},
    {'x', "session-expires"},
    {'y', "identity"},
};
}  // namespace

char compact_form(std::string_view full_name) noexcept {
  if (full_name.size() < 2) return 0;
  for (const compact_name& c : compact_names)
    if (iequals(c.full, full_name)) return c.letter;
  return 0;
}

std::string_view full_header_name(char compact) noexcept {
  const char letter = to_lower(compact);
  for (const compact_name& c : compact_names)
    if (c.letter == letter) return c.full;
  return {};
}
}  // namespace detail

}  // namespace libcommunicator::sip
