// One installation driven through the service's interface, for tests that run two of
// them in separate processes (the user agent is one per process). Reads commands from
// standard input and writes what the service reports to standard output, a line each.
//
//   start                       -> started RESULT
//   register USER               -> registered STATUS
//   key USER                    -> key USER HEX
//   subscribe USER KEY
//   send ID KEY USER TEXT...    -> sent ID NS, later status ID STATUS
//   ping ID KEY USER            -> ping ID OUTCOME
//   online VALUE                   (ChangeOnlineStatus)
//   voice USER                  -> voice RESULT    (InitializeVoiceChat; RESULT 0 S_OK, 1 S_FALSE)
//   call KEY                    -> calling RESULT  (InviteVoiceChat)
//   answer ID / reject ID / hangup ID
//   mute_input V / mute_output V
//   callkey ID                  -> callkey ID RESULT KEY
//   stop                        -> stopped
//   quit                           (releases the object and exits)
// and, as they arrive: incoming ID KEY, call ID KIND (4 media, 5 ended, 6 calling),
// input_mute READ SET, output_mute READ SET, presence KEY STATUS, received FROM TO ID STAMP TEXT (followed by
// arrived ID NS), subscribe_failed. NS is CLOCK_MONOTONIC in nanoseconds, the same clock in
// every process, taken right before SendTextMessage and right when the received
// notification is taken from the window.
#include "facade/tessary_service.h"
#include "platform/app_data.h"
#include "platform/deployment.h"
#include "platform/log.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

using namespace win32;
using namespace tsycore;

namespace {

uint16_t free_loopback_port() {
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
  ::close(s);
  return ntohs(a.sin_port);
}

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::string monotonic_ns() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::to_string(int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec);
}

std::string take(BSTR text) {
  bstr_ptr owned(text);
  return bstr_to_narrow(text);
}

class peer {
 public:
  explicit peer(ITessaryService* s) : service_(s), window_(tsy::create_notification_window()) {}
  int window_fd() const { return tsy::notification_window_fd(window_); }

  void drain() {
    while (auto m = tsy::peek_window_message(window_)) {
      switch (m->message) {
        case WM_NOTIFY_STARTED: say("started " + std::to_string(m->wParam)); break;
        case WM_NOTIFY_STOPPED: say("stopped"); break;
        case WM_NOTIFY_REGISTERED: say("registered " + std::to_string(m->wParam)); break;
        case WM_NOTIFY_MESSAGE_STATUS: say("status " + std::to_string(m->lParam) + " " + std::to_string(m->wParam)); break;
        case WM_NOTIFY_PING_RESULT: say("ping " + std::to_string(m->wParam) + " " + std::to_string(m->lParam)); break;
        case WM_NOTIFY_SUBSCRIBE_FAILED: say("subscribe_failed"); break;
        case WM_NOTIFY_INCOMING_CALL: {
          BSTR key = nullptr;
          service_->GetKeyForCallID(static_cast<ULONG>(m->wParam), &key);
          say("incoming " + std::to_string(m->wParam) + " " + take(key));
          break;
        }
        case WM_NOTIFY_CALL_EVENT: say("call " + std::to_string(m->wParam) + " " + std::to_string(m->lParam)); break;
        case WM_NOTIFY_INPUT_MUTE: say("input_mute " + std::to_string(m->wParam) + " " + std::to_string(m->lParam)); break;
        case WM_NOTIFY_OUTPUT_MUTE: say("output_mute " + std::to_string(m->wParam) + " " + std::to_string(m->lParam)); break;
        case WM_NOTIFY_PRESENCE:
          for (;;) {
            ULONG count = 0;
            service_->GetNotifyCount(&count);
            if (!count) break;
            BSTR key = nullptr, status = nullptr;
            service_->PopNotify(&key, &status);
            const std::string k = take(key);
            say("presence " + k + " " + take(status));
          }
          break;
        case WM_NOTIFY_MESSAGE_RECEIVED: {
          const std::string arrived = monotonic_ns();
          for (;;) {
            ULONG count = 0;
            service_->GetTextMessagesCount(&count);
            if (!count) break;
            BSTR text = nullptr, to = nullptr, from = nullptr;
            ULONG id = 0, stamp = 0;
            service_->PopTextMessage(&text, &to, &from, &id, &stamp);
            const std::string body = take(text), t = take(to), f = take(from);
            say("received " + f + " " + t + " " + std::to_string(id) + " " + std::to_string(stamp) + " " + body);
            say("arrived " + std::to_string(id) + " " + arrived);
          }
          break;
        }
        default: break;
      }
    }
  }

