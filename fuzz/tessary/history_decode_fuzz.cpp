// Arbitrary bytes as an unsealed chat history: decoding never crashes or reads past the
// input, and whatever decodes encodes back to the same bytes.
#include <cstdlib>

#include "tools/tessary/chat_history.h"

using namespace tessary_tool;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto decoded = decode_history({data, size});
  if (!decoded) return 0;
  const auto again = encode_history(*decoded);
  if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
  return 0;
}
