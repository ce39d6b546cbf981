#include "tools/tessary/contact_book.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace tessary_tool {

namespace {

constexpr size_t key_digits = 64;
constexpr size_t short_key_digits = 8;
constexpr size_t shortest_prefix = 4;
constexpr size_t longest_name = 32;

bool acceptable_name(const std::string& name) {
  if (name.empty() || name.size() > longest_name || name.front() == '/') return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) { return c > ' ' && c != 0x7f; });
}

}  // namespace

bool is_key_text(const std::string& text) {
  return text.size() == key_digits &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

contact_book::contact_book(std::filesystem::path file) : file_(std::move(file)) {
  std::ifstream in(file_);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    contact c;
    fields >> c.key >> c.name;
    if (!is_key_text(c.key) || by_key(c.key)) continue;
    if (!acceptable_name(c.name)) c.name = c.key.substr(0, short_key_digits);
    contacts_.push_back(std::move(c));
  }
}

const contact* contact_book::by_key(const std::string& key) const {
  for (const auto& c : contacts_)
    if (c.key == key) return &c;
  return nullptr;
}

const contact* contact_book::find(const std::string& name_or_key) const {
  for (const auto& c : contacts_)
    if (c.name == name_or_key) return &c;
  if (name_or_key.size() < shortest_prefix) return nullptr;
  const contact* match = nullptr;
  for (const auto& c : contacts_) {
    if (c.key.compare(0, name_or_key.size(), name_or_key) != 0) continue;
    if (match) return nullptr;  // ambiguous
    match = &c;
  }
  return match;
}

std::string contact_book::display(const std::string& key) const {
  if (const contact* c = by_key(key)) return c->name;
  return key.substr(0, short_key_digits);
}

bool contact_book::add(const std::string& key, std::string name, std::string& reason) {
  if (!is_key_text(key)) {
    reason = "a key is 64 lowercase hex digits";
    return false;
  }
  if (name.empty()) name = key.substr(0, short_key_digits);
  if (!acceptable_name(name)) {
    reason = "a name is one word of at most 32 characters";
    return false;
  }
  for (const auto& c : contacts_)
    if (c.name == name && c.key != key) {
      reason = "the name " + name + " is taken";
      return false;
    }
  auto existing = std::find_if(contacts_.begin(), contacts_.end(), [&](const contact& c) { return c.key == key; });
  if (existing != contacts_.end())
    existing->name = name;
  else
    contacts_.push_back({key, name});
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
  std::filesystem::rename(temporary, file_, ignored);
}

}  // namespace tessary_tool
