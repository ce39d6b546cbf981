// The SIP thread: a thread message loop that owns the embedded user agent. The service
// object posts it WM_UA_* commands (most with a heap UaCommand in wParam, which the thread
// frees after handling, also when no user agent exists yet); the first WM_UA_REGISTER
// creates the user agent with the ports and callbacks the thread was started with.
// WM_QUIT ends the loop and destroys the user agent.
//
//   message              wParam       fields used
//   WM_UA_PING           UaCommand*   str1 pinged key, str2 source user, num transaction id
//   WM_UA_SEND_MESSAGE   UaCommand*   str1 destination key, str2 sender, str3 text,
//                                     num message id, flag relay allowed
//   WM_UA_REGISTER       UaCommand*   str2 user name, num register flag
//   WM_UA_SUBSCRIBE      UaCommand*   str1 contact key, str2 local user, num subscribe flag
//   WM_UA_INVITE         UaCommand*   str1 key
//   WM_UA_ACCEPT_CALL    UaCommand*   num call id
//   WM_UA_INIT_VOICE     UaCommand*   str2 user
//   WM_UA_HANGUP         UaCommand*   num call id
//   WM_UA_REJECT_CALL    UaCommand*   num call id
//   WM_UA_OUTPUT_DEVICE  value        no record
//   WM_UA_MUTE_INPUT     value        no record
//   WM_UA_MUTE_OUTPUT    value        no record
//
// Muting (value 1) saves the device's current level and sets 0; any other value restores
// the saved level (capture initially 75, playback 50, 75 after a failed read). Each
// reports through ua_settings::mute_result.
#pragma once

#include "useragent/client_callbacks.h"
#include "win32/thread_messages.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace tsycore {

struct UaCommand {
  std::string str1;
  std::string str2;
  std::string str3;
  uint32_t num = 0;
  uint32_t flag = 0;
};

constexpr win32::UINT WM_UA_PING = win32::WM_USER + 1;
constexpr win32::UINT WM_UA_SEND_MESSAGE = win32::WM_USER + 2;
constexpr win32::UINT WM_UA_REGISTER = win32::WM_USER + 3;
constexpr win32::UINT WM_UA_SUBSCRIBE = win32::WM_USER + 4;
constexpr win32::UINT WM_UA_INVITE = win32::WM_USER + 5;
constexpr win32::UINT WM_UA_ACCEPT_CALL = win32::WM_USER + 6;
constexpr win32::UINT WM_UA_INIT_VOICE = win32::WM_USER + 7;
constexpr win32::UINT WM_UA_HANGUP = win32::WM_USER + 8;
constexpr win32::UINT WM_UA_REJECT_CALL = win32::WM_USER + 10;
constexpr win32::UINT WM_UA_OUTPUT_DEVICE = win32::WM_USER + 13;
constexpr win32::UINT WM_UA_MUTE_INPUT = win32::WM_USER + 14;
constexpr win32::UINT WM_UA_MUTE_OUTPUT = win32::WM_USER + 15;
// The user agent's own: the time-out thread hands an unanswered ping's second attempt to
// the SIP thread (UaCommand as for WM_UA_PING), so that every send runs on this thread.
constexpr win32::UINT WM_UA_PING_RETRY = win32::WM_USER + 20;
// The service object's: a Start with other ports hands the thread a heap ua_settings,
// which it owns from then on; the user agent made for the old ports goes, and the next
// WM_UA_REGISTER makes one with the new.
constexpr win32::UINT WM_UA_SETTINGS = win32::WM_USER + 21;
// The user agent's own: a call ended; the sound device is released once no call is left.
constexpr win32::UINT WM_UA_CALL_ENDED = win32::WM_USER + 22;

// True for the messages whose wParam is a UaCommand the SIP thread frees.
bool carries_ua_command(win32::UINT message);

// What the user agent is created with: the three ports of Start and the two callbacks.
struct ua_settings {
  uint16_t own_port = 0;           // the user agent's SIP port on loopback
  uint16_t communicator_port = 0;  // the communicator's loopback SIP port
  uint16_t media_port = 0;         // the user agent's RTP port
  IClientNotify* notifier = nullptr;
  IClientUtil* clock = nullptr;
  // The outcome of a mute or restore: on mute the status of reading the level and of
  // setting 0, on restore 0 and the status of setting the saved level (0 is success).
  std::function<void(bool input, int read_status, int set_status)> mute_result;
};

// The body of the SIP thread: creates the thread's queue, signals `ready`, loops until
// WM_QUIT, then destroys the user agent. `settings` is copied: WM_UA_SETTINGS replaces it.
void sip_thread_main(const ua_settings& settings, win32::HANDLE ready);

// Allocates a UaCommand and posts it; frees it again and returns false when the thread
// has no queue.
bool post_ua_command(win32::DWORD thread_id, win32::UINT message, UaCommand command);

// Starts the SIP thread and returns once its queue exists ("sip thread ready"); the
// destructor posts WM_QUIT and joins it. For hosts that own the thread's lifetime.
class sip_thread {
 public:
  explicit sip_thread(const ua_settings& settings);
  ~sip_thread();
  sip_thread(const sip_thread&) = delete;
  sip_thread& operator=(const sip_thread&) = delete;

  win32::DWORD id() const { return id_; }
  bool post(win32::UINT message, UaCommand command) { return post_ua_command(id_, message, std::move(command)); }
  bool post_value(win32::UINT message, win32::WPARAM value) {
    return win32::PostThreadMessageW(id_, message, value, 0) != win32::FALSE;
  }

 private:
  ua_settings settings_;
  win32::DWORD id_ = 0;
  std::thread thread_;
};

}  // namespace tsycore
