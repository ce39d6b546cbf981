// sip::packet: the lenient SIP text parser and printer used on the loopback
// link to the user agent and between peers.
//
// Contract:
// - One message per datagram; lines end at LF with an optional CR; a line that
//   starts with a blank or TAB continues the header before it (the folding reads
//   as one blank); Content-Length is never used to find the body.
// - A header in compact form ("f", "v", "i" ...) is found under its full name;
//   print() keeps it as written and shows the filter its full name.
// - Nothing is copied unless asked for at construction: tokens of the first
//   line are small strings, header names/values and the body are views into
//   the datagram (or into strings the caller supplied to add_header/set_header,
//   which must outlive the packet). A folded value is joined once, into a buffer
//   the packet owns.
// - The first line is parsed on the first access to a token, the headers and
//   body on the first access to a header, the header list or the body; each at
//   most once. Malformed input throws packet::parse_error from that accessor.
// - print() re-serialises a packet: upper-case method, lower-case header names
//   with ": ", a header filter that may rewrite values or drop headers, a body
//   transform, Content-Length recomputed when the body changed length, output
//   cut at the buffer's capacity.
#pragma once

#include <algorithm>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/container/small_vector.hpp>

namespace libcommunicator::sip {

// (name, value); the name is exactly as written before the colon.
using header_field = std::pair<std::string_view, std::string_view>;

class packet {
 public:
  class parse_error : public std::exception {
   public:
    enum : int {
      first_line_tokens = 0,
      no_headers = 1,
      missing_colon = 2,
      missing_blank_line = 3,
    };
    explicit parse_error(int code) noexcept : code_(code) {}
    const char* what() const noexcept override { return "parse_error"; }
    // Detail text selected by the code.
    const char* message() const noexcept;
    int code() const noexcept { return code_; }

   private:
    int code_;
  };

  // Keeps the datagram; copies it when `copy` is set and length is non-zero,
  // otherwise the caller's buffer must outlive the packet.
  packet(const char* data, std::size_t length, bool copy);
  packet(std::string_view data, bool copy) : packet(data.data(), data.size(), copy) {}

  packet(const packet&) = delete;
  packet& operator=(const packet&) = delete;
  packet(packet&&) noexcept = default;
  packet& operator=(packet&&) noexcept = default;

  // First line: lower-cased method ("sip/2.0" for a response), request URI
  // or status code, "SIP/2.0" or the reason phrase.
  const std::string& method() const;
  const std::string& uri() const;
  const std::string& version() const;

  // Value of the first header whose whole name equals `name` ignoring case;
  // empty when there is none. header_view() is the same without a copy.
  std::string header(std::string_view name) const { return std::string(header_view(name)); }
  std::string_view header_view(std::string_view name) const;
  bool has_header(std::string_view name) const { return find(name) != nullptr; }

  std::span<const header_field> headers() const;

  std::string body() const { return std::string(body_view()); }
  std::string_view body_view() const;

  // Appends a header; both strings are referenced, not copied.
  void add_header(std::string_view name, std::string_view value);
  // Replaces the value of the first header named `name` (ignoring case), or
  // appends it. The value is referenced, not copied.
  void set_header(std::string_view name, std::string_view value);
  // A temporary string would dangle: keep the value alive next to the packet.
  template <class S>
  requires std::same_as<S, std::string>
  void add_header(std::string_view, S&&) = delete;
  template <class S>
  requires std::same_as<S, std::string>
  void set_header(std::string_view, S&&) = delete;

  std::string_view raw() const { return {data_, length_}; }
  // Raw length adjusted by every header added or replaced.
  std::size_t printed_size() const { return printed_size_; }

 private:
  void parse_first_line() const;
  void parse_headers() const;
  const header_field* find(std::string_view name) const;
  void unfold(header_field& h, std::string_view continued) const;

  std::unique_ptr<char[]> owned_;
  const char* data_ = nullptr;
  std::size_t length_ = 0;
  std::size_t printed_size_ = 0;

  mutable bool first_line_parsed_ = false;
  mutable bool headers_parsed_ = false;
  mutable std::string method_;
  mutable std::string uri_;
  mutable std::string version_;
  mutable boost::container::small_vector<header_field, 20> headers_;
  mutable std::string_view body_;
  mutable std::unique_ptr<char[]> unfolded_;  // joined values of folded headers
  mutable std::size_t unfolded_used_ = 0;
};

// Header filter that keeps every header unchanged.
struct keep_all_headers {
  bool operator()(std::string_view, std::string_view&) const noexcept { return true; }
};

// Body transform that leaves the body as it is (and is not bound by the
// transform scratch size).
struct identity_body {};

// Scratch space handed to a body transform.
inline constexpr std::size_t body_transform_capacity = 2000;

namespace detail {

// Case mapping of the default ("C") locale, inlined: names are ASCII.
constexpr char to_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }
constexpr char to_upper(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c; }

// Lower-cases the ASCII letters of eight bytes at once; other bytes stay.
constexpr std::uint64_t to_lower8(std::uint64_t x) noexcept {
  constexpr std::uint64_t ones = 0x0101010101010101;
  std::uint64_t low7 = x & (0x7f * ones);
  std::uint64_t at_least_a = low7 + (0x80 - 'A') * ones;  // high bit set where >= 'A'
  std::uint64_t above_z = low7 + (0x7f - 'Z') * ones;     // high bit set where > 'Z'
  std::uint64_t upper = at_least_a & ~above_z & ~x & (0x80 * ones);
  return x | (upper >> 2);
}

// Appends to a caller buffer, silently cutting at its capacity.
class bounded_writer {
 public:
  bounded_writer(char* out, std::size_t capacity) noexcept : out_(out), capacity_(capacity) {}
  std::size_t room() const noexcept { return capacity_ - length_; }
  std::size_t length() const noexcept { return length_; }
  void rewind(std::size_t length) noexcept { length_ = length; }

