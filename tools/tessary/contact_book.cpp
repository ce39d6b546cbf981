/*
 * Loads contacts from a text file of "key name" lines into a vector held in memory, and rewrites
 * the whole file after each successful add or remove. Key text from the user is first normalized
 * (outer spaces and tabs trimmed, letters lowered) and then checked as exactly 64 hex digits.
 * Lookups match an exact name before they try a key prefix. The constructor skips bad or repeated
 * keys, and it replaces unacceptable names with the key's first eight digits.
 */
#include "tools/tessary/contact_book.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

namespace tessary_tool {

namespace {

constexpr size_t key_digits = 64;
constexpr size_t short_key_digits = 8;
constexpr size_t shortest_prefix = 4;
constexpr size_t longest_name = 32;

bool acceptable_name(const std::string& name) {
  // A leading '/' is refused because typed lines that begin with '/' are commands.
  if (name.empty() || name.size() > longest_name || name.front() == '/') return false;
  // Spaces, tabs, control characters and DEL are refused, so a saved "key name" line reads back as
  // exactly two fields.
  return std::all_of(name.begin(), name.end(), [](unsigned char c) { return c > ' ' && c != 0x7f; });
}

}  // namespace

bool is_key_text(const std::string& text) {
  return text.size() == key_digits &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string normalized_key(const std::string& text) {
  // For "  AB12\t" the result is "ab12". An all-blank text gives npos and so an empty key.
  const auto first = text.find_first_not_of(" \t"), last = text.find_last_not_of(" \t");
  std::string key = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return key;
}

contact_book::contact_book(std::filesystem::path file) : file_(std::move(file)) {
  std::ifstream in(file_);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    contact c;
    fields >> c.key >> c.name;
    c.key = normalized_key(c.key);
    // When a key appears on two lines, the first line wins and the later one is dropped.
    if (!is_key_text(c.key) || by_key(c.key)) continue;
    // A line that holds only a key has an empty name, so the contact is named after the key's
    // first eight digits.
    if (!acceptable_name(c.name)) c.name = c.key.substr(0, short_key_digits);
    contacts_.push_back(std::move(c));
  }
}

const contact* contact_book::by_key(const std::string& key) const {
  for (const auto& c : contacts_)
    if (c.key == key) return &c;
  return nullptr;
}

const contact* contact_book::find(const std::string& name_or_text) const {
  // Names are compared exactly and case-sensitively, so a contact's name takes precedence over any
  // key prefix that looks the same.
  for (const auto& c : contacts_)
    if (c.name == name_or_text) return &c;
  const std::string name_or_key = normalized_key(name_or_text);
  // A prefix shorter than four digits never matches, so "3fa" finds nothing unless it is an exact
  // name.
  if (name_or_key.size() < shortest_prefix) return nullptr;
  const contact* match = nullptr;
  for (const auto& c : contacts_) {
    if (c.key.compare(0, name_or_key.size(), name_or_key) != 0) continue;
    // Two keys that share the prefix make the lookup fail, rather than picking either one.
    if (match) return nullptr;  // ambiguous
    match = &c;
  }
  return match;
}

std::string contact_book::display(const std::string& key) const {
  if (const contact* c = by_key(key)) return c->name;
  return key.substr(0, short_key_digits);
}

bool contact_book::add(const std::string& key_text, std::string name, std::string& reason) {
  const std::string key = normalized_key(key_text);
  if (!is_key_text(key)) {
    reason = "a key is 64 hex digits (" + std::to_string(key.size()) + " given)";
    return false;
  }
  const bool named = !name.empty();
  if (!named) name = key.substr(0, short_key_digits);
  if (!acceptable_name(name)) {
    reason = "a name is one word of at most 32 characters";
    return false;
  }
  // The name check comes before the key check, so a name held by a different key is refused even
  // for a key that is already stored.
  for (const auto& c : contacts_)
    if (c.name == name && c.key != key) {
      reason = "the name " + name + " is taken";
      return false;
    }
  auto existing = std::find_if(contacts_.begin(), contacts_.end(), [&](const contact& c) { return c.key == key; });
  if (existing != contacts_.end()) {
    // Adding a stored key again, with no name or with the same name, succeeds without rewriting
    // the file.
    if (!named || existing->name == name) return true;
    reason = "this key is your contact " + existing->name + " already";
    return false;
  }
  contacts_.push_back({key, name});
  save();
  return true;
}

bool contact_book::remove(const std::string& key) {
  const auto found = std::find_if(contacts_.begin(), contacts_.end(), [&](const contact& c) { return c.key == key; });
  if (found == contacts_.end()) return false;
  contacts_.erase(found);
  save();
  return true;
}

void contact_book::save() const {
  const auto temporary = file_.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    for (const auto& c : contacts_) out << c.key << ' ' << c.name << '\n';
  }
  std::error_code ignored;
  // A failed rename leaves the previous file in place.
  std::filesystem::rename(temporary, file_, ignored);
}

}  // namespace tessary_tool
