/*
 * Implements the directory commands by driving the service object through a service_session, which
 * pairs the object with a notification window. Most commands issue one asynchronous request, block
 * in wait_for until the matching completion message arrives, then read the results back through
 * getter calls; invite, export and import call the object and use its answer directly. Strings
 * cross the object boundary as BSTRs: text() builds owned ones for arguments and taken() adopts
 * returned ones. signup and verify share state through signups.txt, which maps each user to the
 * identity of its last accepted sign-up. run_directory_command dispatches by name, and
 * directory_usage supplies help text for the same names.
 */
#include "tools/tessary/directory_commands.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <stdexcept>

#include "facade/tessary_service.h"
#include "platform/app_data.h"
#include "tools/tessary/service_object.h"
#include "win32/com.h"
#include "win32/notification_window.h"

namespace tessary_tool {
namespace {

using namespace win32;
using namespace tsycore;

// Registration-server work can take many requests (a lookup asks up to 153 times).
constexpr std::chrono::minutes completion_limit{10};
// Resolved against the data folder from tsy::app_data_dir_base(), so --data-dir moves it along
// with the rest of the installation.
constexpr const char* signups_file = "signups.txt";

// The keys are exactly the names run_directory_command accepts; main relies on directory_usage
// returning non-null only for these to route a command here.
const std::map<std::string, const char*> usages = {
    {"signup",
     "usage: tessary [--data-dir DIR] [--deployment FILE] signup USER PHONE_OR_EMAIL\n"
     "Asks the registration server to send a verification code to PHONE_OR_EMAIL (phone:+...\n"
     "or email:...); 'tessary verify USER CODE' then certifies it for USER.\n"},
    {"verify",
     "usage: tessary [--data-dir DIR] [--deployment FILE] verify USER CODE\n"
     "Proves CODE for the identity of USER's last sign-up and stores the certificate with\n"
     "USER (created when missing). Exit status: 0 verified, 2 no key pair, 6 identity\n"
     "invalid, 8 refused.\n"},
    {"find",
     "usage: tessary [--data-dir DIR] [--deployment FILE] find USER PHONE_OR_EMAIL...\n"
     "Prints one line per identity: the identity and the key of the user it belongs to, or\n"
     "'nothing found'. Exit status 1 when any was not found.\n"},
    {"invite",
     "usage: tessary [--data-dir DIR] [--deployment FILE] invite USER KEYHEX PHONE_OR_EMAIL\n"
     "                 [--inviter ID] [--message TEXT]\n"
     "Sends USER's invitation to the user with key KEYHEX and identity PHONE_OR_EMAIL;\n"
     "--inviter attaches USER's certificate for ID. Exit status: 0 sent, 2 no such user or\n"
     "certificate, 4 failed, 5 refused, 6 identity cannot be hashed.\n"},
    {"invites",
     "usage: tessary [--data-dir DIR] [--deployment FILE] invites USER\n"
     "Fetches new invitations for USER's certified identities; one line each: the inviter's\n"
     "key, its verified identity (- when none) and the text.\n"},
    {"export",
     "usage: tessary [--data-dir DIR] export USER\n"
     "Prints USER's identity (secret key and certificates) as hex text. Keep it secret.\n"},
    {"import", "usage: tessary [--data-dir DIR] import HEX\nImports identities exported by 'tessary export'.\n"},
};

// The service object with a notification window for its completion messages.
class service_session {
 public:
  // The window is created first because the object is handed its handle for completion messages.
  // If object creation fails, the window is destroyed before throwing, since a constructor that
  // throws never runs the destructor.
  service_session() {
    window_ = tsy::create_notification_window();
    if (!window_) throw std::runtime_error("cannot create a notification window");
    std::string reason;
    service_ = tessary_tool::create_service_object(reason);
    if (!service_) {
      tsy::destroy_notification_window(window_);
      throw std::runtime_error(reason);
    }
    service_->SetNotificationHandle(window_);
  }
  // The object is released before the window it posts to is destroyed.
  ~service_session() {
    if (service_) service_->Release();
    tsy::destroy_notification_window(window_);
  }
  // Lets callers write service->Method(...) as if they held the interface pointer itself.
  ITessaryService* operator->() { return service_; }

