#include "storage/system_error.h"

#include "platform/data_protection.h"

namespace libcommunicator {
namespace {

class windows_error_category : public std::error_category {
 public:
  const char* name() const noexcept override { return "windows"; }
  std::string message(int code) const override {
    switch (code) {
      case 0:
        return "The operation completed successfully.";
      case 2:
        return "The system cannot find the file specified.";
      case 3:
        return "The system cannot find the path specified.";
      case 4:
        return "The system cannot open the file.";
      case 5:
        return "Access is denied.";
      case 13:
        return "The data is invalid.";
      case 32:
        return "The process cannot access the file because it is being used by another process.";
      case 80:
        return "The file exists.";
      case 112:
        return "There is not enough space on the disk.";
      case 1117:
        return "The request could not be performed because of an I/O device error.";
      default:
        return "Internal error " + std::to_string(code) + ".";
    }
  }
};

}  // namespace

const std::error_category& windows_category() {
  static const windows_error_category category;
  return category;
}

std::system_error windows_error(int code, const std::string& what) {
  return std::system_error(code, windows_category(), what);
}

std::system_error windows_error_from_errno(int error, const std::string& what) {
  return windows_error(tsy::windows_error_from_errno(error), what);
}

}  // namespace libcommunicator
