#include "telemetry/stats_buffers.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace libcommunicator {
namespace {

// A LONG holds an address below 2 GiB. The search for a free page starts at 1 GiB, which
// leaves the program break of a program loaded low room to grow, and goes round the
// rest of the range once.
constexpr uintptr_t long_limit = uintptr_t{1} << 31;
constexpr uintptr_t search_start = uintptr_t{1} << 30;
constexpr uintptr_t lowest_address = uintptr_t{1} << 16;  // the kernel's usual mmap_min_addr

// Where the next search begins: just above the last block placed (a hint only).
std::atomic<uintptr_t> next_hint{search_start};

uintptr_t page_size() {
  static const auto size = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

// One page at exactly `address`, or nothing. MAP_FIXED_NOREPLACE never takes a page
// that is in use; a kernel that does not know the flag treats the address as a hint,
// and a page placed elsewhere is given back.
stats_block* map_at(uintptr_t address) {
  int flags = MAP_PRIVATE | MAP_ANONYMOUS;
#ifdef MAP_FIXED_NOREPLACE
  flags |= MAP_FIXED_NOREPLACE;
#endif
  void* wanted = reinterpret_cast<void*>(address);
  void* memory = ::mmap(wanted, page_size(), PROT_READ | PROT_WRITE, flags, -1, 0);
  if (memory == MAP_FAILED) return nullptr;
  if (memory != wanted) {
    ::munmap(memory, page_size());
    return nullptr;
  }
  return static_cast<stats_block*>(memory);
}

stats_block* place_block() {
  static_assert(sizeof(stats_block) <= 4096, "a block fits the smallest page");
  const uintptr_t page = page_size();
  const uintptr_t top = long_limit - page;
  uintptr_t start = next_hint.load(std::memory_order_relaxed) & ~(page - 1);
  if (start < lowest_address || start > top) start = search_start;
  // Up from the hint to the top, then from the bottom up to the hint.
  for (uintptr_t address = start; address <= top; address += page) {
    if (stats_block* block = map_at(address)) {
      next_hint.store(address + page, std::memory_order_relaxed);
      return block;
    }
  }
  for (uintptr_t address = lowest_address; address < start; address += page) {
    if (stats_block* block = map_at(address)) {
      next_hint.store(address + page, std::memory_order_relaxed);
      return block;
    }
  }
  return nullptr;
}

}  // namespace

void stats_block_release::operator()(stats_block* block) const {
  if (block) ::munmap(block, page_size());
}

std::optional<stats_buffers::issued> stats_buffers::issue() {
  stats_block_ptr block(place_block());
  if (!block) return std::nullopt;
  const uint32_t id = next_id_++;
  stats_block* raw = block.get();
  blocks_[id] = std::move(block);
  return issued{id, raw};
}

stats_block_ptr stats_buffers::take(uint32_t id) {
  const auto found = blocks_.find(id);
  if (found == blocks_.end()) return nullptr;
  stats_block_ptr block = std::move(found->second);
  blocks_.erase(found);
  return block;
}

std::vector<int64_t> batch_from_block(const stats_block& block, uint64_t elements) {
  const auto count = static_cast<size_t>(std::min<uint64_t>(elements, ui_counter_count));
  return std::vector<int64_t>(block.values, block.values + count);
}

}  // namespace libcommunicator
