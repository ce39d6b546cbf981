// The two decoders see every input alike: the flat decoder of the DHT's receive path
// and the entity decoder accept the same inputs, end at the same byte, give the same
// values and the same raw-value spans; the flat readers stay inside the input.
#include <cstdlib>
#include <string>

#include "bencode/benc_tokens.h"
#include "bencode/bencode.h"

using namespace libcommunicator;

namespace {

void CheckInside(const uint8_t* p, size_t n, const uint8_t* data, size_t size) {
  if (p && (p < data || p + n > data + size)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<BencKeyPath> paths = {{"a", "v"}, {"r", "v"}};
  BencEntity tree;
  BencSpan tree_span;
  const uint8_t* tree_end = DecodeCapturingSpan(data, tree, data + size, paths, tree_span);
  BencTokens flat;
  const uint8_t* flat_end = flat.Decode(data, data + size);
  if (flat_end != tree_end) std::abort();
  if (!flat_end) return 0;

  if (EncodeToString(ToEntity(flat.Root())) != EncodeToString(tree)) std::abort();
  const BencSpan span = FirstSpan(flat, paths);
  if (span.begin != tree_span.begin || span.end != tree_span.end) std::abort();

  // The readers of the DHT's messages, on whatever the input holds.
  const BencValue root = flat.Root();
  for (const char* key : {"a", "r", "e", "t", "v", "y", "q", "ip"}) {
    const BencValue v = root.Find(key);
    size_t n = 0;
    CheckInside(v.GetBytes(&n), n, data, size);
    if (v.Raw().size() > size) std::abort();
    if (root.FindInt64(key, 7) != tree.FindInt64(key, 7)) std::abort();
    for (const char* inner : {"id", "nodes", "token", "values", "k", "sig", "seq"}) {
      CheckInside(v.FindBytes(inner, &n), n, data, size);
      if (v.FindInt(inner, 3) != (tree.FindDict(key) ? tree.FindDict(key)->FindInt(inner, 3) : 3)) std::abort();
    }
    const BencValue list = v.FindList("values");
    for (size_t i = 0; i < list.Count() && i < 64; ++i) CheckInside(list.AtBytes(i, &n), n, data, size);
  }
  return 0;
}
