// The directory client: the five exchanges with the registration server, each one
// blocking call with its result code, for the service object's HTTPS worker
// (invitations may be sent from any thread; use one registration_client per thread).
// Every request keeps to the settings' limits; a raised abort flag makes the calls
// in progress and later ones fail as for an unreachable server.
//
//   lookup           find a user's key by identity, asking with growing digest prefixes
//   sign_up          ask the server to send a verification code to an identity
//   verify           prove the code, receive a certificate and store it with the user
//   send_invitation  post a sealed invitation for a key (and identity)
//   poll_invitations fetch invitations for the user's certified identities, each once
//
// Identities are "phone:..." or "email:..." and are validated and normalised before
// they are sent (directory/validation.h). Keys and certificates live in the settings
// file of the data folder; the invites store next to it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bencode/bencode.h"
#include "directory/curl_download.h"
#include "directory/invitation.h"

namespace libcommunicator {

enum class signup_result : int { accepted = 0, refused = 1 };

enum class verify_result : int {
  verified = 0,          // certificate stored with the user's identity
  no_key_pair = 2,       // no key pair could be obtained for the user
  invalid_identity = 6,  // identity invalid, or the request too long
  refused = 8,           // server refused, malformed answer, or the certificate failed its checks
};

enum class invite_result : int {
  sent = 0,
  no_identity = 2,  // the user has no identity, or no certificate for the inviter id
  failed = 4,       // an exception occurred (also: an invitee key that is not key text)
  refused = 5,      // the server refused, or the invitation did not fit in a request
  bad_invitee = 6,  // the invitee identity could not be hashed
};

struct directory_settings {
  std::filesystem::path data_folder;                   // settings.dat, invites.dat, orvanta.crt
  std::string base_url;                                // ends with "/"
  std::string ca_pem;                                  // authorities trusted for the server; empty: the system's
  http_limits limits = http_limits_from_deployment();  // of every request; its abort flag ends them
};

// The deployment's registration server (registration_url, the PEM text of
// registration_ca_file, the HTTP limits) with the given data folder.
directory_settings directory_settings_from_deployment(const std::filesystem::path& data_folder);

// "orvanta.crt" in the data folder.
std::filesystem::path ca_file_path(const std::filesystem::path& data_folder);

class registration_client {
 public:
  explicit registration_client(directory_settings settings);

  // The found user's key text as the server gave it; nothing when not found.
  std::optional<std::string> lookup(const std::string& identity);
  signup_result sign_up(const std::string& identity);
  // Creates `user` with a new key pair when missing; the certificate is stored under
  // `identity` exactly as given.
  verify_result verify(const std::string& identity, const std::string& code, const std::string& user);
  // `invitee_key`: 64 lower-case hex digits. An empty `inviter_id` attaches no
  // certificate; an empty `invitee_id` addresses the invitation by key.
  invite_result send_invitation(const std::string& user, const std::string& inviter_id, const std::string& invitee_key,
                                const std::string& invitee_id, const std::string& text);
  // Invitations not delivered by the previous poll; empty when `user` has no identity.
  std::vector<received_invitation> poll_invitations(const std::string& user);

  // Requests made by this object (tests and tools).
  size_t requests() const { return requests_; }

 private:
  void write_ca_file();
  int get(const std::string& path_and_query, BencEntity& answer);
  int post(const std::string& path, const uint8_t* body, int32_t length, BencEntity& answer);

  directory_settings settings_;
  curl_download http_;
  size_t requests_ = 0;
};

}  // namespace libcommunicator
