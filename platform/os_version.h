// The operating system's version numbers, as the extended version query gives them
// (major, minor, service-pack major). On Linux they are the kernel release's first
// three numbers ("6.1.0-18-amd64" gives 6, 1, 0).
#pragma once

#include <optional>

namespace tsy {

struct os_version_numbers {
  int major = 0;
  int minor = 0;
  int service_pack = 0;
};

// Empty when the query fails.
std::optional<os_version_numbers> os_version();

}  // namespace tsy
