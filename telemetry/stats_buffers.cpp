#include "telemetry/stats_buffers.h"

#include <sys/mman.h>

#include <algorithm>

namespace libcommunicator {
namespace {

constexpr uintptr_t long_limit = uintptr_t{1} << 31;

stats_block* place_block() {
  int flags = MAP_PRIVATE | MAP_ANONYMOUS;
#ifdef MAP_32BIT
  flags |= MAP_32BIT;
#endif
  void* memory = ::mmap(nullptr, sizeof(stats_block), PROT_READ | PROT_WRITE, flags, -1, 0);
  if (memory == MAP_FAILED) return nullptr;
  if (reinterpret_cast<uintptr_t>(memory) + sizeof(stats_block) > long_limit) {
    ::munmap(memory, sizeof(stats_block));
    return nullptr;
  }
  return static_cast<stats_block*>(memory);
}

}  // namespace

void stats_block_release::operator()(stats_block* block) const {
  if (block) ::munmap(block, sizeof(stats_block));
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
  const auto count = static_cast<size_t>(std::min<uint64_t>(elements, counter_count));
  return std::vector<int64_t>(block.values, block.values + count);
}

}  // namespace libcommunicator
