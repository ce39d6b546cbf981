// The client API's identity and directory calls: local identities on the caller's
// thread, registration-server work handed by the communicator thread to the HTTPS
// worker (completion as window messages), invitations sent on the caller's thread.
#include "facade/service.h"

#include <sodium.h>

#include <memory>

#include "directory/directory.h"
#include "directory/identity_calls.h"
#include "platform/log.h"
#include "storage/account_text.h"
#include "storage/app_paths.h"
#include "storage/settings_file.h"

namespace tsycore {
namespace {

// Builds the registration-server settings from the deployment found in the app data directory and
// attaches the given abort, so a job on the HTTPS worker can be cut short. Calls made on the
// caller's thread pass a default-constructed abort.
libcommunicator::directory_settings directory_here(const libcommunicator::transfer_abort& abort = {}) {
  auto settings = libcommunicator::directory_settings_from_deployment(libcommunicator::app_data_dir());
  settings.limits.abort = abort;
  return settings;
}

// A heap string of a thread message, taken over.
std::string take_text(WPARAM record) {
  // The unique_ptr takes over the heap string that was posted as WPARAM and frees it on return.
  // The record must have been made by new std::string and must be taken once only.
  std::unique_ptr<std::string> owned(reinterpret_cast<std::string*>(record));
  return std::move(*owned);
}

// A null BSTR* is passed on as a null BSTR, so callers may leave out an optional argument.
std::string narrow_or_empty(BSTR* text) { return bstr_to_narrow(text ? *text : nullptr); }

// Hands the caller a new BSTR that the caller then owns. A null out pointer gives E_POINTER and a
// failed allocation gives E_OUTOFMEMORY; in both cases *out is left untouched.
HRESULT return_text(const std::string& text, BSTR* out) {
  if (!out) return E_POINTER;
  BSTR value = narrow_to_bstr(text);
  if (!value) return E_OUTOFMEMORY;
  *out = value;
  return S_OK;
}

}  // namespace

// Hands ownership of record to the communicator thread through WPARAM. If no thread id is recorded
// or the post fails, release frees the record here, so the record always has exactly one owner.
// The return value tells whether the post went through.
bool CTessaryService::post_to_communicator(UINT message, void* record, void (*release)(void*)) {
  const DWORD core = communicator_thread_.id;
  if (core && PostThreadMessageW(core, message, reinterpret_cast<WPARAM>(record), 0)) return true;
  release(record);
  return false;
}

// Returns without waiting and gives S_OK even when the post fails. The outcome arrives later as
// WM_NOTIFY_SIGNUP_DONE.
HRESULT CTessaryService::ServerSignup(BSTR* identity) {
  post_to_communicator(WM_CORE_SERVER_SIGNUP, new std::string(narrow_or_empty(identity)),
                       [](void* p) { delete static_cast<std::string*>(p); });
  return S_OK;
}

HRESULT CTessaryService::ServerVerify(BSTR* identity, BSTR* verification, BSTR* user) {
  // Packs the three arguments in the order {identity, code, user}. handle_directory_message reads
  // them by position, so changing the order here would break verification.
  post_to_communicator(
      WM_CORE_SERVER_VERIFY,
      new std::vector<std::string>{narrow_or_empty(identity), narrow_or_empty(verification), narrow_or_empty(user)},
      [](void* p) { delete static_cast<std::vector<std::string>*>(p); });
  return S_OK;
}

// The key that is found is read back with GetFindUserInfo after WM_NOTIFY_FIND_DONE arrives.
HRESULT CTessaryService::FindUser(BSTR* user) {
  post_to_communicator(WM_CORE_FIND_USER, new std::string(narrow_or_empty(user)),
                       [](void* p) { delete static_cast<std::string*>(p); });
  return S_OK;
}

HRESULT CTessaryService::FindMultipleUsers(BSTR users) {
  post_to_communicator(WM_CORE_FIND_MULTIPLE, new std::string(bstr_to_narrow(users)),
                       [](void* p) { delete static_cast<std::string*>(p); });
  return S_OK;
}

// Invitations that are fetched are appended to the queue that GetInvitesCount and PopInvite read.
HRESULT CTessaryService::RequestInvites(BSTR username) {
  post_to_communicator(WM_CORE_REQUEST_INVITES, new std::string(bstr_to_narrow(username)),
                       [](void* p) { delete static_cast<std::string*>(p); });
  return S_OK;
}

HRESULT CTessaryService::GetFindUserInfo(BSTR* userKey) {
  std::string result;
  {
    std::lock_guard guard(find_results_lock_);
    // Swapping under the lock hands out the stored result and leaves it empty, so each result is
    // returned once. A second call, or a call made before the lookup finishes, yields an empty
    // string.
    result.swap(find_result_);
  }
  return return_text(result, userKey);
}

HRESULT CTessaryService::GetMultipleUsersKeys(BSTR* listUsers) {
  std::string result;
  {
    std::lock_guard guard(find_results_lock_);
    result.swap(multiple_find_result_);
  }
  return return_text(result, listUsers);
}

// The BSTR argument is ignored. The count covers every queued invitation, including those left
// over from earlier polls.
HRESULT CTessaryService::GetInvitesCount(BSTR, ULONG* count) {
  if (!count) return E_POINTER;
  std::lock_guard guard(invitations_lock_);
  *count = static_cast<ULONG>(invitations_.size());
  return S_OK;
}

HRESULT CTessaryService::PopInvite(BSTR* name, BSTR* pubKey, BSTR* custMessage, LONG* bAuthenticated) {
  // All four pointers are checked before anything is removed, so a call with a bad pointer loses
  // no invitation.
  if (!name || !pubKey || !custMessage || !bAuthenticated) return E_POINTER;
  libcommunicator::invitation_entry entry;
  {
    std::lock_guard guard(invitations_lock_);
    if (invitations_.empty()) return E_FAIL;
    // Takes entries from the back, so the last entry appended by the latest poll comes out first.
    // An empty queue gives E_FAIL and leaves the outputs unchanged.
    entry = std::move(invitations_.back());
    invitations_.pop_back();
  }
  *name = narrow_to_bstr(entry.name);
  *pubKey = narrow_to_bstr(entry.pub_key);
  *custMessage = narrow_to_bstr(entry.cust_message);
  *bAuthenticated = entry.authenticated ? 1 : 0;
  return S_OK;
}

// Sends the invitation on the caller's thread and blocks it while the request runs. An exception
// leaves outcome as failed. The HRESULT is S_OK in every case past the pointer check, so callers
// must read *result.
HRESULT CTessaryService::UserInviteWithMessage(BSTR user, BSTR inviterID, BSTR inviteePubKey, BSTR inviteeID,
                                               BSTR message, ULONG* result) {
  if (!result) return E_POINTER;
  libcommunicator::invite_result outcome = libcommunicator::invite_result::failed;
  try {
    libcommunicator::registration_client client(directory_here());
    outcome = client.send_invitation(bstr_to_narrow(user), bstr_to_narrow(inviterID), bstr_to_narrow(inviteePubKey),
                                     bstr_to_narrow(inviteeID), bstr_to_narrow(message));
  } catch (const std::exception&) {
  }
  *result = static_cast<ULONG>(outcome);
  return S_OK;
}

HRESULT CTessaryService::GetUsername(BSTR identity, BSTR* username) {
  return return_text(libcommunicator::username_for_identity(bstr_to_narrow(identity)), username);
}

// Any failure to read or convert is logged and gives an empty string. After the BSTR is made, the
// local copy is wiped with sodium_memzero, so the text remains only in the caller's BSTR.
HRESULT CTessaryService::ExportAccount(BSTR user, BSTR* content) {
  std::string text;
  try {
    libcommunicator::settings_file settings;
    text = libcommunicator::account_blob_to_text(settings.export_identity(bstr_to_narrow(user)));
  } catch (const std::exception& e) {
    tsy::log("failed to read the identities: %s", e.what());
  }
  const HRESULT hr = return_text(text, content);
  sodium_memzero(text.data(), text.size());
  return hr;
}

// The narrow copy of the input is wiped whether or not the import worked. The call returns S_OK
// either way, and identities are reloaded only when import_identities reports success.
HRESULT CTessaryService::ImportAccount(BSTR content) {
  std::string text = bstr_to_narrow(content);
  bool imported = false;
  try {
    const auto blob = libcommunicator::account_text_to_blob(text);
    libcommunicator::settings_file settings;
    imported = settings.import_identities(blob.data(), blob.size());
  } catch (const std::exception& e) {
    tsy::log("failed to import the identities: %s", e.what());
  }
  sodium_memzero(text.data(), text.size());
  // Saved and unlocked by now: a running communicator reads them again.
  if (imported) reload_identities();
  return S_OK;
}

// Runs on the communicator thread. It returns true for the five directory messages it handles and
// false otherwise, so the caller can try other handlers. Each case takes ownership of its WPARAM
// record and moves the network work to the HTTPS worker, whose abort goes into the client
// settings.
bool CTessaryService::handle_directory_message(const MSG& msg) {
  using libcommunicator::transfer_abort;
  switch (msg.message) {
    case WM_CORE_SERVER_SIGNUP:
      // take_text runs here, when the lambda is built, so the posted record is freed at once and
      // the job owns a plain string.
      https_.post([this, identity = take_text(msg.wParam)](const transfer_abort& abort) {
        libcommunicator::registration_client client(directory_here(abort));
        notify_ui(WM_NOTIFY_SIGNUP_DONE, static_cast<WPARAM>(client.sign_up(identity)), 0);
      });
      return true;
    case WM_CORE_SERVER_VERIFY: {
      // {identity, code, user}; the code is wiped with the record, on whichever thread
      // lets go of it last.
      std::shared_ptr<std::vector<std::string>> args(reinterpret_cast<std::vector<std::string>*>(msg.wParam),
                                                     [](std::vector<std::string>* record) {
                                                       // Index 1 is the verification code. Only that string
                                                       // is wiped; the identity and the user are freed
                                                       // normally.
                                                       sodium_memzero((*record)[1].data(), (*record)[1].size());
                                                       delete record;
                                                     });
      https_.post([this, args](const transfer_abort& abort) {
        libcommunicator::registration_client client(directory_here(abort));
        const auto result = client.verify((*args)[0], (*args)[1], (*args)[2]);
        reload_identities();  // the user's identity may have been created for it
        // The notification is sent only after reload_identities, so a UI that reacts to
        // WM_NOTIFY_VERIFY_DONE finds the new identity already loaded.
        notify_ui(WM_NOTIFY_VERIFY_DONE, static_cast<WPARAM>(result), 0);
      });
      return true;
    }
    case WM_CORE_FIND_USER:
      https_.post([this, identity = take_text(msg.wParam)](const transfer_abort& abort) {
        libcommunicator::registration_client client(directory_here(abort));
        // A failed lookup stores an empty string, which GetFindUserInfo returns as no match. It
        // still replaces any earlier result that was never read.
        std::string found = client.lookup(identity).value_or(std::string());
        {
          std::lock_guard guard(find_results_lock_);
          find_result_ = std::move(found);
        }
        notify_ui(WM_NOTIFY_FIND_DONE, 0, 0);
      });
      return true;
    case WM_CORE_FIND_MULTIPLE:
      https_.post([this, users = take_text(msg.wParam)](const transfer_abort& abort) {
        libcommunicator::registration_client client(directory_here(abort));
        std::string joined = libcommunicator::find_multiple(client, users);
        {
          std::lock_guard guard(find_results_lock_);
          multiple_find_result_ = std::move(joined);
        }
        notify_ui(WM_NOTIFY_FIND_MULTIPLE_DONE, 0, 0);
      });
      return true;
    case WM_CORE_REQUEST_INVITES:
      https_.post([this, user = take_text(msg.wParam)](const transfer_abort& abort) {
        libcommunicator::registration_client client(directory_here(abort));
        auto entries = libcommunicator::poll_invitation_entries(client, user);
        size_t held = 0;
        {
          std::lock_guard guard(invitations_lock_);
          // Appends rather than replaces, so invitations that were not popped survive. WPARAM
          // carries the total now queued: for example, 2 left over plus 3 fetched gives 5.
          for (auto& e : entries) invitations_.push_back(std::move(e));
          held = invitations_.size();
        }
        notify_ui(WM_NOTIFY_INVITES, static_cast<WPARAM>(held), 0);
      });
      return true;
    default: return false;
  }
}

}  // namespace tsycore
