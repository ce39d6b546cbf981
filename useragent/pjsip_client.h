// CPJSipClient: the embedded SIP user agent over pjsua. One instance per process, created
// on the SIP thread by the first WM_UA_REGISTER and destroyed when that thread ends. It
// talks plain SIP over UDP to the communicator's loopback port only:
//
//   URI forms     registrar   sip:127.0.0.1:<port>
//                 with port   sip:<user>@127.0.0.1:<port>
//                 without     sip:<user>@127.0.0.1
//
//   REGISTER   Expires 500 (sign in) or 0 (sign out); answer -> RegisterResult
//   MESSAGE    headers messageid, messageTS, X-Relay: no when the relay is not allowed;
//              answer (its messageid) -> MessageStatus, 480 after about 5 to 7 s unanswered
//   OPTIONS    first attempt with X-Relay: no, one retry without it; -> PingResult
//   SUBSCRIBE  Event: presence, Expires 500 or 0; answer -> SubscribeResult
//   incoming   NOTIFY (application/pidf+xml) -> PresenceReceived; MESSAGE -> MessageReceived,
//              answered 200 with its messageid; OPTIONS answered 200
//   calls      INVITE sessions of the library's call layer to sip:<key>@127.0.0.1:<communicator
//              port>; incoming -> IncomingCall, calling -> CallCalling, media active ->
//              CallMediaActive (the call joined to the sound device both ways), ended ->
//              CallDisconnected. The call table maps call ids to the remote party's key.
//   sound      the sound device is open only while a call exists: from the INVITE sent or
//              the call accepted until no call is left (WM_UA_CALL_ENDED); an idle user
//              agent runs no media clock.
//
// The library's events (SIP and RTP sockets, its timers) are handled by one thread of the
// instance's own that waits for them; it wakes for socket activity and for the next timer
// the library had when it began to wait, and at least every event_wait_ms.
//
// Every request is sent statelessly. Requests and answers that do not come from the
// communicator's port on 127.0.0.1 are dropped.
#pragma once

#include "useragent/client_callbacks.h"
#include "useragent/presence_document.h"
#include "useragent/sip_thread.h"

#include <pjsua-lib/pjsua.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tsycore {

class CPJSipClient {
 public:
  struct sent_message {
    uint32_t sent_time = 0;
    std::string destination;
    std::string sender;
    std::string text;
    bool relay_allowed = false;
    uint32_t message_id = 0;
  };
  struct sent_ping {
    uint32_t sent_time = 0;
    std::string key;
    std::string source;
    bool retried = false;
    uint32_t transaction_id = 0;
  };

  // The process's instance, created on first use; null when construction threw. An
  // instance whose library set-up failed stays in use (its sends then fail).
  static CPJSipClient* ObtainInstance(const ua_settings& settings);
  static CPJSipClient* Instance();
  static void DestroyInstance();

  virtual ~CPJSipClient();

  bool initialised() const { return initialised_; }

  // 0 when the request was handed to the transport, else the library's status.
  pj_status_t Register(const std::string& user, bool sign_in);
  void SendMessage(const std::string& destination, const std::string& sender, const std::string& text,
                   uint32_t message_id, bool relay_allowed);
  void Ping(const std::string& key, const std::string& source, uint32_t transaction_id, bool retried);
  void Subscribe(const std::string& contact, const std::string& user, bool subscribe);

  // Calls. The calling account for `user` becomes the default account.
  void InitVoice(const std::string& user);
  void Invite(const std::string& key);
  void Accept(int call_id);
  void Reject(int call_id);
  void Hangup(int call_id);
  // On the SIP thread after a call ended: releases the sound device when no call is left.
  void ReleaseSoundWhenNoCall();
  // The remote party's key of a call that the table knows.
  std::optional<std::string> KeyForCall(int call_id);

  // sip:127.0.0.1:<port>, sip:<user>@127.0.0.1:<port>, or sip:<user>@127.0.0.1 (port 0).
  static std::string Uri(const std::string& user, int port, bool registrar);

  // Counts of what is waiting for an answer (for tests and diagnostics).
  size_t pending_messages();
  size_t pending_pings();

 private:
  explicit CPJSipClient(const ua_settings& settings);
  bool SetUp();
  void TimeoutLoop();
  void EventLoop();
  void StopEvents();
  bool AnyCallLeft() const;
  void SelectSound();
  uint32_t Now() const;
  pj_status_t Send(pjsip_tx_data* request);

  static pj_bool_t OnRxRequest(pjsip_rx_data* rdata);
  static void OnIncomingCall(pjsua_acc_id account, pjsua_call_id call, pjsip_rx_data* rdata);
  static void OnCallState(pjsua_call_id call, pjsip_event* event);
  static void OnCallMediaState(pjsua_call_id call);
  void RememberCall(int call_id, std::string key);
  void ConfigureMedia(pjsua_acc_config& account) const;
  bool CallExists(int call_id) const;
  static pj_bool_t OnRxResponse(pjsip_rx_data* rdata);
  bool FromCommunicator(const pjsip_rx_data* rdata) const;
  bool HandleResponse(pjsip_rx_data* rdata);
  bool HandleRequest(pjsip_rx_data* rdata);

  ua_settings settings_;
  win32::DWORD sip_thread_id_;
  CClientNotifyHandler presence_handler_;
  std::atomic<bool> constructed_{false};
  bool initialised_ = false;
  bool library_created_ = false;

  pj_caching_pool pool_factory_{};
  bool pool_factory_ready_ = false;
  pj_pool_t* pool_ = nullptr;       // "mypool": long-lived items
  pj_pool_t* send_pool_ = nullptr;  // "sendmsgpool": reset before each MESSAGE and OPTIONS
  pjsip_module module_{};

  // Waits for the library's events; runs from the library's start until destruction.
  std::thread events_thread_;
  std::atomic<bool> handling_events_{false};
  // The SIP thread's: whether the deployment's sound device is selected for the calls.
  bool sound_selected_ = false;

  // The time-out thread never calls into the library: it reports, and hands ping retries
  // to the SIP thread.
  std::thread timeout_thread_;
  std::mutex running_lock_;
  std::condition_variable running_changed_;
  bool running_ = true;

  // Plain mutexes rather than the library's: threads the library does not know (the
  // time-out thread, the service object's UI thread) take them too.
  std::mutex sent_lock_;
  std::map<uint32_t, sent_message> sent_;
  std::mutex ping_lock_;
  std::map<std::string, sent_ping> pings_;
  std::mutex call_lock_;
  std::map<int, std::string> calls_;
};

}  // namespace tsycore
