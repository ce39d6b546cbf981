#include "communicator/identity_store.h"

#include <map>

namespace libcommunicator {
namespace {

// Keeps identities for the life of the process until the sealed settings file is wired in.
class memory_identity_store final : public identity_store {
 public:
  std::optional<key_pair> get_or_create_keys(const std::string& name) override {
    auto at = keys_.find(name);
    if (at == keys_.end()) at = keys_.emplace(name, generate_key_pair()).first;
    return at->second;
  }
  std::optional<key_pair> find_keys(const std::string& name) override {
    auto at = keys_.find(name);
    if (at == keys_.end()) return std::nullopt;
    return at->second;
  }
  std::string installation_id() override { return installation_id_; }

 private:
  std::map<std::string, key_pair> keys_;
  std::string installation_id_ = key_to_text(generate_key_pair().public_key).substr(0, 36);
};

}  // namespace

std::unique_ptr<identity_store> make_settings_identity_store(const std::filesystem::path&) {
  return std::make_unique<memory_identity_store>();
}

}  // namespace libcommunicator
