/*
 * Converts identity export blobs to and from hex text, two characters per byte.
 */
#include "storage/account_text.h"

#include <cstdlib>

namespace libcommunicator {

std::string account_blob_to_text(const secure_bytes& blob) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(blob.size() * 2);
  for (uint8_t b : blob) {
    // The high nibble comes first, so byte 0x3a becomes "3a".
    text.push_back(digits[b >> 4]);
    text.push_back(digits[b & 0x0f]);
  }
  return text;
}

secure_bytes account_text_to_blob(std::string_view text) {
  secure_bytes blob;
  blob.reserve(text.size() / 2 + 1);
  for (size_t i = 0; i < text.size(); i += 2) {
    char pair[3] = {text[i], i + 1 < text.size() ? text[i + 1] : '\0', '\0'};
    // strtol reads the pair in base 16; a pair like "zz" gives 0, and a lone trailing "f" gives
    // 15.
    blob.push_back(static_cast<uint8_t>(std::strtol(pair, nullptr, 16)));
    // The local copy of the digits is zeroed after each byte.
    pair[0] = pair[1] = 0;
  }
  return blob;
}

}  // namespace libcommunicator
