// The identities the communicator needs from the settings store: the key pair of a local
// user name (created on first sign-in, or only looked up) and the installation id.
// Used on the loop thread only. Lookups read memory: the loop opens the settings file
// (lock, unseal) only when the user agent registers, never per message.
#pragma once

#include "storage/keys.h"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace libcommunicator {

// Every identity of a settings file, by local user name.
using identity_keys = std::map<std::string, key_pair>;

class identity_store {
 public:
  virtual ~identity_store() = default;
  // Creates the identity when it does not exist and re-reads every identity, so that
  // changes made by other processes are seen at each sign-in.
  virtual std::optional<key_pair> get_or_create_keys(const std::string& name) = 0;
  // From memory; never creates.
  virtual std::optional<key_pair> find_keys(const std::string& name) = 0;
  virtual std::string installation_id() = 0;
  // Replaces the identities in memory with a fresh read (see load_identities).
  virtual void replace(identity_keys identities) = 0;
};

// The settings file in the given application-data folder. Reads it once at creation.
std::unique_ptr<identity_store> make_settings_identity_store(const std::filesystem::path& folder);

// Reads every identity of the folder's settings file (takes its lock): for a thread other
// than the loop, which then hands the result to replace().
identity_keys load_identities(const std::filesystem::path& folder);

}  // namespace libcommunicator