  // The wParam of the next `message`; other messages are passed over.
  WPARAM wait_for(UINT message) {
    // The deadline is fixed once, so the limit covers the whole wait rather than each message:
    // after 4 minutes of unrelated messages, 6 minutes remain.
    const auto deadline = std::chrono::steady_clock::now() + completion_limit;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw std::runtime_error("the registration server did not answer in time");
      // An empty result or a message of another kind simply loops again; the next pass recomputes
      // what is left and throws once the deadline has passed.
      const auto m = tsy::wait_window_message(window_, left);
      if (m && m->message == message) return m->wParam;
    }
  }

 private:
  HWND window_ = 0;
  ITessaryService* service_ = nullptr;
};

// The returned bstr_ptr owns the string and frees it at scope end; callers pass .get() and keep
// the bstr_ptr alive across the call.
bstr_ptr text(const std::string& s) { return bstr_ptr(narrow_to_bstr(s)); }

// Adopts a BSTR that the object handed back, so it is freed once converted to a narrow string.
std::string taken(BSTR value) {
  bstr_ptr owned(value);
  return bstr_to_narrow(value);
}

// USER -> identity of the user's last sign-up, one "USER<TAB>IDENTITY" line each.
std::map<std::string, std::string> read_signups() {
  std::map<std::string, std::string> signups;
  std::ifstream in(tsy::app_data_dir_base() / signups_file);
  std::string line;
  while (std::getline(in, line)) {
    const auto tab = line.find('\t');
    if (tab != std::string::npos) signups[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return signups;
}

void write_signups(const std::map<std::string, std::string>& signups) {
  // Rewrites the whole file, ordered by user name because the source is a std::map.
  std::ofstream out(tsy::app_data_dir_base() / signups_file, std::ios::trunc);
  for (const auto& [user, identity] : signups) out << user << '\t' << identity << '\n';
}

// The std::invalid_argument is turned into a usage error by main, giving exit status 2 with a help
// hint.
void require(bool ok, const char* problem) {
  if (!ok) throw std::invalid_argument(problem);
}

// The server's nonzero result is returned as the exit status. The user-to-identity entry is stored
// only after the server accepts, so a refused sign-up leaves any earlier entry in place.
int signup(const std::vector<std::string>& args) {
  require(args.size() == 2, "signup takes USER and PHONE_OR_EMAIL");
  service_session service;
  bstr_ptr identity = text(args[1]);
  BSTR id = identity.get();
  // The API takes a BSTR*, so id is a local copy of the pointer while identity keeps ownership.
  service->ServerSignup(&id);
  const int result = static_cast<int>(service.wait_for(WM_NOTIFY_SIGNUP_DONE));
  if (result != 0) {
    std::fprintf(stderr, "tessary: the registration server did not accept %s (result %d)\n", args[1].c_str(), result);
    return result;
  }
  // Read-modify-write, so the entries of other users survive.
  auto signups = read_signups();
  signups[args[0]] = args[1];
  write_signups(signups);
  std::printf("a verification code is on its way to %s; then: tessary verify %s CODE\n", args[1].c_str(),
              args[0].c_str());
  return 0;
}

int verify(const std::vector<std::string>& args) {
  require(args.size() == 2, "verify takes USER and CODE");
  // The identity is looked up locally first, so an unknown user fails with status 1 without
  // creating the service object.
  const auto signups = read_signups();
  const auto found = signups.find(args[0]);
  if (found == signups.end()) {
    std::fprintf(stderr, "tessary: %s has not signed up (tessary signup %s PHONE_OR_EMAIL)\n", args[0].c_str(),
                 args[0].c_str());
    return 1;
  }
  service_session service;
  bstr_ptr identity = text(found->second), code = text(args[1]), user = text(args[0]);
  BSTR i = identity.get(), c = code.get(), u = user.get();
  service->ServerVerify(&i, &c, &u);
  const int result = static_cast<int>(service.wait_for(WM_NOTIFY_VERIFY_DONE));
  // Status codes 2, 6 and 8 match the verify usage text; any other nonzero code is reported as a
  // server or network failure.
  if (result == 0)
    std::printf("%s is verified for %s\n", found->second.c_str(), args[0].c_str());
  else
    std::fprintf(stderr, "tessary: verification failed (%d: %s)\n", result,
                 result == 2   ? "no key pair for this user"
                 : result == 6 ? "the identity is not valid"
                 : result == 8 ? "the registration server refused the code"
                               : "the registration server could not be reached or answered an error");
  return result;
}

// A single identity uses FindUser and GetFindUserInfo. Several are sent as one comma-joined list,
// and the reply is read back as a comma-separated list of keys in the same order.
int find(const std::vector<std::string>& args) {
  require(args.size() >= 2, "find takes USER and at least one PHONE_OR_EMAIL");
  const std::vector<std::string> identities(args.begin() + 1, args.end());
  service_session service;
  std::vector<std::string> keys;
  if (identities.size() == 1) {
    bstr_ptr identity = text(identities[0]);
    BSTR i = identity.get();
    service->FindUser(&i);
    service.wait_for(WM_NOTIFY_FIND_DONE);
    BSTR key = nullptr;
    service->GetFindUserInfo(&key);
    keys.push_back(taken(key));
  } else {
    std::string joined;
    // Joins without a leading comma, so {"phone:+1", "email:a@b"} becomes "phone:+1,email:a@b".
    for (const auto& i : identities) joined += (joined.empty() ? "" : ",") + i;
    bstr_ptr list = text(joined);
    service->FindMultipleUsers(list.get());
    service.wait_for(WM_NOTIFY_FIND_MULTIPLE_DONE);
    BSTR result = nullptr;
    service->GetMultipleUsersKeys(&result);
    const std::string fields = taken(result);
    // Splits on every comma and keeps empty fields: "k1,,k3" gives k1, an empty key and k3, while
    // an empty reply gives one empty key.
    size_t start = 0;
    for (;;) {
      const size_t comma = fields.find(',', start);
      keys.push_back(fields.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  int status = 0;
  for (size_t i = 0; i < identities.size(); ++i) {
    // If there are fewer keys than identities, the missing trailing ones count as empty and are
    // printed as "nothing found".
    const std::string key = i < keys.size() ? keys[i] : std::string();
    std::printf("%s %s\n", identities[i].c_str(), key.empty() ? "nothing found" : key.c_str());
    if (key.empty()) status = 1;
  }
  return status;
}

int invite(const std::vector<std::string>& args) {
  require(args.size() >= 3, "invite takes USER, KEYHEX and PHONE_OR_EMAIL");
  std::string inviter, message;
  // Options follow the three positional arguments in name-value pairs; a trailing name without a
  // value fails the require on the next line.
  for (size_t i = 3; i < args.size(); i += 2) {
    require(i + 1 < args.size(), "--inviter and --message take a value");
    if (args[i] == "--inviter")
      inviter = args[i + 1];
    else if (args[i] == "--message")
      message = args[i + 1];
    else
      throw std::invalid_argument("unknown option " + args[i]);
  }
  service_session service;
  // When --inviter or --message is absent, the empty string is passed for it.
  bstr_ptr user = text(args[0]), key = text(args[1]), invitee = text(args[2]), from = text(inviter),
           words = text(message);
  // Starts at 4, so a call that leaves it unset is reported as failure 4.
  ULONG result = 4;
  service->UserInviteWithMessage(user.get(), from.get(), key.get(), invitee.get(), words.get(), &result);
  if (result == 0)
    std::printf("invitation sent to %s\n", args[2].c_str());
  else
    std::fprintf(stderr, "tessary: the invitation was not sent (%lu: %s)\n", static_cast<unsigned long>(result),
                 result == 2   ? "no such user, or no certificate for --inviter"
                 : result == 5 ? "the registration server refused it"
                 : result == 6 ? "the identity cannot be hashed; expected phone:+NUMBER or email:ADDRESS"
                               : "the registration server could not be reached or answered an error");
  return static_cast<int>(result);
}

// Invitations are popped one by one after the completion message until PopInvite returns anything
// but S_OK.
int invites(const std::vector<std::string>& args) {
  require(args.size() == 1, "invites takes USER");
  service_session service;
  bstr_ptr user = text(args[0]);
  service->RequestInvites(user.get());
  service.wait_for(WM_NOTIFY_INVITES);
  std::vector<std::string> lines;
  for (;;) {
    BSTR name = nullptr, key = nullptr, message = nullptr;
    LONG authenticated = 0;
    if (service->PopInvite(&name, &key, &message, &authenticated) != S_OK) break;
    const std::string identity = taken(name);
    // Each line is inserted at the front, so lines print in the reverse of pop order. An empty
    // inviter identity is shown as "-".
    lines.insert(lines.begin(), taken(key) + " " + (identity.empty() ? "-" : identity) + " " + taken(message));
  }
  if (lines.empty()) std::printf("no new invitations for %s\n", args[0].c_str());
  for (const auto& l : lines) std::printf("%s\n", l.c_str());
  return 0;
}

int export_identity(const std::vector<std::string>& args) {
  require(args.size() == 1, "export takes USER");
  service_session service;
  bstr_ptr user = text(args[0]);
  BSTR content = nullptr;
  service->ExportAccount(user.get(), &content);
  const std::string hex = taken(content);
  // An empty export is taken to mean there is no such user, giving exit status 1.
  if (hex.empty()) {
    std::fprintf(stderr, "tessary: no user %s\n", args[0].c_str());
    return 1;
  }
  std::printf("%s\n", hex.c_str());
  return 0;
}

// Local user names with their keys, as the object lists them.
std::map<std::string, std::string> local_users(service_session& service) {
  SHORT count = 0;
  service->GetUserCount(&count);
  std::map<std::string, std::string> users;
  for (int i = 0; i < count; ++i) {
    BSTR name = nullptr;
    service->PopUserName(&name);
    users[taken(name)];
  }
  for (auto& [name, key] : users) {
    bstr_ptr user = text(name);
    BSTR u = user.get(), k = nullptr;
    service->GetPublicKey(&u, &k);
    key = taken(k);
  }
  return users;
}

int import_identity(const std::vector<std::string>& args) {
  require(args.size() == 1, "import takes HEX (the text 'tessary export USER' printed)");
  const std::string& hex = args[0];
  // Checked before any service object is created: the text must be non-empty, of even length and
  // made only of hex digits, so "abc" is rejected for its odd length.
  const bool hex_text =
      !hex.empty() && hex.size() % 2 == 0 && hex.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
  if (!hex_text) {
    std::fprintf(stderr, "tessary: not an identity export: expected the hex text 'tessary export USER' printed\n");
    return 1;
  }
  service_session service;
  // Success is judged by comparing the users before and after the import. A user counts as
  // imported when it is new or when its key has changed.
  const auto before = local_users(service);
  bstr_ptr content = text(hex);
  service->ImportAccount(content.get());
  const auto after = local_users(service);
  int imported = 0;
  for (const auto& [name, key] : after) {
    const auto old = before.find(name);
    if (old != before.end() && old->second == key) continue;
    std::printf("imported %s %s\n", name.c_str(), key.c_str());
    ++imported;
  }
  // No new or changed user gives exit status 1.
  if (imported == 0) {
    std::fprintf(stderr,
                 "tessary: nothing imported: the text holds no identity, or only ones this installation has "
                 "already\n");
    return 1;
  }
  return 0;
}

}  // namespace

const char* directory_usage(const std::string& command) {
  const auto found = usages.find(command);
  return found == usages.end() ? nullptr : found->second;
}

// Names must match the keys of usages; the caller checks directory_usage first, so the final throw
// is reached only when the two disagree.
int run_directory_command(const std::string& command, const std::vector<std::string>& args) {
  if (command == "signup") return signup(args);
  if (command == "verify") return verify(args);
  if (command == "find") return find(args);
  if (command == "invite") return invite(args);
  if (command == "invites") return invites(args);
  if (command == "export") return export_identity(args);
  if (command == "import") return import_identity(args);
  throw std::invalid_argument("unknown command " + command);
}

}  // namespace tessary_tool
