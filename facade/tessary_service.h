// What a user interface binds to: the class and interface identities, the dual interface
// ITessaryService in vtable order (after the seven IUnknown/IDispatch slots), the window
// messages the service posts to the UI's notification window, the events of
// _ITessaryServiceEvents that go with them, and the exported entry points that hand out
// the class factory.
//
// Every method returns S_OK when a request was accepted or done, S_FALSE when the object
// is not in a state to do it (this includes the calls whose subsystems are not built in
// yet), and a failure only where one is named. Results of asynchronous work arrive as
// window messages; queued data is fetched with the Get...Count / Pop... methods. Input
// strings are read as UTF-8 after conversion; a null BSTR is an empty string.
#pragma once

#include "win32/com.h"
#include "win32/notification_window.h"

namespace tsycore {

using namespace win32;

extern const CLSID CLSID_TessaryService;
extern const IID IID_ITessaryService;
extern const IID DIID__ITessaryServiceEvents;
extern const GUID LIBID_TSYServiceCoreLib;
extern const GUID APPID_TSYServiceCore;

// Window messages posted to the notification window.
constexpr UINT WM_NOTIFY_STARTED = WM_USER + 202;  // wParam: 0 started, 3 already running
constexpr UINT WM_NOTIFY_STOPPED = WM_USER + 203;
constexpr UINT WM_NOTIFY_REGISTERED = WM_USER + 205;  // wParam: SIP status or library failure
constexpr UINT WM_NOTIFY_VERIFY_DONE = WM_USER + 206;
constexpr UINT WM_NOTIFY_SIGNUP_DONE = WM_USER + 207;
constexpr UINT WM_NOTIFY_FIND_DONE = WM_USER + 208;
constexpr UINT WM_NOTIFY_SUBSCRIBE_FAILED = WM_USER + 213;
constexpr UINT WM_NOTIFY_PRESENCE = WM_USER + 214;  // PopNotify drains
constexpr UINT WM_NOTIFY_FIND_MULTIPLE_DONE = WM_USER + 216;
constexpr UINT WM_NOTIFY_MESSAGE_STATUS = WM_USER + 218;    // wParam: status (0 delivered), lParam: message id
constexpr UINT WM_NOTIFY_MESSAGE_RECEIVED = WM_USER + 219;  // PopTextMessage drains
constexpr UINT WM_NOTIFY_INCOMING_CALL = WM_USER + 220;
constexpr UINT WM_NOTIFY_CALL_EVENT = WM_USER + 221;
constexpr UINT WM_NOTIFY_PING_RESULT = WM_USER + 228;  // wParam: transaction id, lParam: outcome
constexpr UINT WM_NOTIFY_INVITES = WM_USER + 231;
constexpr UINT WM_NOTIFY_INPUT_MUTE = WM_USER + 232;
constexpr UINT WM_NOTIFY_OUTPUT_MUTE = WM_USER + 233;

// _ITessaryServiceEvents, a dispatch interface: one event per window message, raised on
// every advised sink (IConnectionPointContainer, FindConnectionPoint with
// DIID__ITessaryServiceEvents) whenever the message is posted, whether or not a window
// is set. Events run on the thread that created the object, when that thread reads its
// messages (a read of a notification window, or win32::pump_apartment_calls). Their
// arguments are the message's wParam and then lParam, as many as `arguments` says, as
// VARIANTs of the types given.
struct service_event {
  UINT message;
  DISPID id;
  const wchar_t* name;
  UINT arguments;  // 0, 1 (wParam) or 2 (wParam, lParam)
  VARTYPE wparam_type, lparam_type;
};

inline constexpr service_event service_events[] = {
    {WM_NOTIFY_STARTED, 1, L"OnStarted", 1, VT_I4, VT_EMPTY},  // result
    {WM_NOTIFY_STOPPED, 2, L"OnStopped", 0, VT_EMPTY, VT_EMPTY},
    {WM_NOTIFY_REGISTERED, 3, L"OnRegistered", 1, VT_I4, VT_EMPTY},   // status
    {WM_NOTIFY_VERIFY_DONE, 4, L"OnVerifyDone", 1, VT_I4, VT_EMPTY},  // result
    {WM_NOTIFY_SIGNUP_DONE, 5, L"OnSignupDone", 1, VT_I4, VT_EMPTY},  // result
    {WM_NOTIFY_FIND_DONE, 6, L"OnFindDone", 0, VT_EMPTY, VT_EMPTY},
    {WM_NOTIFY_SUBSCRIBE_FAILED, 7, L"OnSubscribeFailed", 0, VT_EMPTY, VT_EMPTY},
    {WM_NOTIFY_PRESENCE, 8, L"OnPresence", 0, VT_EMPTY, VT_EMPTY},
    {WM_NOTIFY_FIND_MULTIPLE_DONE, 9, L"OnFindMultipleDone", 0, VT_EMPTY, VT_EMPTY},
    {WM_NOTIFY_MESSAGE_STATUS, 10, L"OnMessageStatus", 2, VT_I4, VT_UI4},  // status, messageID
    {WM_NOTIFY_MESSAGE_RECEIVED, 11, L"OnMessageReceived", 0, VT_EMPTY, VT_EMPTY},
    {WM_NOTIFY_INCOMING_CALL, 12, L"OnIncomingCall", 1, VT_UI4, VT_EMPTY},  // callID
    {WM_NOTIFY_CALL_EVENT, 13, L"OnCallEvent", 2, VT_UI4, VT_I4},           // callID, kind
    {WM_NOTIFY_PING_RESULT, 14, L"OnPingResult", 2, VT_UI4, VT_I4},         // transID, outcome
    {WM_NOTIFY_INVITES, 15, L"OnInvites", 1, VT_UI4, VT_EMPTY},             // count
    {WM_NOTIFY_INPUT_MUTE, 16, L"OnInputMute", 2, VT_I4, VT_I4},            // read status, set status
    {WM_NOTIFY_OUTPUT_MUTE, 17, L"OnOutputMute", 2, VT_I4, VT_I4},          // read status, set status
};

// Outcomes of WM_NOTIFY_PING_RESULT.
enum class ping_outcome : LPARAM { unreachable = 0, direct = 1, through_relay = 2 };

struct ITessaryService : IDispatch {
  virtual HRESULT Start(SHORT port, SHORT communicator_port, SHORT rtpPort, ULONG hwnd,
                        BSTR* product_version) = 0;                                                  // 1
  virtual HRESULT CreateUser(BSTR* username) = 0;                                                    // 2
  virtual HRESULT GetUserCount(SHORT* count) = 0;                                                    // 3
  virtual HRESULT PopUserName(BSTR* username) = 0;                                                   // 4
  virtual HRESULT GetPublicKey(BSTR* username, BSTR* publicKey) = 0;                                 // 5
  virtual HRESULT ServerSignup(BSTR* identity) = 0;                                                  // 6
  virtual HRESULT ServerVerify(BSTR* identity, BSTR* verification, BSTR* user) = 0;                  // 7
  virtual HRESULT FindUser(BSTR* user) = 0;                                                          // 8
  virtual HRESULT Stop(ULONG flag) = 0;                                                              // 9
  virtual HRESULT GetInvitesCount(BSTR user, ULONG* count) = 0;                                      // 11
  virtual HRESULT PopInvite(BSTR* name, BSTR* pubKey, BSTR* custMessage, LONG* bAuthenticated) = 0;  // 12
  virtual HRESULT SetNotificationHandle(ULONG handle) = 0;                                           // 13
  virtual HRESULT GetUsername(BSTR identity, BSTR* username) = 0;                                    // 14
  virtual HRESULT GetFindUserInfo(BSTR* userKey) = 0;                                                // 15
  virtual HRESULT UserSubscribe(BSTR username, BSTR userKey, ULONG subscribe) = 0;                   // 16
  virtual HRESULT RegisterUser(BSTR username, ULONG registerU) = 0;                                  // 17
  virtual HRESULT GetNotifyCount(ULONG* count) = 0;                                                  // 18
  virtual HRESULT PopNotify(BSTR* userKey, BSTR* status) = 0;                                        // 19
  virtual HRESULT FindMultipleUsers(BSTR users) = 0;                                                 // 20
  virtual HRESULT GetMultipleUsersKeys(BSTR* listUsers) = 0;                                         // 21
  virtual HRESULT SendTextMessage(BSTR text, BSTR destinationKey, BSTR fromUser, ULONG messageID,
                                  LONG bNoXRelay) = 0;                                                           // 22
  virtual HRESULT GetTextMessagesCount(ULONG* count) = 0;                                                        // 23
  virtual HRESULT PopTextMessage(BSTR* txtMessage, BSTR* toKey, BSTR* fromKey, ULONG* msgID, ULONG* msgTS) = 0;  // 24
  virtual HRESULT InviteVoiceChat(BSTR userKey) = 0;                                                             // 25
  virtual HRESULT DropVoiceChat() = 0;                                                                           // 26
  virtual HRESULT ChangeOnlineStatus(USHORT value) = 0;                                                          // 27
  virtual HRESULT InitializeVoiceChat(BSTR username) = 0;                                                        // 28
  virtual HRESULT UninitializeVoiceChat(USHORT value) = 0;                                                       // 29
  virtual HRESULT StartVoiceChat(BSTR toUser, ULONG cookie) = 0;                                                 // 30
  virtual HRESULT StopVoiceChat(ULONG callID) = 0;                                                               // 31
  virtual HRESULT UserInviteWithMessage(BSTR user, BSTR inviterID, BSTR inviteePubKey, BSTR inviteeID, BSTR message,
                                        ULONG* result) = 0;                         // 32
  virtual HRESULT InitClient(BSTR* username) = 0;                                   // 33
  virtual HRESULT PingUser(BSTR userKey, BSTR sourceUser, ULONG transID) = 0;       // 34
  virtual HRESULT AcceptVoiceChat(ULONG callID) = 0;                                // 35
  virtual HRESULT GetKeyForCallID(ULONG callID, BSTR* fromUser) = 0;                // 36
  virtual HRESULT RejectVoiceCall(ULONG callID) = 0;                                // 37
  virtual HRESULT GetStatsBuffer(LONG* bufID, LONG* buffPointer) = 0;               // 38
  virtual HRESULT SubmitStats(LONG bufID, ULONG elementsNum) = 0;                   // 39
  virtual HRESULT ImportAccount(BSTR content) = 0;                                  // 40
  virtual HRESULT ExportAccount(BSTR user, BSTR* content) = 0;                      // 41
  virtual HRESULT GetSubscribeStatus(BSTR publicKey, LONG* statusCode) = 0;         // 42
  virtual HRESULT PopSubscribeError(BSTR* userKey, LONG* status, LONG* found) = 0;  // 43
  virtual HRESULT OnboardingPing(INT state) = 0;                                    // 44
  virtual HRESULT MuteInput(LONG val) = 0;                                          // 45
  virtual HRESULT SetOutputDevice(LONG val) = 0;                                    // 46
  virtual HRESULT RequestInvites(BSTR username) = 0;                                // 47
  virtual HRESULT MuteOutput(LONG val) = 0;                                         // 48

 protected:
  ~ITessaryService() = default;
};

}  // namespace tsycore

extern "C" {
win32::HRESULT DllGetClassObject(const win32::CLSID& rclsid, const win32::IID& riid, void** object);
win32::HRESULT DllCanUnloadNow();
}
