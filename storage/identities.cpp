// The identity operations of settings_file: keys, certificates, listing.
#include <sodium.h>

#include "platform/log.h"
#include "storage/settings_file.h"

namespace libcommunicator {

// crypto_scalarmult_base multiplies the secret by the Curve25519 base point. Loading, import and
// creation all rebuild the public key through here.
public_key_t public_key_of(const secret_key_t& secret) {
  public_key_t key{};
  crypto_scalarmult_base(key.data(), secret.data());
  return key;
}

// Lookup-only mode never creates: an unknown name gives nullopt.
std::optional<key_pair> settings_file::find_keys(const std::string& name) { return get_or_create_keys(name, true); }

std::optional<key_pair> settings_file::get_or_create_keys(const std::string& name, bool lookup_only) {
  auto it = identities_.find(name);
  if (it == identities_.end()) {
    // Reserved names are refused so that a created identity cannot take the key of a top-level
    // settings list.
    if (lookup_only || reserved_name(name)) return std::nullopt;
    identity_record record;
    // The secret is 32 fresh random bytes, and the public key is derived from them at once.
    randombytes_buf(record.secret_key.data(), secret_key_t::size());
    record.public_key = public_key_of(record.secret_key);
    it = identities_.emplace(name, std::move(record)).first;
    // Setting dirty lets the destructor or the next save persist the new key.
    dirty_ = true;
  }
  key_pair pair;
  pair.public_key = it->second.public_key;
  pair.secret_key = it->second.secret_key;
  return pair;
}

bool settings_file::add_certificate(const std::string& name, const std::string& id, const certificate& cert) {
  if (id.empty()) return false;
  // The stored authority key is passed only when it is exactly 32 bytes; otherwise an empty key is
  // passed. The signature is checked before the name is looked up.
  if (!verify_certificate(cert, settings_str_[str_authority_key].size() == 32
                                    ? std::vector<uint8_t>(settings_str_[str_authority_key].begin(),
                                                           settings_str_[str_authority_key].end())
                                    : std::vector<uint8_t>())) {
    tsy::log("tried to add invalid user certificate");
    return false;
  }
  auto it = identities_.find(name);
  if (it == identities_.end()) return false;
  auto& list = it->second.certificates;
  bool present = false;
  // An entry counts as a duplicate only when the id and every certificate field are equal. The
  // same id with a different certificate is appended, and find_certificate returns the first one.
  for (const auto& entry : list) present = present || (entry.first == id && entry.second == cert);
  if (!present) list.emplace_back(id, cert);
  // dirty is set even when the entry was already present.
  dirty_ = true;
  return true;
}

std::vector<id_certificate> settings_file::certificates_of(const std::string& name) const {
  auto it = identities_.find(name);
  // Returns a copy; an unknown name gives an empty list.
  return it == identities_.end() ? std::vector<id_certificate>() : it->second.certificates;
}

id_certificate settings_file::find_certificate(const std::string& name, const std::string& id) const {
  auto it = identities_.find(name);
  if (it != identities_.end())
    for (const auto& entry : it->second.certificates)
      if (entry.first == id) return entry;
  // An empty id with a default certificate signals that nothing matched.
  return {};
}

std::vector<std::pair<std::string, identity_record>> settings_file::all_identities() const {
  std::vector<std::pair<std::string, identity_record>> out;
  out.reserve(identities_.size());
  // The copies come out in map order, sorted by name.
  for (const auto& [name, record] : identities_) out.emplace_back(name, record);
  return out;
}

}  // namespace libcommunicator
