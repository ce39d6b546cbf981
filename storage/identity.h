// The identity record kept for every local user name in the settings file.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "storage/certificate.h"
#include "storage/keys.h"

namespace libcommunicator {

// (id, certificate): the id is "email:..." or "phone:...".
using id_certificate = std::pair<std::string, certificate>;

struct identity_record {
  secret_key_t secret_key;                   // X25519 secret scalar (wiped on release)
  public_key_t public_key{};                 // recomputed from the secret, never stored
  std::vector<id_certificate> certificates;  // insertion order, no duplicates
};

// X25519(secret, base point 9).
public_key_t public_key_of(const secret_key_t& secret);

}  // namespace libcommunicator
