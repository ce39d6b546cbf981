// Windows error codes as std::system_error: the storage layer reports the codes that
// its callers log as "(%d) %s".
#pragma once

#include <string>
#include <system_error>

namespace libcommunicator {

constexpr int error_file_not_found = 2;
constexpr int error_access_denied = 5;
constexpr int error_invalid_data = 13;
constexpr int error_sharing_violation = 32;

const std::error_category& windows_category();

// A system error carrying a Windows error code.
std::system_error windows_error(int code, const std::string& what = {});
// A system error carrying the Windows code closest to a C runtime errno value.
std::system_error windows_error_from_errno(int error, const std::string& what = {});

}  // namespace libcommunicator
