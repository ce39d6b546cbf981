// The two callback interfaces from the embedded user agent to the service object.
// IClientNotify is called from the SIP thread, from the user-agent library's worker thread
// and from the user agent's time-out thread; an implementation only touches its own
// locked stores and posts window messages. The slot order is binding.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tsycore {

// One contact's basic presence status as a NOTIFY document gave it ("open", "closed").
struct presence_entry {
  std::string key;
  std::string status;
  bool operator==(const presence_entry&) const = default;
};

class IClientNotify {
 public:
  virtual void PresenceReceived(const std::vector<presence_entry>& entries) = 0;
  // SIP status of the communicator's answer, or the library's failure status (70000 and
  // up) when the REGISTER could not be sent.
  virtual void RegisterResult(int status) = 0;
  virtual void SubscribeResult(const std::string& contact_key, int status) = 0;
  // 0 for a 200 answer, the SIP status of another final answer, 480 after the time-out.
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
  // Status as for MessageStatus; `retried` says whether the answer came to the retry.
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

}  // namespace tsycore
