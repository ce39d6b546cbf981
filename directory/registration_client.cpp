/*
 * Every request writes the CA file, sends a GET or POST through http_ to base_url plus a path, and
 * decodes the bencoded answer's status. Lookups probe ever longer bit prefixes of the identity's
 * SHA-1 digest. Sign-up, verification and invitation post bencoded bodies. Polling walks
 * marker-paged results for each certified identity and records delivered blob digests in the
 * invites store. Keys, certificates and the authority key come from a settings_file opened in
 * short scopes.
 */
#include "directory/directory.h"

#include <sodium.h>

#include <cctype>
#include <ctime>
#include <fstream>
#include <locale>
#include <sstream>

#include "directory/digest.h"
#include "directory/invites_store.h"
#include "directory/server_messages.h"
#include "directory/validation.h"
#include "platform/deployment.h"
#include "platform/log.h"
#include "storage/settings_file.h"

namespace libcommunicator {
namespace {

// A lookup starts with 8 bits and may grow to all 160 bits of a SHA-1 digest. A poll always sends
// 16.
constexpr size_t first_prefix_bits = 8;
constexpr size_t digest_bit_count = 160;
constexpr size_t poll_prefix_bits = 16;
// Only the first 8 bytes of the invitee digest are sent as toKey.
constexpr size_t to_key_size = 8;
// A poll stops after this many pages of one identity even when the server keeps
// reporting more, and when a page does not move the marker.
constexpr int max_poll_pages = 1000;

std::string with_trailing_slash(std::string url) {
  if (url.empty() || url.back() != '/') url.push_back('/');
  return url;
}

// Query values carry only unreserved characters; anything else is percent-encoded.
std::string query_escape(std::string_view text) {
  // Each other byte becomes two hex nibbles: a space gives "%20", and 0xE9 gives "%E9".
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

std::string bytes_view(const public_key_t& key) { return std::string(key.begin(), key.end()); }

settings_file open_settings(const std::filesystem::path& folder) { return settings_file(folder, std::time(nullptr)); }

}  // namespace

// The registration URL gets a trailing slash. A named CA file is read whole into ca_pem. A file
// that cannot be opened leaves ca_pem empty, and the client is then built with no CA path.
directory_settings directory_settings_from_deployment(const std::filesystem::path& data_folder) {
  const auto& d = tsy::current_deployment();
  directory_settings settings{data_folder, with_trailing_slash(d.registration_url), {}};
  if (!d.registration_ca_file.empty()) {
    std::ifstream in(d.registration_ca_file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    settings.ca_pem = text.str();
  }
  return settings;
}

std::filesystem::path ca_file_path(const std::filesystem::path& data_folder) { return data_folder / "orvanta.crt"; }

// http_ gets the CA file path only when a PEM is configured, otherwise an empty path. base_url is
// normalised again because settings may come from elsewhere than the deployment.
registration_client::registration_client(directory_settings settings)
    : settings_(std::move(settings)),
      http_(settings_.ca_pem.empty() ? std::filesystem::path() : ca_file_path(settings_.data_folder),
            settings_.limits) {
  settings_.base_url = with_trailing_slash(settings_.base_url);
}

// Written before every request, not only before lookups and sign-ups: an installation
// whose first exchange is an invitation or a poll has no file yet.
void registration_client::write_ca_file() {
  if (settings_.ca_pem.empty()) return;
  // Failures are not reported: the transfer then runs with whatever file is there.
  std::ofstream out(ca_file_path(settings_.data_folder), std::ios::binary | std::ios::trunc);
  out << settings_.ca_pem;
}

// Each request bumps requests_ and refreshes the CA file first. An empty response body decodes to
// status_unusable.
int registration_client::get(const std::string& path_and_query, BencEntity& answer) {
  write_ca_file();
  std::string response;
  ++requests_;
  http_.get((settings_.base_url + path_and_query).c_str(), response, true);
  return response_status(response, answer);
}

int registration_client::post(const std::string& path, const uint8_t* body, int32_t length, BencEntity& answer) {
  write_ca_file();
  std::string response;
  ++requests_;
  http_.post((settings_.base_url + path).c_str(), body, length, response, true);
  return response_status(response, answer);
}

// The normalised identity's SHA-1 bits are sent as a growing prefix. Answers are keyed by the full
// digest in lower-case hex.
std::optional<std::string> registration_client::lookup(const std::string& identity) {
  std::string normalised = identity;
  if (!validate_identity(normalised)) return std::nullopt;
  const sha1_digest digest = sha1_of(normalised);
  const std::string bits = digest_bits(digest);
  BencEntity kept;
  // Statuses 0, 0, 1 mean three requests, with 8, 9 and 10 bits, keeping the third answer's
  // results. Success, -1 or status_unusable stop at once. Any other status runs on until 160 bits.
  for (size_t n = first_prefix_bits; n <= digest_bit_count; ++n) {
    BencEntity answer;
    const int status = get("find?user=" + bits.substr(0, n), answer);
    if (status == status_success) {
      if (BencEntity* results = answer.FindDict("results")) kept = std::move(*results);
    }
    // The server asks for a longer prefix with any other status.
    if (status == status_success || status == -1 || status == status_unusable) break;
  }
  // Only the results dictionary of a success answer is searched. The match must be a byte string.
  if (!kept.IsDict()) return std::nullopt;
  const BencEntity* found = kept.Find(lower_hex(digest.data(), digest.size()));
  if (!found || !found->IsBytes()) return std::nullopt;
  std::string key(found->GetView());
  tsy::log("found %s", key.c_str());
  return key;
}

// An invalid identity, a body that does not fit, and a non-success answer all give refused.
signup_result registration_client::sign_up(const std::string& identity) {
  std::string normalised = identity;
  if (!validate_identity(normalised)) return signup_result::refused;
  tsy::log("signup id %s", normalised.c_str());
  request_body_writer body(signup_body_capacity);
  body.add("id", normalised);
  BencEntity answer;
  if (body.finish() && post("signup", body.data(), body.size(), answer) == status_success) {
    tsy::log("Signup done!");
    return signup_result::accepted;
  }
  tsy::log("Signup fails!");
  return signup_result::refused;
}

verify_result registration_client::verify(const std::string& identity, const std::string& code,
                                          const std::string& user) {
  std::optional<key_pair> keys;
  {
    // Closing the view saves a newly created identity even when a later step fails.
    settings_file settings = open_settings(settings_.data_folder);
    keys = settings.get_or_create_keys(user, false);
  }
  if (!keys) {
    tsy::log("Unknown user for verification");
    return verify_result::no_key_pair;
  }
  // The code is upper-cased with the global locale. Its local copy is wiped once it is in the
  // body, and the writer wipes its own buffer when destroyed.
  std::string token = code;
  const std::locale current;
  for (char& c : token) c = std::toupper(c, current);
  std::string normalised = identity;
  if (!validate_identity(normalised)) return verify_result::invalid_identity;

  // Entries go in ascending key order, "id" < "pubkey" < "token", which the writer requires.
  request_body_writer body(verify_body_capacity);
  body.add("id", normalised);
  body.add("pubkey", bytes_view(keys->public_key));
  body.add("token", token);
  sodium_memzero(token.data(), token.size());
  if (!body.finish()) {
    tsy::log("user id and/or token are too long");
    return verify_result::invalid_identity;
  }
  BencEntity answer;
  const int status = post("auth", body.data(), body.size(), answer);
  if (status != status_success) {
    tsy::log("Verification fails!\r\n The reg server returned a status of %i.", status);
    return verify_result::refused;
  }
  size_t length = 0;
  const uint8_t* bytes = answer.FindBytes("certificate", &length);
  // This refuses a missing certificate and any length above certificate_max_size.
  if (!bytes || length >= certificate_max_size + 1) {
    tsy::log("The size of the certificate returned from the server is not valid");
    return verify_result::refused;
  }
  const auto cert = parse_certificate(bytes, length);
  // The length must be exactly certificate_id_offset plus the id, so bytes trailing the id are
  // refused.
  if (!cert || certificate_id_offset + cert->id.size() != length) {
    tsy::log("malformed certificate");
    return verify_result::refused;
  }
  tsy::log("Verification done!");
  // A certificate must certify our own key for the identity we asked about; storing
  // one for another key or id would report success for a useless certificate.
  const bool ours = cert->public_key == keys->public_key && cert->id == normalised;
  // A second settings view is opened only after the network exchange, to store the certificate.
  settings_file settings = open_settings(settings_.data_folder);
  if (!ours || !settings.add_certificate(user, identity, *cert)) {
    tsy::log("The ID signature verification failed for user: %s, ID: %s", user.c_str(), identity.c_str());
    return verify_result::refused;
  }
  return verify_result::verified;
}

// The settings scope closes before any crypto or network work. Bad invitee key text throws and is
// caught below as failed.
invite_result registration_client::send_invitation(const std::string& user, const std::string& inviter_id,
                                                   const std::string& invitee_key, const std::string& invitee_id,
                                                   const std::string& text) {
  try {
    std::optional<key_pair> keys;
    std::vector<uint8_t> certificate;
    {
      settings_file settings = open_settings(settings_.data_folder);
      keys = settings.find_keys(user);
      if (!keys) {
        tsy::log("cannot find chat user %s", user.c_str());
        return invite_result::no_identity;
      }
      if (!inviter_id.empty()) {
        const auto found = settings.find_certificate(user, inviter_id);
        if (found.first.empty()) {
          tsy::log("cannot find user id %s for user %s", inviter_id.c_str(), user.c_str());
          return invite_result::no_identity;
        }
        certificate = serialize_certificate(found.second);
      }
    }
    const auto invitee = key_from_text(invitee_key);
    if (!invitee) throw std::invalid_argument("invitee key is not key text");
    sha1_digest to_digest;
    try {
      // The toKey digest is SHA-1 of invitee_id when one is given, otherwise of the raw invitee
      // key bytes. Only its first 8 bytes are sent.
      to_digest = invitee_id.empty() ? sha1_of(invitee->data(), invitee->size()) : sha1_of(invitee_id);
    } catch (const std::exception& e) {
      tsy::log("error hashing identity: %s", e.what());
      return invite_result::bad_invitee;
    }
    const std::vector<uint8_t> blob = build_invitation(*keys, *invitee, certificate, text);
    request_body_writer body(invite_body_capacity);
    body.add("contact", std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()));
    body.add("toKey", std::string_view(reinterpret_cast<const char*>(to_digest.data()), to_key_size));
    BencEntity answer;
    // A body overflow or a non-success answer gives refused. Exceptions anywhere else in the try
    // give failed.
    if (body.finish() && post("invite", body.data(), body.size(), answer) == status_success) {
      tsy::log("Sending invitation done!");
      return invite_result::sent;
    }
    tsy::log("Sending invitation fails!");
    return invite_result::refused;
  } catch (const std::exception&) {
    return invite_result::failed;
  }
}

// Collects new invitations for every certified identity of `user`. A user without keys returns
// empty and leaves the store untouched.
std::vector<received_invitation> registration_client::poll_invitations(const std::string& user) {
  std::vector<received_invitation> received;
  std::optional<key_pair> keys;
  std::vector<std::string> ids;
  std::string authority_key;
  {
    settings_file settings = open_settings(settings_.data_folder);
    keys = settings.find_keys(user);
    for (const auto& [id, cert] : settings.certificates_of(user)) ids.push_back(id);
    authority_key = settings.get_str(settings_file::str_authority_key);
  }
  if (!keys) {
    tsy::log("cannot find chat user %s", user.c_str());
    return received;
  }
  // loaded holds the previous poll's digests. now.delivered collects only this poll's, so the
  // saved list is replaced rather than grown. With no certified ids the saved list is empty.
  const invites_state loaded = load_invites_store(settings_.data_folder);
  invites_state now;
  now.marker = loaded.marker;
  // now.marker carries over between identities. Each identity's first page asks from the marker
  // left by the previous identity's last page.
  for (const std::string& id : ids) {
    const std::string prefix = digest_bits(sha1_of(id)).substr(0, poll_prefix_bits);
    for (int page = 0; page < max_poll_pages; ++page) {
      BencEntity answer;
      if (const int status = get("invite?user=" + prefix + "&latest=" + query_escape(now.marker), answer);
          status != status_success) {
        tsy::log("polling invitations stopped: %s (status %d)",
                 status == status_unusable ? "no usable answer from the registration server"
                                           : "the registration server refused the poll",
                 status);
        break;
      }
      const BencEntity* count_entry = answer.Find("count");
      // count is parsed from a byte-string "count". An absent or non-string count counts as 0 and
      // ends paging after this page.
      const int64_t count = count_entry && count_entry->IsBytes()
                                ? BencParseInt(reinterpret_cast<const uint8_t*>(count_entry->GetView().data()),
                                               count_entry->GetView().size())
                                : 0;
      const BencEntity* latest = answer.Find("latest");
      const std::string previous_marker = now.marker;
      // A missing or non-string "latest" clears the marker, so the next request sends an empty
      // latest.
      now.marker = latest && latest->IsBytes() ? std::string(latest->GetView()) : std::string();
      if (const BencEntity* results = answer.FindList("results")) {
        for (size_t i = 0; i < results->Count(); ++i) {
          const BencEntity* item = results->At(i);
          if (!item || !item->IsBytes()) continue;
          const auto blob = from_hex(item->GetView());
          if (!blob) continue;
          auto invitation = open_invitation(*blob, *keys, authority_key);
          if (!invitation) continue;
          const sha1_digest digest = sha1_of(blob->data(), blob->size());
          // Delivered by the previous poll, or already by this one (two identities
          // can share a prefix): dropped.
          const bool fresh_in_this_poll = now.delivered.insert(digest).second;
          if (loaded.delivered.count(digest) || !fresh_in_this_poll) continue;
          received.push_back(std::move(*invitation));
        }
      }
      // Paging stops when count is 0 or less or the marker did not move. Otherwise max_poll_pages
      // bounds it.
      if (count <= 0 || now.marker == previous_marker) break;
    }
  }
  // The store is saved even when a poll request failed. It keeps whatever marker and digests were
  // reached.
  save_invites_store(settings_.data_folder, now);
  return received;
}

}  // namespace libcommunicator
