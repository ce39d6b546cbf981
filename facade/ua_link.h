// What the service object and the embedded user agent share: the SIP thread's command
// numbers, the command record, and the two callback interfaces the user agent calls.
// They are the user agent's own when it is built in; until then the same shapes are here
// and the SIP thread drops every command (its record freed).
#pragma once

#if __has_include("useragent/sip_thread.h")
#include "useragent/sip_thread.h"
#define TSY_HAVE_USER_AGENT 1
#else

#include "platform/thread_messages.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tsycore {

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

// True for the messages whose wParam is a UaCommand the SIP thread frees.
constexpr bool carries_ua_command(win32::UINT message) {
  switch (message) {
    case WM_UA_PING: case WM_UA_SEND_MESSAGE: case WM_UA_REGISTER: case WM_UA_SUBSCRIBE: case WM_UA_INVITE:
    case WM_UA_ACCEPT_CALL: case WM_UA_INIT_VOICE: case WM_UA_HANGUP: case WM_UA_REJECT_CALL:
      return true;
    default:
      return false;
  }
}

// Allocated by the poster, its address in wParam; freed by the SIP thread after the
// handler (or by the poster when the post fails).
struct UaCommand {
  std::string str1, str2, str3;
  uint32_t num = 0;
  uint32_t flag = 0;
};

struct presence_entry {
  std::string key;
  std::string status;
  bool operator==(const presence_entry&) const = default;
};

// Called by the user agent from the SIP thread and its library's threads. Slot order binds.
class IClientNotify {
 public:
  virtual void PresenceReceived(const std::vector<presence_entry>& entries) = 0;
  virtual void RegisterResult(int status) = 0;
  virtual void SubscribeResult(const std::string& contact_key, int status) = 0;
  virtual void MessageStatus(uint32_t message_id, int status) = 0;
  virtual void MessageReceived(const std::string& text, const std::string& to_key, const std::string& from_key,
                               uint32_t time_stamp, uint32_t message_id) = 0;
  virtual void IncomingCall(int call_id, const std::string& caller_key) = 0;
  virtual void CallEvent2(int call_id) = 0;
  virtual void CallEvent1(int call_id) = 0;
  virtual void CallEvent3(int call_id) = 0;
  virtual void CallMediaActive(int call_id) = 0;
  virtual void CallDisconnected(int call_id) = 0;
  virtual void CallCalling(int call_id) = 0;
  virtual void PingResult(const std::string& pinged_key, const std::string& source_user, int status,
                          uint32_t transaction_id, bool retried) = 0;

 protected:
  ~IClientNotify() = default;
};

class IClientUtil {
 public:
  // Whole seconds since 1970-01-01 00:00 UTC.
  virtual uint32_t Now() = 0;

 protected:
  ~IClientUtil() = default;
};

// What the user agent is created with: the three ports of Start and the two callbacks.
struct ua_settings {
  uint16_t own_port = 0;
  uint16_t communicator_port = 0;
  uint16_t media_port = 0;
  IClientNotify* notifier = nullptr;
  IClientUtil* clock = nullptr;
};

}  // namespace tsycore

#endif
