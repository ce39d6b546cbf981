#include "tools/tessary/chat_session.h"
#include "tools/tessary/service_object.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

namespace tessary_tool {

using namespace win32;
using namespace tsycore;

namespace {

// A UDP port on loopback that is free right now.
uint16_t free_loopback_port() {
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  uint16_t port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  ::close(s);
  return port;
}

bstr_ptr to_bstr(const std::string& text) { return bstr_ptr(narrow_to_bstr(text)); }

std::string take(BSTR text) {
  bstr_ptr owned(text);
  return bstr_to_narrow(text);
}

std::string status_text(WPARAM status) {
  switch (status) {
    case 0: return "delivered";
    case 404: return "not delivered: no such contact (404)";
    case 480: return "not delivered: contact unreachable (480)";
    default: return "not delivered (" + std::to_string(status) + ")";
  }
}

constexpr int start_seconds = 15;
constexpr int register_seconds = 10;
constexpr int stop_seconds = 40;
constexpr SHORT rtp_port = 0;

}  // namespace

chat_session::chat_session(session_options options, contact_book& contacts, printer print)
    : options_(std::move(options)), contacts_(contacts), print_(std::move(print)) {}

chat_session::~chat_session() { close(); }

const char* chat_session::help_text() {
  return "commands:\n"
         "  TEXT                send TEXT to the current contact\n"
         "  /msg NAME TEXT      send TEXT to a contact (name, key or key prefix)\n"
         "  /to NAME            make NAME the current contact\n"
         "  /add KEY [NAME]     add a contact by public key and follow its presence\n"
         "  /contacts           list contacts with their presence\n"
         "  /ping NAME          check whether a contact's device can be reached\n"
         "  /call NAME          call a contact\n"
         "  /answer, /reject    answer or turn down the call that rings\n"
         "  /hangup             end the call\n"
         "  /mute [in|out] [off] mute (or with off restore) the microphone or the speaker\n"
         "  /whoami             show your public key\n"
         "  /help               this text\n"
         "  /quit or Ctrl-D     sign out and leave";
}

bool chat_session::open(std::string& reason, bool follow) {
  window_ = tsy::create_notification_window();
  if (!window_) {
    reason = "cannot create a notification window";
    return false;
  }
  service_ = create_service_object(reason);
  if (!service_) return false;

  const uint16_t ua_port = free_loopback_port(), communicator_port = free_loopback_port();
  if (!ua_port || !communicator_port) {
    reason = "no free loopback port";
    return false;
  }
  bstr_ptr version = to_bstr("tessary 0.1");
  BSTR v = version.get();
  service_->Start(static_cast<SHORT>(ua_port), static_cast<SHORT>(communicator_port), rtp_port, window_, &v);
  tsy::window_message m;
  if (!wait_for(WM_NOTIFY_STARTED, start_seconds, m)) {
    reason = "the service did not start";
    return false;
  }

  bstr_ptr user = to_bstr(options_.user);
  if (service_->RegisterUser(user.get(), 1) != S_OK) {
    reason = "the service refused to sign in";
    return false;
  }
  if (!wait_for(WM_NOTIFY_REGISTERED, register_seconds, m)) {
    reason = "no answer from the communicator when signing in";
    return false;
  }
  if (m.wParam != 200) {
    reason = "signing in failed with status " + std::to_string(m.wParam);
    return false;
  }
  BSTR u = user.get(), key = nullptr;
  service_->GetPublicKey(&u, &key);
  own_key_ = take(key);
  service_->InitializeVoiceChat(user.get());
  print_("signed in as " + options_.user + " (" + own_key_ + ")");

  if (!follow) return true;
  for (const auto& c : contacts_.all()) subscribe(c.key);
  if (!contacts_.all().empty()) current_ = contacts_.all().front().key;
  return true;
}

void chat_session::close() {
  if (service_) {
    bstr_ptr user = to_bstr(options_.user);
    if (!own_key_.empty()) service_->RegisterUser(user.get(), 0);
    service_->Stop(0);
    tsy::window_message m;
    wait_for(WM_NOTIFY_STOPPED, stop_seconds, m);
    service_->Release();
    service_ = nullptr;
  }
  if (window_) {
    tsy::destroy_notification_window(window_);
    window_ = 0;
  }
}

int chat_session::window_fd() const { return tsy::notification_window_fd(window_); }

bool chat_session::wait_for(UINT message, int seconds, tsy::window_message& out) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    auto m = tsy::wait_window_message(window_, left);
    if (!m) return false;
    if (m->message == message) {
      out = *m;
      return true;
    }
    handle(*m);
  }
}

void chat_session::drain() {
  while (auto m = tsy::peek_window_message(window_)) handle(*m);
}

