// The calls whose subsystems are not built into the service yet (voice calls, usage
// statistics): each answers that the object is not in a state
// to do it, or the empty result its call names for an empty store.
#include "facade/service.h"

namespace tsycore {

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

}  // namespace tsycore
