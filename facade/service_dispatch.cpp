// Late binding of ITessaryService: the method table by DISPID (10 is not used), the type
// information made from it, and the class's identities and exported entry points.
#include "facade/service.h"
#include "win32/dispatch_table.h"
#include "win32/type_info.h"

namespace tsycore {

// Fixed identities for the class, the interface, the event interface, the type library and the app
// id. Clients bind by these values, so changing any of them breaks existing callers.
const CLSID CLSID_TessaryService = {0x6c1f3a52, 0x9d04, 0x4e7b, {0x8a, 0x31, 0x5f, 0x2e, 0x90, 0xc4, 0x7b, 0x1d}};
const IID IID_ITessaryService = {0x2b8e7d10, 0x43a9, 0x4c55, {0x9e, 0x6f, 0x11, 0xd2, 0x3a, 0x87, 0xc0, 0x5e}};
const IID DIID__ITessaryServiceEvents = {0x9f4d2c61, 0x7a1b, 0x4f30, {0xb2, 0x5c, 0x6e, 0x08, 0xd9, 0x41, 0x3f, 0xa7}};
const GUID LIBID_TSYServiceCoreLib = {0x4e0a9b37, 0x2c6d, 0x4a18, {0x91, 0x7e, 0xc3, 0x55, 0x0f, 0x62, 0xb8, 0x94}};
const GUID APPID_TSYServiceCore = {0xd37c5e08, 0x1b92, 0x4d6a, {0xa4, 0x03, 0x7c, 0xe1, 0x58, 0x2f, 0x96, 0x3b}};

namespace {

using win32::invoke_method;
using S = CTessaryService;

// Each entry maps a DISPID and a name to a thunk that unpacks DISPPARAMS into the member's
// arguments. GetIDsOfNames, Invoke and the type information all read this one table, so a method
// is exposed by adding a single row. Clients may keep DISPIDs, so existing numbers must not be
// reused or renumbered.
const win32::dispatch_entry<S> method_table[] = {
    {1, L"Start", &invoke_method<&S::Start>},
    {2, L"CreateUser", &invoke_method<&S::CreateUser>},
    {3, L"GetUserCount", &invoke_method<&S::GetUserCount>},
    {4, L"PopUserName", &invoke_method<&S::PopUserName, true>},
    {5, L"GetPublicKey", &invoke_method<&S::GetPublicKey>},
    {6, L"ServerSignup", &invoke_method<&S::ServerSignup>},
    {7, L"ServerVerify", &invoke_method<&S::ServerVerify>},
    {8, L"FindUser", &invoke_method<&S::FindUser>},
    {9, L"Stop", &invoke_method<&S::Stop>},
    {11, L"GetInvitesCount", &invoke_method<&S::GetInvitesCount, true>},
    {12, L"PopInvite", &invoke_method<&S::PopInvite>},
    {13, L"SetNotificationHandle", &invoke_method<&S::SetNotificationHandle>},
    {14, L"GetUsername", &invoke_method<&S::GetUsername, true>},
    {15, L"GetFindUserInfo", &invoke_method<&S::GetFindUserInfo, true>},
    {16, L"UserSubscribe", &invoke_method<&S::UserSubscribe>},
    {17, L"RegisterUser", &invoke_method<&S::RegisterUser>},
    {18, L"GetNotifyCount", &invoke_method<&S::GetNotifyCount, true>},
    {19, L"PopNotify", &invoke_method<&S::PopNotify>},
    {20, L"FindMultipleUsers", &invoke_method<&S::FindMultipleUsers>},
    {21, L"GetMultipleUsersKeys", &invoke_method<&S::GetMultipleUsersKeys, true>},
    {22, L"SendTextMessage", &invoke_method<&S::SendTextMessage>},
    {23, L"GetTextMessagesCount", &invoke_method<&S::GetTextMessagesCount, true>},
    {24, L"PopTextMessage", &invoke_method<&S::PopTextMessage>},
    {25, L"InviteVoiceChat", &invoke_method<&S::InviteVoiceChat>},
    {26, L"DropVoiceChat", &invoke_method<&S::DropVoiceChat>},
    {27, L"ChangeOnlineStatus", &invoke_method<&S::ChangeOnlineStatus>},
    {28, L"InitializeVoiceChat", &invoke_method<&S::InitializeVoiceChat>},
    {29, L"UninitializeVoiceChat", &invoke_method<&S::UninitializeVoiceChat>},
    {30, L"StartVoiceChat", &invoke_method<&S::StartVoiceChat>},
    {31, L"StopVoiceChat", &invoke_method<&S::StopVoiceChat>},
    {32, L"UserInviteWithMessage", &invoke_method<&S::UserInviteWithMessage, true>},
    {33, L"InitClient", &invoke_method<&S::InitClient>},
    {34, L"PingUser", &invoke_method<&S::PingUser>},
    {35, L"AcceptVoiceChat", &invoke_method<&S::AcceptVoiceChat>},
    {36, L"GetKeyForCallID", &invoke_method<&S::GetKeyForCallID>},
    {37, L"RejectVoiceCall", &invoke_method<&S::RejectVoiceCall>},
    {38, L"GetStatsBuffer", &invoke_method<&S::GetStatsBuffer>},
    {39, L"SubmitStats", &invoke_method<&S::SubmitStats>},
    {40, L"ImportAccount", &invoke_method<&S::ImportAccount>},
    {41, L"ExportAccount", &invoke_method<&S::ExportAccount>},
    {42, L"GetSubscribeStatus", &invoke_method<&S::GetSubscribeStatus, true>},
    {43, L"PopSubscribeError", &invoke_method<&S::PopSubscribeError, true>},
    {44, L"OnboardingPing", &invoke_method<&S::OnboardingPing>},
    {45, L"MuteInput", &invoke_method<&S::MuteInput>},
    {46, L"SetOutputDevice", &invoke_method<&S::SetOutputDevice>},
    {47, L"RequestInvites", &invoke_method<&S::RequestInvites>},
    {48, L"MuteOutput", &invoke_method<&S::MuteOutput>},
};

// The one class factory that DllGetClassObject hands out for CLSID_TessaryService.
class_factory<CTessaryService> factory;

// Built once, on first use, from method_table; C++ makes the initialization of a function-local
// static thread-safe. GetTypeInfo makes its type information from this description.
const win32::dispatch_description& description() {
  static const auto d =
      win32::describe_dispatch<ITessaryService>(method_table, IID_ITessaryService, L"ITessaryService", true);
  return d;
}

}  // namespace

// The object describes itself with exactly one type information, at index 0.
HRESULT CTessaryService::GetTypeInfoCount(UINT* count) {
  if (!count) return E_POINTER;
  *count = 1;
  return S_OK;
}

// *info is cleared first, so it is null on every failure. Any index other than 0 gives
// DISP_E_BADINDEX, and the LCID is ignored.
HRESULT CTessaryService::GetTypeInfo(UINT index, LCID, ITypeInfo** info) {
  if (!info) return E_POINTER;
  *info = nullptr;
  if (index != 0) return win32::DISP_E_BADINDEX;
  return win32::create_type_info(description(), info);
}

// Resolves names against the same table that Invoke uses, so each name's DISPID is the number
// listed in method_table.
HRESULT CTessaryService::GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
  return win32::dispatch_ids_of_names(method_table, riid, names, count, ids);
}

// Dispatches by DISPID through method_table. The LCID, EXCEPINFO and argument-error pointers are
// not used here.
HRESULT CTessaryService::Invoke(DISPID id, REFIID riid, LCID, uint16_t flags, DISPPARAMS* params, VARIANT* result,
                                EXCEPINFO*, UINT*) {
  return win32::dispatch_invoke(method_table, *this, id, riid, flags, params, result);
}

}  // namespace tsycore

using namespace win32;

// *object is cleared first. Only CLSID_TessaryService is served, and the factory's own
// QueryInterface decides which riid values succeed.
extern "C" HRESULT DllGetClassObject(const CLSID& rclsid, const IID& riid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (!(rclsid == tsycore::CLSID_TessaryService)) return CLASS_E_CLASSNOTAVAILABLE;
  return tsycore::factory.QueryInterface(riid, object);
}

// Allows the DLL to unload only when the module lock count is zero.
extern "C" HRESULT DllCanUnloadNow() { return module_lock_count() == 0 ? S_OK : S_FALSE; }
