// The registration server's message forms: request bodies are bencoded dictionaries
// written in one pass into a fixed-size buffer; every answer is a bencoded dictionary
// whose integer "status" says how it went (1 success).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bencode/bencode.h"

namespace libcommunicator {

// Buffer sizes of the request bodies.
constexpr size_t signup_body_capacity = 300;
constexpr size_t verify_body_capacity = 1024;
constexpr size_t invite_body_capacity = 1024;

// The status of an answer with no usable "status".
constexpr int status_unusable = -255;
constexpr int status_success = 1;

// Writes "d", then "<len>:<key><len>:<value>" per entry, then "e". Entries are given
// in ascending key order; values may hold any byte. Once an entry does not fit (or a
// key is out of order) the writer has failed and stays failed.
class request_body_writer {
 public:
  explicit request_body_writer(size_t capacity);
  ~request_body_writer();  // wipes the buffer: bodies carry keys and codes
  request_body_writer(const request_body_writer&) = delete;
  request_body_writer& operator=(const request_body_writer&) = delete;

  bool add(std::string_view key, std::string_view value);
  // Closes the dictionary; false when anything did not fit.
  bool finish();
  const uint8_t* data() const { return buffer_.data(); }
  int32_t size() const { return static_cast<int32_t>(used_); }

 private:
  bool put(std::string_view bytes);
  bool put_string(std::string_view bytes);

  std::vector<uint8_t> buffer_;
  size_t used_ = 0;
  std::string last_key_;
  bool first_ = true;
  bool failed_ = false;
};

// Decodes a whole answer into `answer` and returns its status: the low 32 bits of the
// integer "status" of a dictionary; status_unusable for anything else.
int response_status(std::string_view body, BencEntity& answer);

}  // namespace libcommunicator
