/*
 * Calls uname and parses the kernel release's leading numbers; fewer than two numbers gives empty.
 */
#include "platform/os_version.h"

#include <sys/utsname.h>

#include <cstdio>

namespace tsy {

std::optional<os_version_numbers> os_version() {
  utsname names{};
  if (::uname(&names) != 0) return std::nullopt;
  os_version_numbers numbers;
  const int read = std::sscanf(names.release, "%d.%d.%d", &numbers.major, &numbers.minor, &numbers.service_pack);
  if (read < 2) return std::nullopt;
  // A release such as "5.10" parses two numbers, and the third defaults to 0.
  if (read == 2) numbers.service_pack = 0;
  return numbers;
}

}  // namespace tsy