void chat_session::handle(const tsy::window_message& m) {
  switch (m.message) {
    case WM_NOTIFY_PRESENCE: show_presence(); break;
    case WM_NOTIFY_MESSAGE_RECEIVED: show_messages(); break;
    case WM_NOTIFY_MESSAGE_STATUS: {
      const auto id = static_cast<ULONG>(m.lParam);
      const auto found = in_flight_.find(id);
      if (found == in_flight_.end()) break;
      if (!options_.echo || m.wParam != 0)
        print_("  [#" + std::to_string(id) + " to " + contacts_.display(found->second) + ": " + status_text(m.wParam) +
               "]");
      in_flight_.erase(found);
      break;
    }
    case WM_NOTIFY_PING_RESULT: {
      const auto found = pings_.find(static_cast<ULONG>(m.wParam));
      if (found == pings_.end()) break;
      static constexpr const char* outcomes[] = {"unreachable", "reachable directly", "reachable through the relay"};
      const auto outcome = static_cast<size_t>(m.lParam);
      print_("ping " + contacts_.display(found->second) + ": " + (outcome < 3 ? outcomes[outcome] : "unknown"));
      pings_.erase(found);
      break;
    }
    case WM_NOTIFY_SUBSCRIBE_FAILED:
      for (;;) {
        BSTR key = nullptr;
        LONG status = 0, found = 0;
        service_->PopSubscribeError(&key, &status, &found);
        const std::string k = take(key);
        if (!found) break;
        print_("* cannot follow " + contacts_.display(k) + " (status " + std::to_string(status) + ")");
      }
      break;
    case WM_NOTIFY_REGISTERED:
      if (m.wParam != 200) print_("* the communicator answered " + std::to_string(m.wParam) + " to signing in");
      break;
    case WM_NOTIFY_STOPPED: print_("* the service stopped"); break;
    case WM_NOTIFY_INCOMING_CALL: incoming_call(static_cast<ULONG>(m.wParam)); break;
    case WM_NOTIFY_CALL_EVENT: call_event(static_cast<ULONG>(m.wParam), m.lParam); break;
    case WM_NOTIFY_INPUT_MUTE:
    case WM_NOTIFY_OUTPUT_MUTE: {
      const char* what = m.message == WM_NOTIFY_INPUT_MUTE ? "microphone" : "speaker";
      if (m.lParam != 0)
        print_(std::string("* the ") + what + " level could not be set (" + std::to_string(m.lParam) + ")");
      else
        print_(std::string("* ") + what + " level set");
      break;
    }
    default: break;
  }
}

void chat_session::incoming_call(ULONG call) {
  BSTR key = nullptr;
  service_->GetKeyForCallID(call, &key);
  const std::string caller = take(key);
  calls_[call] = caller;
  if (options_.echo) {
    service_->StartVoiceChat(nullptr, 0);
    service_->AcceptVoiceChat(call);
    active_call_ = call;
    return;
  }
  ringing_ = call;
  print_("* " + contacts_.display(caller) + " is calling: /answer or /reject");
}

void chat_session::call_event(ULONG call, LPARAM kind) {
  if (!calls_.count(call)) {
    BSTR key = nullptr;
    if (service_->GetKeyForCallID(call, &key) == S_OK)
      calls_[call] = take(key);
    else
      take(key);
  }
  const auto known = calls_.find(call);
  const std::string who = known == calls_.end() ? "call " + std::to_string(call) : contacts_.display(known->second);
  switch (kind) {
    case 6:
      active_call_ = call;
      if (!options_.echo) print_("* calling " + who + " (/hangup to give up)");
      break;
    case 4:
      if (!options_.echo) print_("* in a call with " + who + " (/mute, /hangup)");
      break;
    case 5:
      if (!options_.echo) print_("* the call with " + who + " ended");
      if (ringing_ == call) ringing_.reset();
      if (active_call_ == call) {
        active_call_.reset();
        service_->StopVoiceChat(call);
      }
      break;
    default: break;
  }
}

void chat_session::call_command(const std::string& verb, const std::string& argument) {
  if (verb == "/call") {
    const contact* c = contacts_.find(argument);
    if (!c) {
      print_("no contact " + (argument.empty() ? std::string("given") : argument));
      return;
    }
    bstr_ptr key = to_bstr(c->key);
    service_->StartVoiceChat(key.get(), 0);
    if (service_->InviteVoiceChat(key.get()) != S_OK) print_("cannot call now: the service is not started");
    return;
  }
  if (verb == "/answer" || verb == "/reject") {
    if (!ringing_) {
      print_("no call is ringing");
      return;
    }
    const ULONG call = *ringing_;
    ringing_.reset();
    if (verb == "/answer") {
      service_->StartVoiceChat(nullptr, 0);
      service_->AcceptVoiceChat(call);
      active_call_ = call;
    } else {
      service_->RejectVoiceCall(call);
    }
    return;
  }
  if (verb == "/hangup") {
    if (!active_call_) {
      print_("no call to end");
      return;
    }
    service_->StopVoiceChat(*active_call_);
    return;
  }
  // /mute [in|out] [off]
  std::istringstream words(argument);
  std::string first, second;
  words >> first >> second;
  const bool output = first == "out";
  const bool restore = first == "off" || second == "off";
  if (output)
    service_->MuteOutput(restore ? 0 : 1);
  else
    service_->MuteInput(restore ? 0 : 1);
}

