// CTessaryService: the service object a UI creates. It answers every call at once and
// hands work to its two threads as thread messages:
//
//   communicator thread   owns the communicator (through communicator_host) and runs its
//                         start, stop and online-state changes; hands registration-server
//                         requests on to the HTTPS worker;
//   SIP thread            owns the embedded user agent and runs every request that
//                         becomes SIP traffic on the loopback link;
//   HTTPS worker          runs registration-server requests and the onboarding event, one
//                         at a time, and reports their outcomes as window messages.
//
// Stop cancels the HTTPS work outstanding (each request then reports failure); release
// stops the worker, so neither waits on a server that does not answer.
//
// Identities created or imported through the object reach a running communicator at once:
// the communicator thread reads them again and hands them to its loop.
//
// What arrives comes back through IClientNotify into three stores, each under its own
// critical section (notification queue, text-message queue, subscription status map),
// and as window messages to the notification window, each also raised as the matching
// event of _ITessaryServiceEvents on the thread that created the object (the UI's
// thread, when it reads its messages). Creating the object starts the
// communicator thread; releasing the last reference stops the communicator (its offline
// announces get release_shutdown_grace), tells both threads to quit and waits for them
// (bounded) before the stores go away. A Start with other ports after a Stop hands the SIP
// thread the new ports as a message: its user agent is made anew, without a wait here.
#pragma once

#include "directory/https_worker.h"
#include "directory/identity_calls.h"
#include "facade/tessary_service.h"
#include "telemetry/stats_buffers.h"
#include "telemetry/usage_stats.h"
#include "useragent/sip_thread.h"
#include "win32/connection_points.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace libcommunicator {
class communicator;
class communicator_host;
}  // namespace libcommunicator

namespace tsycore {

// Thread messages of the communicator thread.
constexpr UINT WM_CORE_START = WM_USER + 200;
constexpr UINT WM_CORE_STOP = WM_USER + 201;
constexpr UINT WM_CORE_SERVER_VERIFY = WM_USER + 209;
constexpr UINT WM_CORE_SERVER_SIGNUP = WM_USER + 210;
constexpr UINT WM_CORE_FIND_USER = WM_USER + 211;
constexpr UINT WM_CORE_FIND_MULTIPLE = WM_USER + 215;
constexpr UINT WM_CORE_ONLINE_STATUS = WM_USER + 226;
constexpr UINT WM_CORE_SUBMIT_STATS = WM_USER + 229;
constexpr UINT WM_CORE_REQUEST_INVITES = WM_USER + 230;
// The object's own: identities were created or imported; the running communicator reads
// them again.
constexpr UINT WM_CORE_RELOAD_IDENTITIES = WM_USER + 240;

// Results of WM_CORE_START and WM_CORE_STOP.
enum class core_result : WPARAM { done = 0, not_running = 2, already_running = 3 };

// Runs one SIP-thread command in place of the user agent (tests record them this way).
using sip_command_handler = std::function<void(const ua_settings&, const MSG&)>;

class CTessaryService final : public ITessaryService,
                              public IConnectionPointContainer,
                              public IClientNotify,
                              public IClientUtil {
 public:
  // Creation as the class factory does it: the object with its communicator thread up.
  static HRESULT create_instance(REFIID riid, void** object);

  // How long release lets the communicator's offline announces run before its shutdown
  // completes anyway (a Stop lets them run for the communicator's own grace period).
  static constexpr std::chrono::milliseconds release_shutdown_grace{1000};
  // How long destruction waits for each thread to end: the ordinary end comes well within
  // these; only a thread that hangs meets them.
  static constexpr std::chrono::seconds communicator_thread_bound{45};
  static constexpr std::chrono::seconds sip_thread_bound{15};
  static constexpr std::chrono::seconds https_worker_bound{5};

  // Replaces the user agent on SIP threads started later.
  void set_sip_command_handler(sip_command_handler handler) { sip_handler_ = std::move(handler); }

  // IUnknown
  HRESULT QueryInterface(REFIID riid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;
  // IDispatch
  HRESULT GetTypeInfoCount(UINT* count) override;
  HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) override;
  HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override;
  HRESULT Invoke(DISPID id, REFIID riid, LCID lcid, uint16_t flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* exception, UINT* bad_argument) override;

  // IConnectionPointContainer: the one point is _ITessaryServiceEvents'
  HRESULT EnumConnectionPoints(IEnumConnectionPoints** points) override;
  HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** point) override;

