// The chat history with each contact, one sealed file per contact in the data folder's
// "history" folder ("<contact key>.dat", see sealed_file.h).
//
// Contract: the history is owned by the thread that calls it (the prompt's thread).
// Files are unsealed only by load(), at start or when a contact is first needed, never per
// message; add() changes memory and returns the encoded history for a writer thread to
// seal and store (save()). Past `limit` bytes of text the oldest entries are dropped.
//
// Encoded layout, entries one after another, integers little-endian:
//   offset 0  8 bytes  time, seconds since 1970
//   offset 8  1 byte   direction: 0 received, 1 sent
//   offset 9  4 bytes  text length n (at most max_text)
//   offset 13 n bytes  text
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tessary_tool {

struct history_entry {
  int64_t time = 0;
  bool sent = false;
  std::string text;
  bool operator==(const history_entry&) const = default;
};

constexpr size_t history_header_size = 13;
constexpr size_t history_max_text = 64 * 1024;

std::vector<uint8_t> encode_history(const std::deque<history_entry>& entries);
// nullopt when the bytes are not a history.
std::optional<std::deque<history_entry>> decode_history(std::span<const uint8_t> bytes);
// Drops the oldest entries until the texts take at most `limit` bytes.
void bound_history(std::deque<history_entry>& entries, size_t limit);

class chat_history {
 public:
  chat_history(std::filesystem::path folder, size_t limit);

  // Reads a contact's file once; a file that does not open is set aside and `note` says
  // so in one line (empty otherwise).
  void load(const std::string& key, std::string& note);
  const std::deque<history_entry>& of(const std::string& key);
  // Appends (loading first when needed) and returns the encoded history to save.
  std::vector<uint8_t> add(const std::string& key, history_entry entry, std::string& note);
  std::filesystem::path file_of(const std::string& key) const;

  // Seals and stores an encoded history, then wipes it; any thread. False with a reason.
  static bool save(const std::filesystem::path& file, std::vector<uint8_t>& encoded, std::string& reason);

 private:
  std::filesystem::path folder_;
  size_t limit_;
  std::map<std::string, std::deque<history_entry>> loaded_;
};

}  // namespace tessary_tool
