// The statistics buffers handed to the UI: each a 256-byte block under an id issued
// from a counter starting at 0. The UI (in process) writes its counter increments into
// the block, as signed 64-bit values in counter order, and submits the id; submitting
// takes the block back once. Touched only on the UI's thread.
//
// The block's address travels through the interface as a 32-bit LONG, and the UI writes
// at that address, so each block is a page of its own mapped below 2 GiB, where a LONG
// holds the whole address, on any 64-bit machine: free low pages are looked for with
// MAP_FIXED_NOREPLACE, which never replaces a mapping. issue() fails rather than hand
// out an address that would be cut.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "telemetry/counters.h"

namespace libcommunicator {

struct stats_block {
  int64_t values[stats_buffer_values];  // allocated, not cleared
};

// Frees a block placed by stats_buffers.
struct stats_block_release {
  void operator()(stats_block* block) const;
};
using stats_block_ptr = std::unique_ptr<stats_block, stats_block_release>;

class stats_buffers {
 public:
  struct issued {
    uint32_t id;
    stats_block* block;
  };

  // Empty when no block could be placed where a LONG holds its address.
  std::optional<issued> issue();
  // The block of an id issued and not yet taken, which the map forgets; else empty.
  stats_block_ptr take(uint32_t id);
  size_t outstanding() const { return blocks_.size(); }

 private:
  uint32_t next_id_ = 0;
  std::map<uint32_t, stats_block_ptr> blocks_;
};

// The first `elements` values of a submitted block, bounded to the UI's counters (a
// block holds 32 values; only the first ui_counter_count have a meaning).
std::vector<int64_t> batch_from_block(const stats_block& block, uint64_t elements);

}  // namespace libcommunicator
