// The chat program's contacts: name and public key per line in "contacts.txt" of the data
// folder ("<64 hex digits> <name>"). Names are one word; a contact added without a name
// is called by the first eight digits of its key. Keys are taken in either case. Lines that do not parse are skipped.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tessary_tool {

struct contact {
  std::string key;  // 64 lowercase hex digits
  std::string name;
};

class contact_book {
 public:
  explicit contact_book(std::filesystem::path file);

  const std::vector<contact>& all() const { return contacts_; }
  // By name, or by key or a unique key prefix of at least four digits.
  const contact* find(const std::string& name_or_key) const;
  const contact* by_key(const std::string& key) const;
  // The name to show for a key: the contact's name or the key's first eight digits.
  std::string display(const std::string& key) const;

  // Adds; false with a reason when the key or name is not acceptable, or the key is a
  // contact already under another name (no silent renaming).
  bool add(const std::string& key, std::string name, std::string& reason);
  // False when there is no such key.
  bool remove(const std::string& key);

 private:
  void save() const;

  std::filesystem::path file_;
  std::vector<contact> contacts_;
};

bool is_key_text(const std::string& text);
// Key text as stored: surrounding spaces dropped, upper-case digits lowered.
std::string normalized_key(const std::string& text);

}  // namespace tessary_tool
