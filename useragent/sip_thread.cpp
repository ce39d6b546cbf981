/*
 * Runs the SIP thread's message loop and the sending side that feeds it. sip_thread_main copies
 * the settings, makes the thread's message queue exist, signals the starter and then dispatches
 * each posted message. A message that carries a record has it taken into a unique_ptr and handled
 * by handle, which creates the user agent on WM_UA_REGISTER and otherwise calls into the existing
 * one; value messages go to handle_value. saved_levels lives on the loop's stack, so a mute and
 * its later restore share it. post_ua_command and sip_thread pass ownership of heap records to the
 * thread through wParam.
 */
#include "useragent/sip_thread.h"

#include "useragent/pjsip_client.h"

#include <memory>

namespace tsycore {
namespace {

using namespace win32;

// The levels a mute saved, for the restore; the SIP thread's own.
struct saved_levels {
  unsigned capture = 75;
  unsigned playback = 50;
};
constexpr unsigned level_after_failed_read = 75;

void mute_or_restore(const ua_settings& settings, bool input, WPARAM value, saved_levels& levels) {
  const pjmedia_aud_dev_cap cap =
      input ? PJMEDIA_AUD_DEV_CAP_INPUT_VOLUME_SETTING : PJMEDIA_AUD_DEV_CAP_OUTPUT_VOLUME_SETTING;
  // A reference into the loop's saved_levels, so the mute writes what the later restore of the
  // same direction reads.
  unsigned& saved = input ? levels.capture : levels.playback;
  int read_status = 0, set_status = 0;
  if (value == 1) {
    unsigned level = 0;
    read_status = pjsua_snd_get_setting(cap, &level);
    // When the level cannot be read, 75 is saved, so a later restore still sets an audible level.
    saved = read_status == PJ_SUCCESS ? level : level_after_failed_read;
    const unsigned silent = 0;
    set_status = pjsua_snd_set_setting(cap, &silent, PJ_TRUE);
  } else {
    set_status = pjsua_snd_set_setting(cap, &saved, PJ_TRUE);
  }
  if (settings.mute_result) settings.mute_result(input, read_status, set_status);
}

// Commands whose wParam is the plain value.
void handle_value(const ua_settings& settings, UINT message, WPARAM value, saved_levels& levels) {
  CPJSipClient* client = CPJSipClient::Instance();
  if (!client) return;
  if (message == WM_UA_CALL_ENDED) {
    client->ReleaseSoundWhenNoCall();
  } else if (message == WM_UA_MUTE_INPUT || message == WM_UA_MUTE_OUTPUT) {
    mute_or_restore(settings, message == WM_UA_MUTE_INPUT, value, levels);
  } else if (message == WM_UA_OUTPUT_DEVICE) {
    const auto route = static_cast<pjmedia_aud_dev_route>(value);
    pjsua_snd_set_setting(PJMEDIA_AUD_DEV_CAP_OUTPUT_ROUTE, &route, PJ_TRUE);
  }
}

// What the user agent does with one command. Messages other than WM_UA_REGISTER wait for
// the user agent to exist and are dropped until it does.
void handle(const ua_settings& settings, UINT message, const UaCommand* command) {
  if (message == WM_UA_REGISTER) {
    // Only registration uses ObtainInstance; every other message uses Instance and is dropped
    // while no user agent exists.
    CPJSipClient* client = CPJSipClient::ObtainInstance(settings);
    if (!client || !command) return;
    const pj_status_t status = client->Register(command->str2, command->num != 0);
    // A successful Register produces no RegisterResult call here.
    if (status != PJ_SUCCESS && settings.notifier) settings.notifier->RegisterResult(status);
    return;
  }
  CPJSipClient* client = CPJSipClient::Instance();
  if (!client || !command) return;
  switch (message) {
    case WM_UA_SEND_MESSAGE:
      client->SendMessage(command->str1, command->str2, command->str3, command->num, command->flag != 0);
      break;
    case WM_UA_PING: client->Ping(command->str1, command->str2, command->num, false); break;
    case WM_UA_PING_RETRY: client->Ping(command->str1, command->str2, command->num, true); break;
    case WM_UA_SUBSCRIBE: client->Subscribe(command->str1, command->str2, command->num != 0); break;
    case WM_UA_INIT_VOICE: client->InitVoice(command->str2); break;
    case WM_UA_INVITE: client->Invite(command->str1); break;
    case WM_UA_ACCEPT_CALL: client->Accept(static_cast<int>(command->num)); break;
    case WM_UA_REJECT_CALL: client->Reject(static_cast<int>(command->num)); break;
    case WM_UA_HANGUP: client->Hangup(static_cast<int>(command->num)); break;
    default: break;
  }
}

}  // namespace

bool carries_ua_command(UINT message) {
  switch (message) {
    case WM_UA_PING:
    case WM_UA_SEND_MESSAGE:
    case WM_UA_REGISTER:
    case WM_UA_SUBSCRIBE:
    case WM_UA_INVITE:
    case WM_UA_ACCEPT_CALL:
    case WM_UA_INIT_VOICE:
    case WM_UA_HANGUP:
    case WM_UA_REJECT_CALL:
    case WM_UA_PING_RETRY: return true;
    default: return false;
  }
}

void sip_thread_main(const ua_settings& initial, HANDLE ready) {
  ua_settings settings = initial;
  MSG msg;
  // PeekMessageW on a thread without a queue makes Windows create one; signalling only afterwards
  // means posts made once the starter resumes do not fail for lack of a queue.
  PeekMessageW(&msg, WM_USER, WM_USER, PM_NOREMOVE);
  SetEvent(ready);
  saved_levels levels;
  // GetMessageW returns 0 for WM_QUIT and -1 on error; both end the loop.
  while (GetMessageW(&msg, 0, 0) > 0) {
    if (msg.message == WM_UA_SETTINGS) {
      std::unique_ptr<ua_settings> next(reinterpret_cast<ua_settings*>(msg.wParam));
      // The user agent made for the old settings is destroyed even when wParam is null and the old
      // settings are kept.
      CPJSipClient::DestroyInstance();
      if (next) settings = *next;
      continue;
    }
    // wParam is read as a pointer only for record-carrying messages; the unique_ptr frees the
    // record after handling, also when handle drops it.
    std::unique_ptr<UaCommand> command(carries_ua_command(msg.message) ? reinterpret_cast<UaCommand*>(msg.wParam)
                                                                       : nullptr);
    if (command)
      handle(settings, msg.message, command.get());
    else
      handle_value(settings, msg.message, msg.wParam, levels);
  }
  // Commands posted after WM_QUIT are not handled, but their records are freed.
  while (PeekMessageW(&msg, 0, 0, PM_REMOVE)) {
    if (carries_ua_command(msg.message)) delete reinterpret_cast<UaCommand*>(msg.wParam);
    if (msg.message == WM_UA_SETTINGS) delete reinterpret_cast<ua_settings*>(msg.wParam);
  }
  CPJSipClient::DestroyInstance();
}

bool post_ua_command(DWORD thread_id, UINT message, UaCommand command) {
  auto record = std::make_unique<UaCommand>(std::move(command));
  // If posting fails, record still owns the allocation and frees it on return; release happens
  // only after the SIP thread has taken ownership.
  if (!PostThreadMessageW(thread_id, message, reinterpret_cast<WPARAM>(record.get()), 0)) return false;
  record.release();
  return true;
}

sip_thread::sip_thread(const ua_settings& settings) : settings_(settings) {
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // id_ is written on the new thread before sip_thread_main signals ready, so once the wait below
  // returns, id() and post use the right thread id.
  thread_ = std::thread([this, ready] {
    id_ = GetCurrentThreadId();
    sip_thread_main(settings_, ready);
  });
  WaitForSingleObject(ready, INFINITE);
  CloseHandle(ready);
}

sip_thread::~sip_thread() {
  // WM_QUIT ends the loop; messages still queued are then drained and their records freed before
  // join returns.
  PostThreadMessageW(id_, WM_QUIT, 0, 0);
  if (thread_.joinable()) thread_.join();
}

}  // namespace tsycore
