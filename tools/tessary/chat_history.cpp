/*
 * Holds each contact's chat history in memory and converts it to and from a flat byte layout.
 * Reading goes through read_sealed and writing through write_sealed. load() fills the per-contact
 * map once, add() changes the map and returns an encoded copy, and the static save() stores such a
 * copy and wipes it, so save() can run on another thread. Plaintext buffers are zeroed with
 * sodium_memzero after use.
 */
#include "tools/tessary/chat_history.h"
#include "tools/tessary/sealed_file.h"

#include <sodium.h>

#include <system_error>

namespace tessary_tool {

namespace {

// Offsets within an entry header; their differences give the field widths: 8 bytes of time, 1 of
// direction and 4 of length.
constexpr size_t time_offset = 0;
constexpr size_t direction_offset = 8;
constexpr size_t length_offset = 9;
constexpr size_t text_offset = history_header_size;

void put_le(std::vector<uint8_t>& out, uint64_t value, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

uint64_t get_le(std::span<const uint8_t> in, size_t bytes) {
  uint64_t value = 0;
  for (size_t i = 0; i < bytes; ++i) value |= static_cast<uint64_t>(in[i]) << (8 * i);
  return value;
}

void wipe(std::vector<uint8_t>& bytes) {
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
  bytes.clear();
}

}  // namespace

std::vector<uint8_t> encode_history(const std::deque<history_entry>& entries) {
  std::vector<uint8_t> out;
  for (const auto& e : entries) {
    // Longer texts are cut to history_max_text bytes. Example: time 1, sent, "hi" encodes to 15
    // bytes: 01 followed by seven zeros, then 01, then 02 00 00 00, then 'h' 'i'.
    const size_t length = std::min(e.text.size(), history_max_text);
    put_le(out, static_cast<uint64_t>(e.time), direction_offset - time_offset);
    out.push_back(e.sent ? 1 : 0);
    put_le(out, length, text_offset - length_offset);
    out.insert(out.end(), e.text.begin(), e.text.begin() + static_cast<long>(length));
  }
  return out;
}

std::optional<std::deque<history_entry>> decode_history(std::span<const uint8_t> bytes) {
  std::deque<history_entry> entries;
  while (!bytes.empty()) {
    // These checks keep every read in bounds: the header must fit, and because the size is at
    // least 13 past this point, the length test's subtraction cannot wrap.
    if (bytes.size() < history_header_size) return std::nullopt;
    history_entry e;
    e.time = static_cast<int64_t>(get_le(bytes.subspan(time_offset), direction_offset - time_offset));
    const uint8_t direction = bytes[direction_offset];
    if (direction > 1) return std::nullopt;
    e.sent = direction == 1;
    const uint64_t length = get_le(bytes.subspan(length_offset), text_offset - length_offset);
    if (length > history_max_text || length > bytes.size() - text_offset) return std::nullopt;
    e.text.assign(reinterpret_cast<const char*>(bytes.data() + text_offset), length);
    entries.push_back(std::move(e));
    bytes = bytes.subspan(text_offset + length);
  }
  return entries;
}

// Can empty the deque when one text alone is longer than limit. Example: with limit 10 and texts
// of 4, 4 and 4 bytes, the first is dropped, leaving 8.
void bound_history(std::deque<history_entry>& entries, size_t limit) {
  size_t total = 0;
  for (const auto& e : entries) total += e.text.size();
  while (total > limit && !entries.empty()) {
    total -= entries.front().text.size();
    entries.pop_front();
  }
}

chat_history::chat_history(std::filesystem::path folder, size_t limit) : folder_(std::move(folder)), limit_(limit) {}

std::filesystem::path chat_history::file_of(const std::string& key) const { return folder_ / (key + ".dat"); }

void chat_history::load(const std::string& key, std::string& note) {
  note.clear();
  // loaded_[key] is created before the read, so a file that fails is not read again while this
  // object lives.
  if (loaded_.count(key)) return;
  auto& entries = loaded_[key];
  const auto file = file_of(key);
  std::vector<uint8_t> plain;
  std::string reason;
  const sealed_read result = read_sealed(file, plain, reason);
  if (result == sealed_read::opened) {
    if (auto decoded = decode_history(plain)) {
      entries = std::move(*decoded);
      bound_history(entries, limit_);
    } else {
      reason = "it is not a chat history";
    }
  }
  wipe(plain);
  // A missing file silently starts an empty history, and an opened file that decodes is done.
  // Otherwise the file is set aside; an empty path from set_aside leads to the "left in place"
  // wording.
  if (result == sealed_read::missing || (result == sealed_read::opened && reason.empty())) return;
  const auto aside = set_aside(file);
  note = "* the history in " + file.string() + " cannot be read (" + reason + "); " +
         (aside.empty() ? std::string("it is left in place and a new one is started")
                        : "it was moved to " + aside.filename().string() + " and a new one is started");
}

const std::deque<history_entry>& chat_history::of(const std::string& key) {
  std::string ignored;
  load(key, ignored);
  // load() has always created the entry, so operator[] only returns it.
  return loaded_[key];
}

std::vector<uint8_t> chat_history::add(const std::string& key, history_entry entry, std::string& note) {
  load(key, note);
  auto& entries = loaded_[key];
  entries.push_back(std::move(entry));
  bound_history(entries, limit_);
  // The whole kept history is encoded, not just the new entry, so the saved copy holds every kept
  // entry.
  return encode_history(entries);
}

bool chat_history::save(const std::filesystem::path& file, std::vector<uint8_t>& encoded, std::string& reason) {
  std::error_code error;
  // create_directories returns true only when it made the folder, so owner-only permissions are
  // applied only to a new folder. An error from either call ends up in the "cannot create" reason.
  if (std::filesystem::create_directories(file.parent_path(), error))
    std::filesystem::permissions(file.parent_path(), std::filesystem::perms::owner_all, error);
  if (error) {
    reason = "cannot create " + file.parent_path().string() + ": " + error.message();
    wipe(encoded);
    return false;
  }
  const bool saved = write_sealed(file, encoded, reason);
  // The plaintext is wiped whether or not writing succeeded.
  wipe(encoded);
  return saved;
}

}  // namespace tessary_tool
