// Certificate bytes: parse, serialize, parse again gives the same certificate.
#include <cstdlib>

#include "storage/certificate.h"

using namespace libcommunicator;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto cert = parse_certificate(data, size);
  if (!cert) return 0;
  const std::vector<uint8_t> bytes = serialize_certificate(*cert);
  // Serialization must be exactly the fixed part plus the id, and no longer than the input, which
  // may carry trailing bytes.
  if (bytes.size() != certificate_min_size + cert->id.size() || bytes.size() > size) std::abort();
  // The output must equal the input's leading bytes; the size check above keeps this comparison
  // within data.
  if (!std::equal(bytes.begin(), bytes.end(), data)) std::abort();
  const auto again = parse_certificate(bytes.data(), bytes.size());
  // Parsing the serialized bytes must give a certificate equal to the first one.
  if (!again || !(*again == *cert)) std::abort();
  authority_key_t key{};
  (void)verify_certificate(*cert, key);
  return 0;
}