  bool command(const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "start") {
      bstr_ptr version(narrow_to_bstr("api-peer"));
      BSTR v = version.get();
      service_->Start(static_cast<SHORT>(free_loopback_port()), static_cast<SHORT>(free_loopback_port()), 0, window_, &v);
    } else if (verb == "register") {
      std::string user;
      in >> user;
      bstr_ptr u(narrow_to_bstr(user));
      if (service_->RegisterUser(u.get(), 1) != S_OK) say("registered refused");
    } else if (verb == "key") {
      std::string user;
      in >> user;
      bstr_ptr u(narrow_to_bstr(user));
      BSTR name = u.get(), key = nullptr;
      service_->GetPublicKey(&name, &key);
      say("key " + user + " " + take(key));
    } else if (verb == "subscribe") {
      std::string user, key;
      in >> user >> key;
      bstr_ptr u(narrow_to_bstr(user)), k(narrow_to_bstr(key));
      if (service_->UserSubscribe(u.get(), k.get(), 1) != S_OK) say("subscribe refused");
    } else if (verb == "send") {
      ULONG id = 0;
      std::string key, user, text;
      in >> id >> key >> user;
      std::getline(in >> std::ws, text);
      bstr_ptr t(narrow_to_bstr(text)), k(narrow_to_bstr(key)), u(narrow_to_bstr(user));
      const std::string sent = monotonic_ns();
      service_->SendTextMessage(t.get(), k.get(), u.get(), id, 1);
      say("sent " + std::to_string(id) + " " + sent);
    } else if (verb == "ping") {
      ULONG id = 0;
      std::string key, user;
      in >> id >> key >> user;
      bstr_ptr k(narrow_to_bstr(key)), u(narrow_to_bstr(user));
      service_->PingUser(k.get(), u.get(), id);
    } else if (verb == "online") {
      int value = 1;
      in >> value;
      service_->ChangeOnlineStatus(static_cast<USHORT>(value));
    } else if (verb == "voice") {
      std::string user;
      in >> user;
      bstr_ptr u(narrow_to_bstr(user));
      say("voice " + std::to_string(service_->InitializeVoiceChat(u.get())));
    } else if (verb == "call") {
      std::string key;
      in >> key;
      bstr_ptr k(narrow_to_bstr(key));
      say("calling " + std::to_string(service_->InviteVoiceChat(k.get())));
    } else if (verb == "answer" || verb == "reject" || verb == "hangup" || verb == "callkey") {
      ULONG id = 0;
      in >> id;
      if (verb == "answer") service_->AcceptVoiceChat(id);
      else if (verb == "reject") service_->RejectVoiceCall(id);
      else if (verb == "hangup") service_->StopVoiceChat(id);
      else {
        BSTR key = nullptr;
        const HRESULT result = service_->GetKeyForCallID(id, &key);
        say("callkey " + std::to_string(id) + " " + std::to_string(result) + " " + take(key));
      }
    } else if (verb == "mute_input" || verb == "mute_output") {
      LONG value = 0;
      in >> value;
      if (verb == "mute_input") service_->MuteInput(value);
      else service_->MuteOutput(value);
    } else if (verb == "stop") {
      service_->Stop(0);
    } else if (verb == "quit") {
      return false;
    }
    return true;
  }

 private:
  ITessaryService* service_;
  HWND window_;
};

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--data-dir") tsy::set_app_data_dir_override(argv[i + 1]);
    else if (option == "--deployment") tsy::load_deployment(argv[i + 1]);
  }
  static std::ofstream log(tsy::app_data_dir_base() / "api-peer.log", std::ios::app);
  tsy::set_log_sink([](std::string_view line) { log << line << std::endl; });

  IClassFactory* factory = nullptr;
  if (FAILED(DllGetClassObject(CLSID_TessaryService, IID_IClassFactory, reinterpret_cast<void**>(&factory)))) return 1;
  ITessaryService* service = nullptr;
  if (FAILED(factory->CreateInstance(nullptr, IID_ITessaryService, reinterpret_cast<void**>(&service)))) return 1;
  factory->Release();
  {
    peer p(service);
    say("ready");
    std::string pending;
    bool running = true;
    while (running) {
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {p.window_fd(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents & POLLIN) p.drain();
      if (!(fds[0].revents & (POLLIN | POLLHUP))) continue;
      char buffer[1024];
      const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (got <= 0) break;
      pending.append(buffer, static_cast<size_t>(got));
      for (size_t end; running && (end = pending.find('\n')) != std::string::npos;) {
        const std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        running = p.command(line);
      }
    }
  }
  service->Release();
  say("released");
  return 0;
}
