// The storage layer's errors: std::system_error in storage_category(). The numbers are
// the ones the callers log as "(%d) %s" and compare against (tessary-settings waits on
// a sharing violation, the stats file tells a full disk); they stay as they are.
#pragma once

#include <string>
#include <system_error>

namespace libcommunicator {

enum class storage_errc : int {
  file_not_found = 2,
  path_not_found = 3,
  too_many_open_files = 4,
  access_denied = 5,
  invalid_data = 13,
  sharing_violation = 32,
  file_exists = 80,
  disk_full = 112,
  device_error = 1117,
  internal = 1359,
};

const std::error_category& storage_category();
std::error_code make_error_code(storage_errc error);

// A storage error for one of the numbers above (data_protection.h returns them too).
std::system_error storage_error(int code, const std::string& what = {});
// A storage error for a C runtime errno value.
std::system_error storage_error_from_errno(int error, const std::string& what = {});

}  // namespace libcommunicator

template <>
struct std::is_error_code_enum<libcommunicator::storage_errc> : std::true_type {};
