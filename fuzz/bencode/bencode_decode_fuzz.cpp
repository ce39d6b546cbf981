// Decode, encode, decode again: the second decode must succeed and give the same
// encoding; span capture must agree with the plain decoder and stay inside the input.
#include <cstdlib>
#include <string>

#include "bencode/bencode.h"

using namespace libcommunicator;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BencEntity first;
  const uint8_t* end = Decode(data, first, data + size);

  BencEntity captured;
  BencSpan span;
  const std::vector<BencKeyPath> paths = {{"a", "v"}, {"r", "v"}};
  if (DecodeCapturingSpan(data, captured, data + size, paths, span) != end) std::abort();
  if (span.begin && (span.begin < data || span.end > data + size || span.end <= span.begin)) std::abort();
  if (!end) return 0;

  const std::string encoded = EncodeToString(first);
  BencEntity second;
  const auto* bytes = reinterpret_cast<const uint8_t*>(encoded.data());
  if (Decode(bytes, second, bytes + encoded.size()) != bytes + encoded.size()) std::abort();
  if (EncodeToString(second) != encoded) std::abort();
  if (span.begin) {
    // The captured value decodes on its own when it is a container.
    BencEntity inner;
    if ((*span.begin == 'l' || *span.begin == 'd') && Decode(span.begin, inner, span.end) != span.end) std::abort();
  }
  return 0;
}
