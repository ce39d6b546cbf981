// dht.dat: { "age": save time (wall seconds), "id": 20 bytes, "nodes": 26-byte entries }.
// Only live IPv4 nodes without failures are saved; a state older than 7200 seconds, or
// a "nodes" string that is not a non-zero multiple of 26 bytes, is not loaded.
#include <cstring>

#include "dht/benc_writer.h"
#include "dht/dht_impl.h"

namespace libcommunicator {

namespace {
constexpr size_t kEntrySize = 26;
constexpr uint32_t kMaxStateAge = 7200;
}  // namespace

std::vector<uint8_t> DhtImpl::EncodeState() const {
  std::string nodes;
  for (const auto& b : table_.Buckets())
    for (const auto& p : b.live) {
      if (p.fail_count != 0 || !p.addr.IsV4()) continue;
      uint8_t entry[kEntrySize];
      std::memcpy(entry, p.id.data(), 20);
      p.addr.WriteCompact(entry + 20);
      nodes.append(reinterpret_cast<const char*>(entry), kEntrySize);
    }
  BencWriter w;
  w.Dict().Key("age").Int(int32_t(uint32_t(NowSeconds()))).Key("id").Str(id_).Key("nodes").Str(nodes).End();
  const std::string& bytes = w.Bytes();
  return {bytes.begin(), bytes.end()};
}

void DhtImpl::LoadState(const BencEntity& state) {
  if (!state.IsDict()) return;
  const uint32_t age = uint32_t(state.FindInt("age", 0));
  if (uint32_t(uint32_t(NowSeconds()) - age) >= kMaxStateAge) return;
  if (const uint8_t* id = state.FindBytesExact("id", 20)) {
    std::memcpy(id_.data(), id, 20);
    table_.SetOwnId(id_);
  }
  size_t length = 0;
  const uint8_t* nodes = state.FindBytes("nodes", &length);
  if (!nodes || length == 0 || length % kEntrySize != 0) return;
  const int64_t now = NowSeconds();
  for (size_t off = 0; off < length; off += kEntrySize) {
    node_id_t id;
    std::memcpy(id.data(), nodes + off, 20);
    if (auto addr = SockAddr::FromCompact(nodes + off + 20, 6))
      table_.UpdateNode(id, *addr, false, DhtPeer::kRttUnknown, now);
  }
}

}  // namespace libcommunicator