  void put(std::string_view s) noexcept {
    if (s.size() <= room()) {  // the usual case; the size is a constant for literals
      if (!s.empty()) std::memcpy(out_ + length_, s.data(), s.size());
      length_ += s.size();
      return;
    }
    std::size_t n = room();
    if (n != 0) std::memcpy(out_ + length_, s.data(), n);
    length_ += n;
  }
  // Writes `s` lower-cased, cut at the capacity; returns the written text.
  std::string_view put_lowered(std::string_view s) noexcept {
    std::size_t n = std::min(s.size(), room());
    char* start = out_ + length_;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      std::uint64_t x;
      std::memcpy(&x, s.data() + i, 8);
      x = to_lower8(x);
      std::memcpy(start + i, &x, 8);
    }
    for (; i < n; ++i) start[i] = to_lower(s[i]);
    length_ += n;
    return {start, n};
  }
  // Writes `s` mapped through `map`, cut at the capacity; returns the written text.
  template <class Map>
  std::string_view put_mapped(std::string_view s, Map map) noexcept {
    std::size_t n = std::min(s.size(), room());
    char* start = out_ + length_;
    for (std::size_t i = 0; i < n; ++i) start[i] = map(s[i]);
    length_ += n;
    return {start, n};
  }

 private:
  char* out_;
  std::size_t capacity_;
  std::size_t length_ = 0;
};

// True for callables that can be empty (std::function, function pointers).
template <class F>
bool is_empty_callable(const F& f) {
  if constexpr (std::is_pointer_v<F> || requires { f == nullptr; })
    return f == nullptr;
  else
    return false;
}

bool is_content_length(std::string_view lower_name) noexcept;

// The one-letter compact form of a full header name (any case), or 0.
char compact_form(std::string_view full_name) noexcept;
// The full lower-case name of a compact form (any case), or empty.
std::string_view full_header_name(char compact) noexcept;

}  // namespace detail

// Writes `p` into `out` (at most `capacity` bytes) and returns the number of
// bytes written.
// - filter(lower-case full name, value&) -> bool: may point `value` at another
//   string (which must live until print returns); false drops the header.
// - transform(body, scratch, scratch capacity) -> new length: writes the new
//   body into the scratch (at most body_transform_capacity bytes).
// - request_uri: replaces the second token of the first line when non-empty.
// Throws parse_error when the packet is malformed.
template <class Filter = keep_all_headers, class Transform = identity_body>
std::size_t print(const packet& p, char* out, std::size_t capacity, Filter filter = {}, Transform transform = {},
                  std::string_view request_uri = {}) {
  std::string_view body = p.body_view();
  char scratch[body_transform_capacity];
  if constexpr (!std::is_same_v<Transform, identity_body>) {
    if (!detail::is_empty_callable(transform)) {
      std::size_t n = transform(body, scratch, sizeof scratch);
      body = std::string_view(scratch, std::min<std::size_t>(n, sizeof scratch));
    }
  }
  bool body_length_changed = body.size() != p.body_view().size();

  detail::bounded_writer w(out, capacity);
  w.put_mapped(p.method(), detail::to_upper);
  w.put(" ");
  w.put(request_uri.empty() ? std::string_view(p.uri()) : request_uri);
  w.put(" ");
  w.put(p.version());
  w.put("\r\n");

  std::string spilled;  // the lower-case name when it does not fit in the output
  for (const header_field& h : p.headers()) {
    std::size_t start = w.length();
    bool name_written = w.room() >= h.first.size();
    std::string_view name;
    if (name_written) {
      name = w.put_lowered(h.first);
    } else {
      spilled.resize(h.first.size());
      std::transform(h.first.begin(), h.first.end(), spilled.begin(), detail::to_lower);
      name = spilled;
    }
    // A compact form is written as it came; the filter sees its full name.
    std::string_view full_name = name;
    if (name.size() == 1) {
      if (std::string_view full = detail::full_header_name(name[0]); !full.empty()) full_name = full;
    }
    std::string_view value = h.second;
    char digits[24];
    if (body_length_changed && detail::is_content_length(full_name)) {
      auto r = std::to_chars(digits, digits + sizeof digits, body.size());
      value = std::string_view(digits, static_cast<std::size_t>(r.ptr - digits));
    } else if (!detail::is_empty_callable(filter) && !filter(full_name, value)) {
      w.rewind(start);
      continue;
    }
    if (!name_written) w.put(name);
    w.put(": ");
    w.put(value);
    w.put("\r\n");
  }
  w.put("\r\n");
  w.put(body);
  return w.length();
}

}  // namespace libcommunicator::sip
