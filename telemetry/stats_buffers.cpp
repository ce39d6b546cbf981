#include "telemetry/stats_buffers.h"

#include <algorithm>

namespace libcommunicator {

stats_buffers::issued stats_buffers::issue() {
  // Uninitialised on purpose: the UI fills the block.
  std::unique_ptr<stats_block> block(new stats_block);
  const uint32_t id = next_id_++;
  stats_block* raw = block.get();
  blocks_[id] = std::move(block);
  return {id, raw};
}

std::unique_ptr<stats_block> stats_buffers::take(uint32_t id) {
  const auto found = blocks_.find(id);
  if (found == blocks_.end()) return nullptr;
  std::unique_ptr<stats_block> block = std::move(found->second);
  blocks_.erase(found);
  return block;
}

std::vector<int64_t> batch_from_block(const stats_block& block, uint64_t elements) {
  const auto count = static_cast<size_t>(std::min<uint64_t>(elements, counter_count));
  return std::vector<int64_t>(block.values, block.values + count);
}

}  // namespace libcommunicator
