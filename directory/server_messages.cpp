/*
 * Writes bencoded request bodies into a fixed buffer and decodes answers. The writer's failure
 * flag sticks, so callers check finish() once rather than each add.
 */
#include "directory/server_messages.h"

#include <sodium.h>

#include <cstdio>

namespace libcommunicator {

request_body_writer::request_body_writer(size_t capacity) : buffer_(capacity) { put("d"); }

request_body_writer::~request_body_writer() { sodium_memzero(buffer_.data(), buffer_.size()); }

bool request_body_writer::put(std::string_view bytes) {
  // used_ only grows by amounts already checked to fit, so buffer_.size() - used_ cannot wrap.
  if (failed_ || bytes.size() > buffer_.size() - used_) {
    failed_ = true;
    return false;
  }
  std::copy(bytes.begin(), bytes.end(), buffer_.begin() + static_cast<ptrdiff_t>(used_));
  used_ += bytes.size();
  return true;
}

bool request_body_writer::put_string(std::string_view bytes) {
  char length[24];
  std::snprintf(length, sizeof length, "%zu:", bytes.size());
  return put(length) && put(bytes);
}

bool request_body_writer::add(std::string_view key, std::string_view value) {
  // An equal or smaller key, such as "id" after "token", marks the writer failed. The entry is
  // still written if it fits.
  if (!first_ && BencKeyLess::Compare(last_key_, key) >= 0) failed_ = true;
  first_ = false;
  last_key_ = key;
  return put_string(key) && put_string(value);
}

bool request_body_writer::finish() { return put("e") && !failed_; }

int response_status(std::string_view body, BencEntity& answer) {
  answer.Clear();
  if (body.empty()) return status_unusable;
  const auto* begin = reinterpret_cast<const uint8_t*>(body.data());
  if (!Decode(begin, answer, begin + body.size()) || !answer.IsDict()) {
    answer.Clear();
    return status_unusable;
  }
  const BencEntity* status = answer.Find("status");
  if (!status || !status->IsInt()) return status_unusable;
  // Going through uint32_t keeps the low 32 bits: a status of 4294967297 yields 1.
  return static_cast<int32_t>(static_cast<uint32_t>(status->GetInt()));
}

}  // namespace libcommunicator
