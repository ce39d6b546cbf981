/*
 * Takes an exclusive, non-blocking flock on tessary.lock in the folder and, once it has the lock,
 * writes this process id into the file. A process that finds the lock busy reads that id to name
 * the holder. Every failure leaves held_ false with reason_ set. The descriptor stays open until
 * destruction.
 */
#include "tools/tessary/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tessary_tool {

folder_lock::folder_lock(const std::filesystem::path& folder) {
  const auto path = folder / "tessary.lock";
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    reason_ = "cannot open " + path.string() + ": " + std::strerror(errno);
    return;
  }
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      reason_ = "cannot lock " + path.string() + ": " + std::strerror(errno);
      return;
    }
    // Reads at most 31 bytes and trims trailing newlines and spaces; an empty read is shown as
    // "(unknown)".
    char text[32] = {};
    const ssize_t n = ::pread(fd_, text, sizeof text - 1, 0);
    std::string pid = n > 0 ? std::string(text, static_cast<size_t>(n)) : std::string();
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
    reason_ = "the data folder " + folder.string() + " is in use by process " + (pid.empty() ? "(unknown)" : pid) +
              "; one program per data folder";
    return;
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Truncating first keeps a shorter id from leaving stale trailing digits of an older, longer
  // one.
  if (::ftruncate(fd_, 0) == 0 && ::pwrite(fd_, pid.data(), pid.size(), 0) == static_cast<ssize_t>(pid.size()))
    held_ = true;
  else
    reason_ = "cannot write " + path.string() + ": " + std::strerror(errno);
}

folder_lock::~folder_lock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

}  // namespace tessary_tool
