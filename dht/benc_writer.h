// Writes DHT messages byte by byte in the key order the caller gives: the outgoing
// messages have fixed layouts, so they are written directly instead of through a
// dictionary. Keys and values are appended in call order; nothing is sorted.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace libcommunicator {

class BencWriter {
 public:
  BencWriter& Raw(std::string_view bytes) {
    out_.append(bytes);
    return *this;
  }
  BencWriter& Raw(const void* data, size_t length) {
    out_.append(static_cast<const char*>(data), length);
    return *this;
  }
  BencWriter& Str(const void* data, size_t length) {
    char head[24];
    int n = std::snprintf(head, sizeof head, "%zu:", length);
    out_.append(head, size_t(n));
    return Raw(data, length);
  }
  BencWriter& Str(std::string_view s) { return Str(s.data(), s.size()); }
  template <size_t N>
  BencWriter& Str(const std::array<uint8_t, N>& a) {
    return Str(a.data(), N);
  }
  BencWriter& Int(int64_t v) {
    char text[32];
    int n = std::snprintf(text, sizeof text, "i%llde", static_cast<long long>(v));
    out_.append(text, size_t(n));
    return *this;
  }
  BencWriter& Key(std::string_view key) { return Str(key); }
  BencWriter& Dict() { return Raw("d"); }
  BencWriter& List() { return Raw("l"); }
  BencWriter& End() { return Raw("e"); }

  const std::string& Bytes() const { return out_; }
  std::string Take() { return std::move(out_); }
  size_t Size() const { return out_.size(); }

 private:
  std::string out_;
};

}  // namespace libcommunicator
