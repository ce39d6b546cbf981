/*
 * Thin helpers over registration_client and an OpenSSL MD5 digest: an identity's user name as hex
 * of its digest, comma-separated lookups joined back in request order, and polled invitations
 * recast with hex inviter keys for the UI.
 */
#include "directory/identity_calls.h"

#include <openssl/evp.h>

#include "directory/digest.h"

namespace libcommunicator {

std::string username_for_identity(const std::string& identity) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(identity.data(), identity.size(), digest, &length, EVP_md5(), nullptr);
  return lower_hex(digest, length);
}

std::string find_multiple(registration_client& client, const std::string& users) {
  std::string joined;
  size_t start = 0;
  // Every field gets its own lookup and its own result field. An empty field fails validation
  // inside lookup, so "a,,b" still gives three fields joined by two commas.
  for (bool first = true;; first = false) {
    const size_t comma = users.find(',', start);
    const std::string identity = users.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!first) joined.push_back(',');
    joined += client.lookup(identity).value_or(std::string());
    if (comma == std::string::npos) return joined;
    start = comma + 1;
  }
}

std::vector<invitation_entry> poll_invitation_entries(registration_client& client, const std::string& user) {
  std::vector<invitation_entry> entries;
  for (auto& invitation : client.poll_invitations(user)) {
    entries.push_back({std::move(invitation.identity),
                       lower_hex(invitation.inviter_key.data(), invitation.inviter_key.size()),
                       std::move(invitation.text), invitation.authenticated});
  }
  return entries;
}

}  // namespace libcommunicator
