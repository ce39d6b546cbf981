/*
 * Wraps one POSIX descriptor and turns every failure into a thrown storage error. try_open maps
 * the flag bits to an open mode and, for exclusive opens, takes a non-blocking flock. open calls
 * it in a loop and retries only on a sharing violation. read and write loop over partial transfers
 * and EINTR. truncate, seek and sync act on the current descriptor, and close resets it to -1 so
 * that a second close does nothing.
 */
#include "storage/file_handle.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/data_protection.h"
#include "storage/system_error.h"

namespace libcommunicator {
namespace {

// Opens and, when exclusive, locks; returns the descriptor or a storage error number.
int try_open(const std::filesystem::path& path, int flags, int& error) {
  // Read only is the default. Append wins over read-write: flags 9 (read_write | append) opens
  // O_WRONLY | O_APPEND.
  int mode = O_RDONLY;
  if (flags & file_handle::open_append)
    mode = O_WRONLY | O_APPEND;
  else if (flags & file_handle::open_read_write)
    mode = O_RDWR;
  // Without open_always a missing file makes ::open fail, and that error comes back through
  // `error`.
  if (flags & file_handle::open_always) mode |= O_CREAT;
  // O_CLOEXEC keeps the descriptor out of programs started with exec. Mode 0600 matters only when
  // the file is created.
  const int fd = ::open(path.c_str(), mode | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = tsy::windows_error_from_errno(errno);
    return -1;
  }
  if (flags & file_handle::open_exclusive) {
    int result;
    // LOCK_NB makes flock fail at once with EWOULDBLOCK instead of waiting. Only EINTR repeats
    // here; the timed retry lives in file_handle::open.
    do {
      result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
      // Contention becomes sharing_violation so that open can tell it apart from other errors. The
      // descriptor is closed so that a failed attempt keeps nothing open.
      error = errno == EWOULDBLOCK ? static_cast<int>(storage_errc::sharing_violation)
                                   : tsy::windows_error_from_errno(errno);
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

}  // namespace

file_handle& file_handle::operator=(file_handle&& other) noexcept {
  // The self-check stops a self-move from closing its own descriptor. close() releases the old
  // descriptor, and its flock, before taking the other one.
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void file_handle::open(const std::filesystem::path& path, int flags) {
  close();
  int error = 0;
  // With sharing_retries 5 there are at most 6 attempts and 5 one-second sleeps before the throw.
  // Any other error, or any failure of a non-exclusive open, throws after the first attempt.
  for (int attempt = 0;; ++attempt) {
    fd_ = try_open(path, flags, error);
    if (fd_ >= 0) return;
    if (!(flags & open_exclusive) || error != static_cast<int>(storage_errc::sharing_violation) ||
        attempt == sharing_retries)
      break;
    std::this_thread::sleep_for(sharing_retry_delay);
  }
  throw storage_error(error, "open " + path.string());
}

uint64_t file_handle::size() const {
  struct stat status {};
  // Unlike the other members, this throws in the generic category, not as a storage error.
  if (::fstat(fd_, &status) != 0) throw std::system_error(errno, std::generic_category(), "fstat");
  return static_cast<uint64_t>(status.st_size);
}

size_t file_handle::read(void* buffer, size_t n) {
  auto* out = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  // ::read may return fewer bytes than asked. The loop stops only at n bytes or end of file, so a
  // result below n means end of file was reached.
  while (done < n) {
    const ssize_t got = ::read(fd_, out + done, n - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw storage_error_from_errno(errno, "read");
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return done;
}

void file_handle::write(const void* buffer, size_t n) {
  const auto* in = static_cast<const uint8_t*>(buffer);
  size_t done = 0;
  while (done < n) {
    const ssize_t put = ::write(fd_, in + done, n - done);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) throw storage_error_from_errno(errno, "write");
    done += static_cast<size_t>(put);
  }
}

void file_handle::seek(uint64_t offset) {
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) throw storage_error_from_errno(errno, "seek");
}

// ftruncate does not move the offset. Without the seek, the next write would land at the old
// position and leave a gap of zero bytes.
void file_handle::truncate() {
  if (::ftruncate(fd_, 0) != 0) throw storage_error_from_errno(errno, "truncate");
  seek(0);
}

void file_handle::sync() {
  if (::fsync(fd_) != 0) throw storage_error_from_errno(errno, "fsync");
}

// Errors from ::close are ignored. The -1 reset makes repeated close and the destructor harmless.
void file_handle::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace libcommunicator