  // ITessaryService
  HRESULT Start(SHORT port, SHORT communicator_port, SHORT rtpPort, ULONG hwnd, BSTR* product_version) override;
  HRESULT CreateUser(BSTR* username) override;
  HRESULT GetUserCount(SHORT* count) override;
  HRESULT PopUserName(BSTR* username) override;
  HRESULT GetPublicKey(BSTR* username, BSTR* publicKey) override;
  HRESULT ServerSignup(BSTR* identity) override;
  HRESULT ServerVerify(BSTR* identity, BSTR* verification, BSTR* user) override;
  HRESULT FindUser(BSTR* user) override;
  HRESULT Stop(ULONG flag) override;
  HRESULT GetInvitesCount(BSTR user, ULONG* count) override;
  HRESULT PopInvite(BSTR* name, BSTR* pubKey, BSTR* custMessage, LONG* bAuthenticated) override;
  HRESULT SetNotificationHandle(ULONG handle) override;
  HRESULT GetUsername(BSTR identity, BSTR* username) override;
  HRESULT GetFindUserInfo(BSTR* userKey) override;
  HRESULT UserSubscribe(BSTR username, BSTR userKey, ULONG subscribe) override;
  HRESULT RegisterUser(BSTR username, ULONG registerU) override;
  HRESULT GetNotifyCount(ULONG* count) override;
  HRESULT PopNotify(BSTR* userKey, BSTR* status) override;
  HRESULT FindMultipleUsers(BSTR users) override;
  HRESULT GetMultipleUsersKeys(BSTR* listUsers) override;
  HRESULT SendTextMessage(BSTR text, BSTR destinationKey, BSTR fromUser, ULONG messageID, LONG bNoXRelay) override;
  HRESULT GetTextMessagesCount(ULONG* count) override;
  HRESULT PopTextMessage(BSTR* txtMessage, BSTR* toKey, BSTR* fromKey, ULONG* msgID, ULONG* msgTS) override;
  HRESULT InviteVoiceChat(BSTR userKey) override;
  HRESULT DropVoiceChat() override;
  HRESULT ChangeOnlineStatus(USHORT value) override;
  HRESULT InitializeVoiceChat(BSTR username) override;
  HRESULT UninitializeVoiceChat(USHORT value) override;
  HRESULT StartVoiceChat(BSTR toUser, ULONG cookie) override;
  HRESULT StopVoiceChat(ULONG callID) override;
  HRESULT UserInviteWithMessage(BSTR user, BSTR inviterID, BSTR inviteePubKey, BSTR inviteeID, BSTR message,
                                ULONG* result) override;
  HRESULT InitClient(BSTR* username) override;
  HRESULT PingUser(BSTR userKey, BSTR sourceUser, ULONG transID) override;
  HRESULT AcceptVoiceChat(ULONG callID) override;
  HRESULT GetKeyForCallID(ULONG callID, BSTR* fromUser) override;
  HRESULT RejectVoiceCall(ULONG callID) override;
  HRESULT GetStatsBuffer(LONG* bufID, LONG* buffPointer) override;
  HRESULT SubmitStats(LONG bufID, ULONG elementsNum) override;
  HRESULT ImportAccount(BSTR content) override;
  HRESULT ExportAccount(BSTR user, BSTR* content) override;
  HRESULT GetSubscribeStatus(BSTR publicKey, LONG* statusCode) override;
  HRESULT PopSubscribeError(BSTR* userKey, LONG* status, LONG* found) override;
  HRESULT OnboardingPing(INT state) override;
  HRESULT MuteInput(LONG val) override;
  HRESULT SetOutputDevice(LONG val) override;
  HRESULT RequestInvites(BSTR username) override;
  HRESULT MuteOutput(LONG val) override;

  // IClientNotify
  void PresenceReceived(const std::vector<presence_entry>& entries) override;
  void RegisterResult(int status) override;
  void SubscribeResult(const std::string& contact_key, int status) override;
  void MessageStatus(uint32_t message_id, int status) override;
  void MessageReceived(const std::string& text, const std::string& to_key, const std::string& from_key,
                       uint32_t time_stamp, uint32_t message_id) override;
  void IncomingCall(int call_id, const std::string& caller_key) override;
  void CallEvent2(int call_id) override;
  void CallEvent1(int call_id) override;
  void CallEvent3(int call_id) override;
  void CallMediaActive(int call_id) override;
  void CallDisconnected(int call_id) override;
  void CallCalling(int call_id) override;
  void PingResult(const std::string& pinged_key, const std::string& source_user, int status, uint32_t transaction_id,
                  bool retried) override;

