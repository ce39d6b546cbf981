// The pieces of the client API's identity and directory calls that are not COM
// plumbing, so that the service object's methods stay thin: the user name of an
// identity, several lookups joined into one result, and received invitations as the
// entries the UI pops.
#pragma once

#include <string>
#include <vector>

#include "directory/directory.h"

namespace libcommunicator {

// The user name that belongs to an identity string: MD5 of its bytes exactly as given,
// as 32 lower-case hex digits.
std::string username_for_identity(const std::string& identity);

// `users` split at every ",", each looked up in turn with the same client; the found
// keys (or empty fields) joined with "," in request order.
std::string find_multiple(registration_client& client, const std::string& users);

struct invitation_entry {
  std::string name;     // the inviter's certified identity, or empty
  std::string pub_key;  // 64 lower-case hex digits
  std::string cust_message;
  bool authenticated = false;
};

// Polls for `user`'s invitations and turns each into an entry.
std::vector<invitation_entry> poll_invitation_entries(registration_client& client, const std::string& user);

}  // namespace libcommunicator
