// DHT log lines: the one logger, every line prefixed "DHT: ".
#pragma once

#include <cstdarg>
#include <cstdio>

#include "platform/log.h"

namespace libcommunicator {

inline void DhtLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline void DhtLog(const char* format, ...) {
  char text[4990];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  tsy::log("DHT: %s", text);
}

}  // namespace libcommunicator
