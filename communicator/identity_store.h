// The identities the communicator needs from the settings store: the key pair of a local
// user name (created on first sign-in, or only looked up) and the installation id.
#pragma once

#include "storage/keys.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace libcommunicator {

class identity_store {
 public:
  virtual ~identity_store() = default;
  virtual std::optional<key_pair> get_or_create_keys(const std::string& name) = 0;
  virtual std::optional<key_pair> find_keys(const std::string& name) = 0;
  virtual std::string installation_id() = 0;
};

// The settings file in the given application-data folder.
std::unique_ptr<identity_store> make_settings_identity_store(const std::filesystem::path& folder);

}  // namespace libcommunicator