  // IClientUtil
  uint32_t Now() override;

 private:
  struct notification {
    std::string user_key, status;
  };
  struct text_message {
    std::wstring text;
    std::string to_key, from_key;
    uint32_t message_id = 0, time_stamp = 0;
  };
  struct subscribe_failure {
    int32_t status = 0;
    int32_t failures = 0;
  };
  // A worker thread with a message queue and an event that says it has ended.
  struct worker {
    std::thread thread;
    std::atomic<DWORD> id{0};
    HANDLE finished = nullptr;
  };

  CTessaryService();
  ~CTessaryService();
  HRESULT final_construct();
  void destroy();

  void notify_ui(UINT message, WPARAM wParam, LPARAM lParam);
  // The message's event, posted to the creating thread; from any thread.
  void raise_event(UINT message, WPARAM wParam, LPARAM lParam);
  // Posts a heap record to the communicator thread, which owns it from then on; false
  // (the record released) when the thread has no queue.
  bool post_to_communicator(UINT message, void* record, void (*release)(void*));
  // Registration-server requests, handed from the communicator thread to the HTTPS
  // worker; false for other messages.
  bool handle_directory_message(const MSG& msg);
  // Posts a SIP-thread command; false (the record freed) when the thread has no queue.
  bool post_to_sip(UINT message, UaCommand* command);
  void resubscribe(const std::string& contact_key);

  void communicator_thread_body(HANDLE ready);
  void sip_thread_body(HANDLE ready, ua_settings setup, sip_command_handler handler);
  bool start_worker(worker& w, std::function<void(HANDLE ready)> body);
  core_result start_communicator();
  core_result stop_communicator();
  // Makes and drops the communicator on the communicator thread, under communicator_lock_.
  void make_communicator();
  void drop_communicator();
  // Posts WM_CORE_RELOAD_IDENTITIES; from any thread.
  void reload_identities();
  // A submitted statistics block (WM_CORE_SUBMIT_STATS), on the communicator thread.
  void submit_stats(libcommunicator::stats_block* block, ULONG elements);
  // Communicator thread: the usage statistics, made on first use; the core's counts
  // since the last take added to them; the batch of a communicator start.
  libcommunicator::usage_stats& usage_statistics();
  void add_core_counts();
  void submit_launch_batch();

  std::atomic<ULONG> references_{1};
  win32::event_connection_point events_{*this, DIID__ITessaryServiceEvents};  // home: the creating thread

  worker communicator_thread_;
  worker sip_thread_;
  sip_command_handler sip_handler_;
  // Made, used and dropped by the communicator thread; release, under the lock, only asks
  // it to hurry its shutdown (a post to its loop).
  std::mutex communicator_lock_;
  std::unique_ptr<libcommunicator::communicator> communicator_;
  std::unique_ptr<libcommunicator::communicator_host> host_;   // communicator thread only
  std::unique_ptr<libcommunicator::usage_stats> usage_stats_;  // communicator thread only
  libcommunicator::stats_buffers stats_buffers_;               // UI thread only

  ua_settings sip_setup_;  // what the running SIP thread's user agent is made with
  SHORT port_ = 0;
  std::atomic<HWND> notification_window_{0};
  ua_settings setup_;                           // UI thread; copied into each SIP thread
  std::atomic<uint16_t> communicator_port_{0};  // read by the communicator thread
  std::atomic<bool> started_{false};
  bool voice_initialized_ = false;
  bool in_call_ = false;

  CRITICAL_SECTION subscriptions_lock_;
  std::map<std::string, subscribe_failure> subscriptions_;
  std::string subscribing_user_;  // guarded by subscriptions_lock_: read when a failure re-subscribes

  std::vector<std::string> user_names_;

  CRITICAL_SECTION notifications_lock_;
  std::list<notification> notifications_;
  uint32_t notification_count_ = 0;

  CRITICAL_SECTION messages_lock_;
  std::list<text_message> messages_;
  uint32_t message_count_ = 0;

  // Written by the HTTPS worker, read and cleared by the UI thread after the matching
  // completion message.
  std::mutex find_results_lock_;
  std::string find_result_;
  std::string multiple_find_result_;

  std::mutex invitations_lock_;  // the invitation mutex
  std::vector<libcommunicator::invitation_entry> invitations_;

  // Last: its jobs use the members above.
  libcommunicator::https_worker https_;
};

}  // namespace tsycore
