// secure_bytes: a byte vector whose every buffer (after growth, on destruction) is
// overwritten with zeros before it is freed. For secret keys, export blobs and
// decrypted settings.
#pragma once

#include <sodium.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace libcommunicator {

template <typename T>
struct zeroing_allocator {
  using value_type = T;
  zeroing_allocator() noexcept = default;
  template <typename U>
  zeroing_allocator(const zeroing_allocator<U>&) noexcept {}
  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) noexcept {
    sodium_memzero(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <typename U>
  bool operator==(const zeroing_allocator<U>&) const noexcept {
    return true;
  }
};

using secure_bytes = std::vector<uint8_t, zeroing_allocator<uint8_t>>;

}  // namespace libcommunicator
