// The calls whose subsystems are not built into the service yet (directory, voice calls,
// usage statistics, account transfer): each answers that the object is not in a state
// to do it, or the empty result its call names for an empty store.
#include "facade/service.h"

namespace tsycore {

// Registration server.
HRESULT CTessaryService::ServerSignup(BSTR*) { return S_FALSE; }
HRESULT CTessaryService::ServerVerify(BSTR*, BSTR*, BSTR*) { return S_FALSE; }
HRESULT CTessaryService::FindUser(BSTR*) { return S_FALSE; }
HRESULT CTessaryService::FindMultipleUsers(BSTR) { return S_FALSE; }
HRESULT CTessaryService::GetFindUserInfo(BSTR*) { return S_FALSE; }
HRESULT CTessaryService::GetMultipleUsersKeys(BSTR*) { return S_FALSE; }
HRESULT CTessaryService::RequestInvites(BSTR) { return S_FALSE; }
HRESULT CTessaryService::GetInvitesCount(BSTR, ULONG* count) {
  if (!count) return E_POINTER;
  *count = 0;
  return S_OK;
}
HRESULT CTessaryService::PopInvite(BSTR*, BSTR*, BSTR*, LONG*) { return E_FAIL; }  // the list is empty
HRESULT CTessaryService::UserInviteWithMessage(BSTR, BSTR, BSTR, BSTR, BSTR, ULONG*) { return S_FALSE; }
HRESULT CTessaryService::GetUsername(BSTR, BSTR*) { return S_FALSE; }
HRESULT CTessaryService::ImportAccount(BSTR) { return S_FALSE; }
HRESULT CTessaryService::ExportAccount(BSTR, BSTR*) { return S_FALSE; }

// Voice calls.
HRESULT CTessaryService::InviteVoiceChat(BSTR) { return S_FALSE; }
HRESULT CTessaryService::DropVoiceChat() { return S_FALSE; }
HRESULT CTessaryService::InitializeVoiceChat(BSTR) { return S_FALSE; }
HRESULT CTessaryService::UninitializeVoiceChat(USHORT) { return S_FALSE; }
HRESULT CTessaryService::StartVoiceChat(BSTR, ULONG) { return S_FALSE; }
HRESULT CTessaryService::StopVoiceChat(ULONG) { return S_FALSE; }
HRESULT CTessaryService::AcceptVoiceChat(ULONG) { return S_FALSE; }
HRESULT CTessaryService::GetKeyForCallID(ULONG, BSTR*) { return S_FALSE; }
HRESULT CTessaryService::RejectVoiceCall(ULONG) { return S_FALSE; }
HRESULT CTessaryService::MuteInput(LONG) { return S_FALSE; }
HRESULT CTessaryService::MuteOutput(LONG) { return S_FALSE; }
HRESULT CTessaryService::SetOutputDevice(LONG) { return S_FALSE; }

// Usage statistics.
HRESULT CTessaryService::GetStatsBuffer(LONG*, LONG*) { return S_FALSE; }
HRESULT CTessaryService::SubmitStats(LONG, ULONG) { return S_FALSE; }
HRESULT CTessaryService::OnboardingPing(INT) { return S_FALSE; }

}  // namespace tsycore
