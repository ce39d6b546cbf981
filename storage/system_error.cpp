/*
 * Gives the storage layer's numeric codes one error category, so they travel as std::error_code or
 * std::system_error with readable messages. errno values are first mapped through
 * tsy::windows_error_from_errno.
 */
#include "storage/system_error.h"

#include "platform/data_protection.h"

namespace libcommunicator {
namespace {

class storage_error_category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "tessary.storage"; }
  std::string message(int code) const override {
    switch (static_cast<storage_errc>(code)) {
      case storage_errc::file_not_found: return "no such file";
      case storage_errc::path_not_found: return "no such folder";
      case storage_errc::too_many_open_files: return "too many open files";
      case storage_errc::access_denied: return "access denied";
      case storage_errc::invalid_data: return "the data is damaged or sealed for someone else";
      case storage_errc::sharing_violation: return "the file is locked by another process";
      case storage_errc::file_exists: return "the file exists already";
      case storage_errc::disk_full: return "the disk is full";
      case storage_errc::device_error: return "input/output error";
      case storage_errc::internal: return "unexpected storage error";
    }
    // A number outside the enum falls through the switch: 0 reads as success, and any other value
    // reads as "storage error N", so 7 gives "storage error 7".
    return code == 0 ? "success" : "storage error " + std::to_string(code);
  }
};

}  // namespace

const std::error_category& storage_category() {
  // This object is built once, on the first call. error_code equality compares category addresses,
  // so every code must point at this single instance.
  static const storage_error_category category;
  return category;
}

std::error_code make_error_code(storage_errc error) { return {static_cast<int>(error), storage_category()}; }

std::system_error storage_error(int code, const std::string& what) {
  return std::system_error(code, storage_category(), what);
}

std::system_error storage_error_from_errno(int error, const std::string& what) {
  return storage_error(tsy::windows_error_from_errno(error), what);
}

}  // namespace libcommunicator
