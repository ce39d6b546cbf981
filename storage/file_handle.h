// file_handle: a move-only owner of one file descriptor (-1 when closed).
//
// Open flags combine: open_read_write (else read only), open_always (create when
// missing, else the file must exist), open_exclusive, open_append (append only;
// overrides read-write). "Exclusive" is an advisory whole-file lock (flock) taken
// without waiting; every exclusive open of the same file, from any thread or process,
// respects it. When the lock is held elsewhere the open is a sharing violation (32)
// and is retried up to 5 more times, 1 second apart, before it throws.
// Errors are std::system_error in the storage category (storage/system_error.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace libcommunicator {

class file_handle {
 public:
  enum : int {
    open_read_write = 1,
    open_always = 2,
    open_exclusive = 4,
    open_append = 8,
  };

  static constexpr int sharing_retries = 5;
  static constexpr std::chrono::seconds sharing_retry_delay{1};

  file_handle() = default;
  file_handle(const std::filesystem::path& path, int flags) { open(path, flags); }
  file_handle(file_handle&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  file_handle& operator=(file_handle&& other) noexcept;
  file_handle(const file_handle&) = delete;
  file_handle& operator=(const file_handle&) = delete;
  ~file_handle() { close(); }

  void open(const std::filesystem::path& path, int flags);
  uint64_t size() const;
  // Reads until n bytes or end of file; returns the count.
  size_t read(void* buffer, size_t n);
  void write(const void* buffer, size_t n);
  void seek(uint64_t offset);
  void truncate();
  // Flushes written data to the device.
  void sync();
  void close();
  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

}  // namespace libcommunicator
