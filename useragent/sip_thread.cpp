#include "useragent/sip_thread.h"

#include "useragent/pjsip_client.h"

#include <memory>

namespace tsycore {
namespace {

using namespace win32;

// What the user agent does with one command. Messages other than WM_UA_REGISTER wait for
// the user agent to exist and are dropped until it does.
void handle(const ua_settings& settings, UINT message, const UaCommand* command) {
  if (message == WM_UA_REGISTER) {
    CPJSipClient* client = CPJSipClient::ObtainInstance(settings);
    if (!client || !command) return;
    const pj_status_t status = client->Register(command->str2, command->num != 0);
    if (status != PJ_SUCCESS && settings.notifier) settings.notifier->RegisterResult(status);
    return;
  }
  CPJSipClient* client = CPJSipClient::Instance();
  if (!client || !command) return;
  switch (message) {
    case WM_UA_SEND_MESSAGE:
      client->SendMessage(command->str1, command->str2, command->str3, command->num, command->flag != 0);
      break;
    case WM_UA_PING:
      client->Ping(command->str1, command->str2, command->num, false);
      break;
    case WM_UA_PING_RETRY:
      client->Ping(command->str1, command->str2, command->num, true);
      break;
    case WM_UA_SUBSCRIBE:
      client->Subscribe(command->str1, command->str2, command->num != 0);
      break;
    default:
      break;
  }
}

}  // namespace

bool carries_ua_command(UINT message) {
  switch (message) {
    case WM_UA_PING:
    case WM_UA_SEND_MESSAGE:
    case WM_UA_REGISTER:
    case WM_UA_SUBSCRIBE:
    case WM_UA_INVITE:
    case WM_UA_ACCEPT_CALL:
    case WM_UA_INIT_VOICE:
    case WM_UA_HANGUP:
    case WM_UA_REJECT_CALL:
    case WM_UA_PING_RETRY:
      return true;
    default:
      return false;
  }
}

void sip_thread_main(const ua_settings& settings, HANDLE ready) {
  MSG msg;
  PeekMessageW(&msg, WM_USER, WM_USER, PM_NOREMOVE);
  SetEvent(ready);
  while (GetMessageW(&msg, 0, 0) > 0) {
    std::unique_ptr<UaCommand> command(carries_ua_command(msg.message) ? reinterpret_cast<UaCommand*>(msg.wParam)
                                                                       : nullptr);
    handle(settings, msg.message, command.get());
  }
  // Commands posted after WM_QUIT are not handled, but their records are freed.
  while (PeekMessageW(&msg, 0, 0, PM_REMOVE)) {
    if (carries_ua_command(msg.message)) delete reinterpret_cast<UaCommand*>(msg.wParam);
  }
  CPJSipClient::DestroyInstance();
}

bool post_ua_command(DWORD thread_id, UINT message, UaCommand command) {
  auto record = std::make_unique<UaCommand>(std::move(command));
  if (!PostThreadMessageW(thread_id, message, reinterpret_cast<WPARAM>(record.get()), 0)) return false;
  record.release();
  return true;
}

sip_thread::sip_thread(const ua_settings& settings) : settings_(settings) {
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  thread_ = std::thread([this, ready] {
    id_ = GetCurrentThreadId();
    sip_thread_main(settings_, ready);
  });
  WaitForSingleObject(ready, INFINITE);
  CloseHandle(ready);
}

sip_thread::~sip_thread() {
  PostThreadMessageW(id_, WM_QUIT, 0, 0);
  if (thread_.joinable()) thread_.join();
}

}  // namespace tsycore
