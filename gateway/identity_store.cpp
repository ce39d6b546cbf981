/*
 * Keeps the settings file's identities and installation id in memory for the loop thread. The
 * constructor reads the file once. get_or_create_keys reads it again and may create a key pair.
 * find_keys and installation_id only return the cached copies, and replace swaps in a map that
 * load_identities read on another thread.
 */
#include "gateway/identity_store.h"

#include "platform/sources.h"
#include "storage/settings_file.h"

namespace libcommunicator {
namespace {

// Copies each identity record's public and secret key into a map keyed by local user name.
identity_keys identities_of(const settings_file& settings) {
  identity_keys out;
  for (const auto& [name, record] : settings.all_identities())
    out[name] = key_pair{record.public_key, record.secret_key};
  return out;
}

class settings_identity_store final : public identity_store {
 public:
  explicit settings_identity_store(std::filesystem::path folder) : folder_(std::move(folder)) {
    settings_file settings(folder_, system_seconds());
    identities_ = identities_of(settings);
    installation_id_ = settings.get_str(settings_file::str_installation_id);
  }

  std::optional<key_pair> get_or_create_keys(const std::string& name) override {
    settings_file settings(folder_, system_seconds());
    auto keys = settings.get_or_create_keys(name, false);
    // Re-reads every identity after the call, so a key pair created here or by another process is
    // seen by later find_keys calls.
    identities_ = identities_of(settings);
    // A new settings file keeps its installation id from its first save on.
    installation_id_ = settings.get_str(settings_file::str_installation_id);
    return keys;
  }
  std::optional<key_pair> find_keys(const std::string& name) override {
    const auto at = identities_.find(name);
    if (at == identities_.end()) return std::nullopt;
    return at->second;
  }
  std::string installation_id() override { return installation_id_; }
  void replace(identity_keys identities) override { identities_ = std::move(identities); }

 private:
  std::filesystem::path folder_;
  identity_keys identities_;
  std::string installation_id_;
};

}  // namespace

std::unique_ptr<identity_store> make_settings_identity_store(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  return std::make_unique<settings_identity_store>(folder);
}

identity_keys load_identities(const std::filesystem::path& folder) {
  settings_file settings(folder, system_seconds());
  return identities_of(settings);
}

}  // namespace libcommunicator
