// The client API's voice calls: two flags of the object's own gate some of them, and
// every SIP and media action is a command to the SIP thread. Call progress comes back
// through IClientNotify as WM_NOTIFY_INCOMING_CALL and WM_NOTIFY_CALL_EVENT, mutes as
// WM_NOTIFY_INPUT_MUTE and WM_NOTIFY_OUTPUT_MUTE.
#include "facade/service.h"

#include "useragent/pjsip_client.h"

namespace tsycore {

HRESULT CTessaryService::InitializeVoiceChat(BSTR username) {
  if (voice_initialized_) return S_FALSE;
  post_to_sip(WM_UA_INIT_VOICE, new UaCommand{{}, bstr_to_narrow(username), {}, 0, 0});
  voice_initialized_ = true;
  return S_OK;
}

HRESULT CTessaryService::UninitializeVoiceChat(USHORT) {
  if (!voice_initialized_ || in_call_) return S_FALSE;
  voice_initialized_ = false;
  return S_OK;
}

HRESULT CTessaryService::InviteVoiceChat(BSTR userKey) {
  if (!started_) return S_FALSE;
  post_to_sip(WM_UA_INVITE, new UaCommand{bstr_to_narrow(userKey), {}, {}, 0, 0});
  return S_OK;
}

HRESULT CTessaryService::StartVoiceChat(BSTR, ULONG) {
  if (in_call_ || !voice_initialized_) return S_FALSE;
  in_call_ = true;
  return S_OK;
}

HRESULT CTessaryService::StopVoiceChat(ULONG callID) {
  if (!voice_initialized_) return S_FALSE;
  post_to_sip(WM_UA_HANGUP, new UaCommand{{}, {}, {}, callID, 0});
  in_call_ = false;
  return S_OK;
}

HRESULT CTessaryService::DropVoiceChat() { return S_OK; }

HRESULT CTessaryService::AcceptVoiceChat(ULONG callID) {
  post_to_sip(WM_UA_ACCEPT_CALL, new UaCommand{{}, {}, {}, callID, 0});
  return S_OK;
}

HRESULT CTessaryService::RejectVoiceCall(ULONG callID) {
  post_to_sip(WM_UA_REJECT_CALL, new UaCommand{{}, {}, {}, callID, 0});
  return S_OK;
}

HRESULT CTessaryService::GetKeyForCallID(ULONG callID, BSTR* fromUser) {
  CPJSipClient* client = CPJSipClient::Instance();
  if (!client) return S_OK;
  if (!fromUser) return E_POINTER;
  const std::optional<std::string> key = client->KeyForCall(static_cast<int>(callID));
  *fromUser = narrow_to_bstr(key.value_or(""));
  return key ? S_OK : S_FALSE;
}

HRESULT CTessaryService::MuteInput(LONG val) {
  PostThreadMessageW(sip_thread_.id, WM_UA_MUTE_INPUT, static_cast<WPARAM>(val), 0);
  return S_OK;
}

HRESULT CTessaryService::MuteOutput(LONG val) {
  PostThreadMessageW(sip_thread_.id, WM_UA_MUTE_OUTPUT, static_cast<WPARAM>(val), 0);
  return S_OK;
}

HRESULT CTessaryService::SetOutputDevice(LONG val) {
  PostThreadMessageW(sip_thread_.id, WM_UA_OUTPUT_DEVICE, static_cast<WPARAM>(val), 0);
  return S_OK;
}

}  // namespace tsycore
