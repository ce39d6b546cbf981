#include "communicator/identity_store.h"

#include "storage/settings_file.h"

#include <chrono>

namespace libcommunicator {
namespace {

// Each call opens the sealed settings file of the folder for as long as it needs it, so
// that identities created elsewhere (the service object, other processes) are seen at once.
class settings_identity_store final : public identity_store {
 public:
  explicit settings_identity_store(std::filesystem::path folder) : folder_(std::move(folder)) {}

  std::optional<key_pair> get_or_create_keys(const std::string& name) override {
    settings_file settings(folder_, now());
    return settings.get_or_create_keys(name, false);
  }
  std::optional<key_pair> find_keys(const std::string& name) override {
    settings_file settings(folder_, now());
    return settings.find_keys(name);
  }
  std::string installation_id() override {
    if (installation_id_.empty()) {
      settings_file settings(folder_, now());
      installation_id_ = settings.get_str(settings_file::str_installation_id);
    }
    return installation_id_;
  }

 private:
  static int64_t now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  std::filesystem::path folder_;
  std::string installation_id_;
};

}  // namespace

std::unique_ptr<identity_store> make_settings_identity_store(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  return std::make_unique<settings_identity_store>(folder);
}

}  // namespace libcommunicator
