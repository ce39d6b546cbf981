// printf-style formatting into a std::string, for the fixed message templates.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

namespace libcommunicator {

inline std::string strprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline std::string strprintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The first vsnprintf consumes args, so a copy is kept for the second pass that writes.
  va_list again;
  va_copy(again, args);
  const int size = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string out(size > 0 ? static_cast<size_t>(size) : 0, '\0');
  // size + 1 lets vsnprintf put its terminator at out[size]; a negative size from a format error
  // yields an empty string.
  if (size > 0) std::vsnprintf(out.data(), out.size() + 1, format, again);
  va_end(again);
  return out;
}

}  // namespace libcommunicator