void chat_session::show_presence() {
  for (;;) {
    ULONG count = 0;
    service_->GetNotifyCount(&count);
    if (count == 0) return;
    BSTR key = nullptr, status = nullptr;
    service_->PopNotify(&key, &status);
    const std::string k = take(key), s = take(status);
    if (k.empty() || presence_[k] == s) continue;
    const bool first_report = presence_[k].empty();
    presence_[k] = s;
    // "closed" before anything else is no news: a contact starts out offline.
    if (options_.echo || (first_report && s != "open")) continue;
    print_("* " + contacts_.display(k) + (s == "open" ? " is online" : " is offline"));
  }
}

void chat_session::show_messages() {
  for (;;) {
    ULONG count = 0;
    service_->GetTextMessagesCount(&count);
    if (count == 0) return;
    BSTR text = nullptr, to = nullptr, from = nullptr;
    ULONG id = 0, stamp = 0;
    if (service_->PopTextMessage(&text, &to, &from, &id, &stamp) != S_OK) return;
    bstr_ptr owned(text);
    const std::string body = bstr_to_narrow(text);
    take(to);
    const std::string sender = take(from);
    if (options_.echo) {
      std::string ignored;
      if (!contacts_.by_key(sender) && contacts_.add(sender, "", ignored)) subscribe(sender);
      if (const contact* c = contacts_.by_key(sender)) send(*c, body);
      continue;
    }
    print_(contacts_.display(sender) + ": " + body);
  }
}

void chat_session::subscribe(const std::string& key) {
  bstr_ptr user = to_bstr(options_.user), contact_key = to_bstr(key);
  service_->UserSubscribe(user.get(), contact_key.get(), 1);
}

void chat_session::send(const contact& to, const std::string& text) {
  const ULONG id = next_id_++;
  bstr_ptr body = to_bstr(text), key = to_bstr(to.key), user = to_bstr(options_.user);
  in_flight_[id] = to.key;
  // Relay allowed: a contact behind a strict NAT is still reached.
  service_->SendTextMessage(body.get(), key.get(), user.get(), id, 1);
  if (!options_.echo) print_("  [#" + std::to_string(id) + " to " + to.name + ": sending]");
}

void chat_session::typed(const std::string& line) {
  if (line.empty()) return;
  if (line.front() == '/') {
    command(line);
    return;
  }
  const contact* to = contacts_.by_key(current_);
  if (!to) {
    print_("no current contact: /add KEY NAME, then /to NAME");
    return;
  }
  send(*to, line);
}

void chat_session::command(const std::string& line) {
  std::istringstream words(line);
  std::string verb, first;
  words >> verb >> first;
  std::string rest;
  std::getline(words >> std::ws, rest);

  if (verb == "/quit" || verb == "/exit") {
    quit_ = true;
  } else if (verb == "/help") {
    print_(help_text());
  } else if (verb == "/whoami") {
    print_(options_.user + " " + own_key_);
  } else if (verb == "/add") {
    std::string reason;
    if (!contacts_.add(first, rest, reason)) {
      print_("cannot add: " + reason);
      return;
    }
    subscribe(first);
    if (current_.empty()) current_ = first;
    print_("added " + contacts_.display(first));
  } else if (verb == "/contacts") {
    if (contacts_.all().empty()) print_("no contacts yet: /add KEY NAME");
    for (const auto& c : contacts_.all()) {
      const auto p = presence_.find(c.key);
      const char* state = p == presence_.end() ? "unknown" : p->second == "open" ? "online" : "offline";
      print_((c.key == current_ ? "> " : "  ") + c.name + "  " + state + "  " + c.key);
    }
  } else if (verb == "/call" || verb == "/answer" || verb == "/reject" || verb == "/hangup" || verb == "/mute") {
    call_command(verb, rest.empty() ? first : first + " " + rest);
  } else if (verb == "/to" || verb == "/msg" || verb == "/ping") {
    const contact* c = contacts_.find(first);
    if (!c) {
      print_("no contact " + (first.empty() ? std::string("given") : first));
      return;
    }
    if (verb == "/to") {
      current_ = c->key;
      print_("talking to " + c->name);
    } else if (verb == "/msg") {
      if (rest.empty())
        print_("usage: /msg NAME TEXT");
      else
        send(*c, rest);
    } else {
      const ULONG id = next_id_++;
      pings_[id] = c->key;
      bstr_ptr key = to_bstr(c->key), user = to_bstr(options_.user);
      service_->PingUser(key.get(), user.get(), id);
    }
  } else {
    print_("unknown command " + verb + " (/help lists them)");
  }
}

}  // namespace tessary_tool
