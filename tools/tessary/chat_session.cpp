/*
 * Runs an interactive chat and call session over a service object that reports its events as
 * window messages. open() creates the window, starts the service, signs in and follows the
 * contacts. typed() takes each input line, while drain() and wait_for() pass pending messages to
 * handle(), which dispatches them to presence, text, delivery, ping and call handling. Maps keyed
 * by message, ping and call ids (in_flight_, waiting_, pings_, calls_) link later notifications to
 * the contact they concern. Sent and received texts go to chat_history and are sealed on the
 * background worker. Echo mode answers texts and calls by itself and prints little; close() undoes
 * open().
 */
#include "tools/tessary/chat_session.h"
#include "tools/tessary/service_object.h"

#include "platform/deployment.h"
#include "platform/log.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <sstream>

namespace tessary_tool {

using namespace win32;
using namespace tsycore;

namespace {

// A UDP port on loopback that is free right now.
uint16_t free_loopback_port() {
  // Binds a UDP socket to port 0 on loopback so the system picks a port, reads the port back with
  // getsockname, then closes the socket. Any failure gives 0, which open() treats as no free port.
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

// The bstr_ptr owns the string, so it is freed when take returns, after the conversion.
std::string take(BSTR text) {
  bstr_ptr owned(text);
  return bstr_to_narrow(text);
}

// Local wall-clock time as "HH:MM", or "YYYY-MM-DD HH:MM" with the date.
std::string clock_text(int64_t seconds, bool with_date = false) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, with_date ? "%Y-%m-%d %H:%M" : "%H:%M", &local);
  return text;
}

int64_t now_seconds() { return static_cast<int64_t>(std::time(nullptr)); }

// Also true for an empty line, since no character is found.
bool blank(const std::string& text) { return text.find_first_not_of(" \t") == std::string::npos; }

constexpr size_t history_shown = 20;
// Delivery statuses: 480 puts the message in waiting_, and 404 gets its own advice in
// delivery_text.
constexpr int status_unreachable = 480;
constexpr int status_not_followed = 404;

// Limits in seconds for wait_for while starting, signing in and stopping.
constexpr int start_seconds = 15;
constexpr int register_seconds = 10;
constexpr int stop_seconds = 40;
constexpr SHORT rtp_port = 0;

}  // namespace

// The history size limit comes from the deployment's chat_history_bytes; notifier_ is given
// worker_ and is enabled only with notify set and echo off.
chat_session::chat_session(session_options options, contact_book& contacts, printer print)
    : options_(std::move(options)),
      contacts_(contacts),
      print_(std::move(print)),
      history_(options_.data_folder / "history", tsy::current_deployment().chat_history_bytes),
      notifier_(worker_, options_.notify && !options_.echo) {}

// close() resets service_ and window_, so a second call does nothing.
chat_session::~chat_session() { close(); }

const char* chat_session::help_text() {
  return "commands:\n"
         "  TEXT                send TEXT to the current contact\n"
         "  /msg NAME TEXT      send TEXT to a contact (name, key or key prefix)\n"
         "  /to NAME            make NAME the current contact (says how many are unread)\n"
         "  /add KEY [NAME]     add a contact by public key and follow its presence\n"
         "  /remove NAME        remove a contact and stop following it\n"
         "  /contacts           list contacts with their presence (* marks the current one)\n"
         "  /history [NAME] [N] the last N messages with NAME (default: current contact, 20)\n"
         "  /ping NAME          check whether a contact's device can be reached\n"
         "  /call NAME          call a contact\n"
         "  /answer, /reject    answer or turn down the call that rings\n"
         "  /hangup             end the call\n"
         "  /mute [in|out] [off] during a call: mute (or with off restore) the microphone (in,\n"
         "                      the default) or the speaker (out)\n"
         "  /whoami             show your public key\n"
         "  /help               this text\n"
         "  /quit or Ctrl-D     sign out and leave (Ctrl-C clears the line, Up recalls earlier ones)";
}

// Each step needs the one before: the window receives the service's notifications, Start needs two
// free ports, and signing in waits for the start. On failure it returns false with reason and
// leaves whatever was created for close() to release.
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
  // While waiting, wait_for hands every other message to handle().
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
  // The sign-in notification carries its status in wParam; only 200 counts as signed in.
  if (m.wParam != 200) {
    reason = "signing in failed with status " + std::to_string(m.wParam);
    return false;
  }
  BSTR u = user.get(), key = nullptr;
  service_->GetPublicKey(&u, &key);
  // own_key_ is set only here, after a successful sign-in; close() relies on it to decide whether
  // to sign out.
  own_key_ = take(key);
  service_->InitializeVoiceChat(user.get());
  print_("signed in as " + options_.user + " (" + own_key_ + ")");

  // With follow false the session ends its setup after signing in and follows no contacts.
  if (!follow) return true;
  for (const auto& c : contacts_.all()) subscribe(c.key);
  // The first contact in the book becomes the current one.
  if (!contacts_.all().empty()) current_ = contacts_.all().front().key;
  // Echo mode loads no history and prints no guidance.
  if (options_.echo) return true;
  for (const auto& c : contacts_.all()) {
    std::string note;
    history_.load(c.key, note);
    if (!note.empty()) print_(note);
  }
  if (contacts_.all().empty())
    print_(
        "no contacts yet: add one with /add KEY NAME (their key: 'tessary whoami USER' on their side);\n"
        "your key, to give to them: " +
        own_key_);
  else
    print_("talking to " + contacts_.display(current_) + " (/to NAME to change, /contacts lists them)");
  return true;
}

void chat_session::close() {
  if (service_) {
    // Any running call is ended first. The user is signed out (RegisterUser with 0) only if
    // signing in got as far as reading the key.
    if (active_call_) service_->StopVoiceChat(*active_call_);
    bstr_ptr user = to_bstr(options_.user);
    if (!own_key_.empty()) service_->RegisterUser(user.get(), 0);
    service_->Stop(0);
    tsy::window_message m;
    // Waits up to stop_seconds; a timeout is ignored and Release runs anyway.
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

// Recomputes the time left on each turn against one fixed steady-clock deadline, so handling other
// messages never extends the wait. Messages other than the awaited one go to handle() instead of
// being dropped. Returns false on timeout or when no message arrives in time.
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

// Handles every queued message without blocking.
void chat_session::drain() {
  while (auto m = tsy::peek_window_message(window_)) handle(*m);
}

void chat_session::handle(const tsy::window_message& m) {
  switch (m.message) {
    case WM_NOTIFY_PRESENCE: show_presence(); break;
    case WM_NOTIFY_MESSAGE_RECEIVED: show_messages(); break;
    case WM_NOTIFY_MESSAGE_STATUS: {
      // lParam carries the message id and wParam its status; statuses for ids this session did not
      // send are ignored.
      const auto id = static_cast<ULONG>(m.lParam);
      const auto found = in_flight_.find(id);
      if (found == in_flight_.end()) break;
      // Echo mode prints only failures.
      if (!options_.echo || m.wParam != 0)
        print_("  [#" + std::to_string(id) + " to " + contacts_.display(found->second) + ": " +
               delivery_text(m.wParam, found->second) + "]");
      // An unreachable message waits in waiting_ until the contact's presence turns open.
      if (m.wParam == status_unreachable) waiting_[id] = found->second;
      in_flight_.erase(found);
      break;
    }
    case WM_NOTIFY_PING_RESULT: {
      const auto found = pings_.find(static_cast<ULONG>(m.wParam));
      if (found == pings_.end()) break;
      // lParam indexes outcomes; a value of 3 or more prints "unknown".
      static constexpr const char* outcomes[] = {"unreachable", "reachable directly", "reachable through the relay"};
      const auto outcome = static_cast<size_t>(m.lParam);
      print_("ping " + contacts_.display(found->second) + ": " + (outcome < 3 ? outcomes[outcome] : "unknown"));
      pings_.erase(found);
      break;
    }
    case WM_NOTIFY_SUBSCRIBE_FAILED:
      // Pops errors until found is 0. take(key) runs before the check, so the string from the
      // last, empty pop is freed too.
      for (;;) {
        BSTR key = nullptr;
        LONG status = 0, found = 0;
        service_->PopSubscribeError(&key, &status, &found);
        const std::string k = take(key);
        if (!found) break;
        print_("* cannot follow " + contacts_.display(k) + "'s presence: the communicator answered " +
               std::to_string(status) + " three times");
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
      const bool microphone = m.message == WM_NOTIFY_INPUT_MUTE;
      // call_command set these flags before requesting the mute, so they hold the state that was
      // asked for.
      const bool muted = microphone ? microphone_muted_ : speaker_muted_;
      const std::string what = microphone ? "microphone" : "speaker";
      // lParam is the outcome of setting the level; wParam of reading it before a mute.
      if (m.lParam != 0)
        print_("* the " + what + " could not be " + (muted ? "muted" : "turned on again") + " (sound device status " +
               std::to_string(m.lParam) + ")");
      else
        print_("* " + what +
               (muted ? (microphone ? " muted: the other side hears nothing from you"
                                    : " muted: you hear nothing from the other side")
                      : " on again"));
      break;
    }
    default: break;
  }
}

// Keeps the caller's key in calls_ for later events. Echo mode accepts the call at once. Otherwise
// a call arriving while another is active or ringing is rejected, and a free line makes this call
// ringing_.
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
  if (active_call_ || ringing_) {
    // One call at a time: the second caller is turned down at once.
    service_->RejectVoiceCall(call);
    calls_.erase(call);
    print_("* " + contacts_.display(caller) + " called while you are in a call; turned down as busy");
    notifier_.notify(contacts_.display(caller) + " called", "turned down: you were in a call");
    return;
  }
  ringing_ = call;
  print_("* " + contacts_.display(caller) + " is calling: /answer or /reject");
  notifier_.notify(contacts_.display(caller) + " is calling", "/answer or /reject in tessary");
}

// Looks up the call's contact key when the call is first seen. If the lookup fails, take still
// frees whatever was returned and the call is shown by its id.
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
    // Kind 6 records the call as active and outgoing, not yet answered.
    case 6:
      active_call_ = call;
      call_outgoing_ = true;
      call_answered_ = false;
      if (!options_.echo) print_("* calling " + who + " (/hangup to give up)");
      break;
    case 4:
      // Kind 4 marks the active call as answered.
      if (active_call_ == call) call_answered_ = true;
      if (!options_.echo) print_("* in a call with " + who + " (/mute, /hangup)");
      break;
    case 5:
      // A call that is neither ringing nor active was turned down here and already reported, so it
      // is only forgotten.
      if (ringing_ != call && active_call_ != call) {
        // a call turned down here (busy, /reject) has been reported already
        calls_.erase(call);
        break;
      }
      if (ringing_ == call) {
        ringing_.reset();
        if (!options_.echo) print_("* " + who + " stopped calling");
      } else if (active_call_ == call && call_outgoing_ && !call_answered_) {
        // The object reports only that the call ended, not why.
        if (!options_.echo) print_("* " + who + " declined or did not answer; the call ended");
      } else if (!options_.echo) {
        print_("* the call with " + who + " ended");
      }
      // Ending the active call resets the call and mute flags, so the next call starts unmuted.
      if (active_call_ == call) {
        active_call_.reset();
        call_answered_ = call_outgoing_ = false;
        microphone_muted_ = speaker_muted_ = false;
        service_->StopVoiceChat(call);
      }
      calls_.erase(call);
      break;
    default: break;
  }
}

void chat_session::call_command(const std::string& verb, const std::string& argument) {
  if (verb == "/call") {
    // Only one call at a time, counting one that is still ringing.
    if (active_call_ || ringing_) {
      print_("you are in a call already: /hangup first" + std::string(ringing_ ? " (or /answer, /reject)" : ""));
      return;
    }
    const contact* c = contacts_.find(argument);
    if (!c) {
      print_(argument.empty() ? "usage: /call NAME" : "no contact " + argument + " (/contacts lists them)");
      return;
    }
    bstr_ptr key = to_bstr(c->key);
    // Only the invite's result is checked.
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
    // ringing_ is cleared first, so the end event of a rejected call takes the already-reported
    // path in call_event.
    ringing_.reset();
    if (verb == "/answer") {
      service_->StartVoiceChat(nullptr, 0);
      service_->AcceptVoiceChat(call);
      active_call_ = call;
      call_outgoing_ = false;
      call_answered_ = false;
    } else {
      service_->RejectVoiceCall(call);
      const auto known = calls_.find(call);
      print_("* turned down the call" +
             (known == calls_.end() ? std::string() : " from " + contacts_.display(known->second)));
    }
    return;
  }
  if (verb == "/hangup") {
    if (!active_call_) {
      print_("no call to end");
      return;
    }
    // Only asks the service to stop; active_call_ is cleared when the end event reaches
    // call_event.
    service_->StopVoiceChat(*active_call_);
    return;
  }
  // /mute [in|out] [off]
  std::istringstream words(argument);
  std::string first, second, extra;
  words >> first >> second >> extra;
  // Lets "off" come first. "/mute off out" becomes first "out" and second "off"; "/mute off"
  // becomes first "" and second "off", which restores the microphone.
  if (first == "off") std::swap(first, second);
  // Accepts an empty word, "in" or "out", then an empty word or "off", and nothing more.
  if (!(first.empty() || first == "in" || first == "out") || !(second.empty() || second == "off") || !extra.empty()) {
    print_("usage: /mute [in|out] [off]  (in: microphone, out: speaker; off restores)");
    return;
  }
  if (!active_call_) {
    print_("no call: nothing to mute");
    return;
  }
  const bool output = first == "out";
  const bool restore = second == "off";
  if (output) {
    // The flag is set before the request so that handle() can word the mute notification from it.
    speaker_muted_ = !restore;
    service_->MuteOutput(restore ? 0 : 1);
  } else {
    microphone_muted_ = !restore;
    service_->MuteInput(restore ? 0 : 1);
  }
}

// Pops presence notifications until the count is 0. presence_[k] starts empty, which lets the
// first report for a key be told apart; a repeat of the same status is skipped.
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
    // Runs before the echo and first-report checks, so waiting messages are settled whenever a
    // contact comes online.
    if (s == "open") contact_came_online(k);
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
    // A failed pop ends the loop until show_messages runs again.
    if (service_->PopTextMessage(&text, &to, &from, &id, &stamp) != S_OK) return;
    bstr_ptr owned(text);
    const std::string body = bstr_to_narrow(text);
    take(to);
    const std::string sender = take(from);
    if (options_.echo) {
      std::string ignored;
      // Echo mode adds an unknown sender without a name, follows it, and sends the text back.
      if (!contacts_.by_key(sender) && contacts_.add(sender, "", ignored)) subscribe(sender);
      if (const contact* c = contacts_.by_key(sender)) send(*c, body);
      continue;
    }
    const int64_t now = now_seconds();
    // The message is stored in the history before it is printed; with no current contact it is
    // shown as part of the current chat.
    remember(sender, false, body);
    const std::string name = contacts_.display(sender);
    if (sender == current_ || current_.empty()) {
      print_("[" + clock_text(now) + "] " + name + ": " + body);
    } else {
      // Counted as unread for /to and /contacts.
      ++unread_[sender];
      print_("[" + clock_text(now) + "] " + name + ": " + body + "   <- not the current chat; /to " + name);
    }
    notifier_.notify(name, body);
  }
}

void chat_session::remember(const std::string& key, bool sent, const std::string& text) {
  if (options_.echo) return;
  std::string note;
  // The encoded copy and the file path are moved and copied into the worker job below; the job is
  // mutable so that save() can wipe its own copy.
  auto encoded = history_.add(key, {now_seconds(), sent, text}, note);
  if (!note.empty()) print_(note);
  // Sealing and the disk wait happen on the worker; a failure is logged there.
  worker_.post([file = history_.file_of(key), encoded = std::move(encoded)]() mutable {
    std::string reason;
    if (!chat_history::save(file, encoded, reason)) tsy::log("history not saved: %s", reason.c_str());
  });
}

std::string chat_session::delivery_text(WPARAM status, const std::string& key) const {
  const std::string name = contacts_.display(key);
  // Status 0 means delivered; statuses not handled here are shown with their number.
  if (status == 0) return "delivered";
  if (status == status_not_followed)
    return "not delivered: " + name + " is not followed by the node (404); /remove and /add again";
  if (status == status_unreachable) {
    const auto p = presence_.find(key);
    // The wording depends on the last presence seen for the key.
    const bool online = p != presence_.end() && p->second == "open";
    // The node keeps the message (up to 4 hours) and sends it when a device of the
    // contact is reachable; the object tells nothing more about it afterwards.
    if (online) return "waiting: " + name + "'s device did not answer; the node sends it again when it can";
    return "waiting: " + name + " is not online (away, or has not added you back yet); the node sends it when " + name +
           " comes online";
  }
  return "not delivered (" + std::to_string(status) + ")";
}

void chat_session::contact_came_online(const std::string& key) {
  // Every waiting message to key is reported and dropped from waiting_; erase returns the next
  // iterator, so the loop goes on from there.
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    if (it->second != key) {
      ++it;
      continue;
    }
    if (!options_.echo)
      print_("  [#" + std::to_string(it->first) + " to " + contacts_.display(key) + ": " + contacts_.display(key) +
             " is online; the node sends it now]");
    it = waiting_.erase(it);
  }
}

void chat_session::subscribe(const std::string& key) {
  bstr_ptr user = to_bstr(options_.user), contact_key = to_bstr(key);
  service_->UserSubscribe(user.get(), contact_key.get(), 1);
}

void chat_session::send(const contact& to, const std::string& text) {
  // Message ids come from next_id_, and in_flight_ maps each id to the contact key until its
  // status notification arrives.
  const ULONG id = next_id_++;
  bstr_ptr body = to_bstr(text), key = to_bstr(to.key), user = to_bstr(options_.user);
  in_flight_[id] = to.key;
  // Relay allowed: a contact behind a strict NAT is still reached.
  service_->SendTextMessage(body.get(), key.get(), user.get(), id, 1);
  remember(to.key, true, text);
  if (!options_.echo)
    print_("  [" + clock_text(now_seconds()) + " #" + std::to_string(id) + " to " + to.name + ": sending]");
}

void chat_session::typed(const std::string& line) {
  if (blank(line)) return;
  // A leading slash makes any line a command, so text that starts with a slash needs /msg.
  if (line.front() == '/') {
    command(line);
    return;
  }
  // current_ holds a key; when no contact has it, nothing is sent.
  const contact* to = contacts_.by_key(current_);
  if (!to) {
    print_(contacts_.all().empty() ? "no contacts yet: /add KEY NAME first" : "no current contact: /to NAME first");
    return;
  }
  send(*to, line);
}

void chat_session::command(const std::string& line) {
  std::istringstream words(line);
  std::string verb, first;
  // Splits the line into the verb, the first word and the rest of the line without leading
  // whitespace: "/msg bob hello there" gives "/msg", "bob" and "hello there".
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
    add_command(first, rest);
  } else if (verb == "/remove") {
    remove_command(first);
  } else if (verb == "/history") {
    history_command(first, rest);
  } else if (verb == "/contacts") {
    if (contacts_.all().empty()) print_("no contacts yet: /add KEY NAME");
    for (const auto& c : contacts_.all()) {
      const auto p = presence_.find(c.key);
      const char* state = p == presence_.end() ? "unknown" : p->second == "open" ? "online" : "offline";
      const auto unread = unread_.find(c.key);
      print_((c.key == current_ ? "* " : "  ") + c.name + "  " + state + "  " + c.key +
             (unread == unread_.end() ? std::string() : "  " + std::to_string(unread->second) + " unread"));
    }
  } else if (verb == "/call" || verb == "/answer" || verb == "/reject" || verb == "/hangup" || verb == "/mute") {
    // first and rest are joined again, since call_command parses its own words.
    call_command(verb, rest.empty() ? first : first + " " + rest);
  } else if (verb == "/to" || verb == "/msg" || verb == "/ping") {
    // /to and /ping take exactly one word; /msg needs a name here and has its text checked below.
    if (first.empty() || (verb != "/msg" && !rest.empty())) {
      print_(verb == "/msg" ? "usage: /msg NAME TEXT" : "usage: " + verb + " NAME");
      return;
    }
    const contact* c = contacts_.find(first);
    if (!c) {
      print_("no contact " + first + " (/contacts lists them)");
      return;
    }
    if (verb == "/to") {
      current_ = c->key;
      const auto unread = unread_.find(c->key);
      const int count = unread == unread_.end() ? 0 : unread->second;
      // Switching clears the unread count and suggests a /history length that shows exactly those
      // messages.
      unread_.erase(c->key);
      print_("talking to " + c->name +
             (count == 0
                  ? std::string(" (nothing unread)")
                  : " (" + std::to_string(count) + " unread: /history " + c->name + " " + std::to_string(count) + ")"));
    } else if (verb == "/msg") {
      if (blank(rest))
        print_("usage: /msg NAME TEXT");
      else
        send(*c, rest);
    } else {
      // Ping ids use their own counter and map to the key until the result arrives.
      const ULONG id = next_ping_++;
      pings_[id] = c->key;
      bstr_ptr key = to_bstr(c->key), user = to_bstr(options_.user);
      service_->PingUser(key.get(), user.get(), id);
    }
  } else {
    print_("unknown command " + verb + ": try /help (to send a text that starts with /, use /msg NAME TEXT)");
  }
}

void chat_session::add_command(const std::string& key_text, const std::string& name) {
  if (key_text.empty()) {
    print_("usage: /add KEY [NAME]  (KEY: the contact's 64 hex digits, from 'tessary whoami USER')");
    return;
  }
  // All comparisons below use the normalized key, so the own-key and duplicate checks see the same
  // form that is stored.
  const std::string key = normalized_key(key_text);
  if (key == own_key_) {
    print_("that is your own key; add the key of someone else");
    return;
  }
  if (const contact* known = contacts_.by_key(key)) {
    if (name.empty() || name == known->name)
      print_(known->name + " is a contact already");
    else
      print_("this key is your contact " + known->name + " already; /remove " + known->name +
             " first to give it another name");
    return;
  }
  std::string reason;
  // The contact book can still refuse the contact and give a reason.
  if (!contacts_.add(key, name, reason)) {
    print_("cannot add: " + reason);
    return;
  }
  subscribe(key);
  std::string note;
  history_.load(key, note);
  if (!note.empty()) print_(note);
  // When no contact is current, the newly added one becomes current.
  if (current_.empty()) current_ = key;
  print_("added " + contacts_.display(key) + "; they see you online once they add your key too");
}

void chat_session::remove_command(const std::string& name) {
  if (name.empty()) {
    print_("usage: /remove NAME");
    return;
  }
  const contact* c = contacts_.find(name);
  if (!c) {
    print_("no contact " + name + " (/contacts lists them)");
    return;
  }
  // Copied because c points into the contact book, and that entry is removed below.
  const std::string key = c->key, shown = c->name;
  bstr_ptr user = to_bstr(options_.user), contact_key = to_bstr(key);
  // Following stops (0) before the contact is removed.
  service_->UserSubscribe(user.get(), contact_key.get(), 0);
  contacts_.remove(key);
  presence_.erase(key);
  unread_.erase(key);
  // The current contact moves to the first remaining one, or to none.
  if (current_ == key) current_ = contacts_.all().empty() ? std::string() : contacts_.all().front().key;
  print_("removed " + shown + " (the history with them stays in " + history_.file_of(key).string() + ")");
}

void chat_session::history_command(const std::string& first, const std::string& rest) {
  // /history, /history N, /history NAME, /history NAME N
  std::string name = first, count_text = rest;
  const auto digits = [](const std::string& t) {
    return !t.empty() && std::all_of(t.begin(), t.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
  };
  // A lone number is a count for the current contact. "/history 5" shows 5 messages with the
  // current contact, "/history bob 5" shows five with bob, and "/history 5 3" treats 5 as a name.
  const bool first_is_number = digits(first);
  if (first_is_number && rest.empty()) {
    name.clear();
    count_text = first;
  }
  size_t count = history_shown;
  if (!count_text.empty()) {
    // At most six digits keeps stoul in range. A count of 0 prints "last 0 of ..." and no entries.
    if (!digits(count_text) || count_text.size() > 6) {
      print_("usage: /history [NAME] [N]");
      return;
    }
    count = std::stoul(count_text);
  }
  const contact* c = name.empty() ? contacts_.by_key(current_) : contacts_.find(name);
  if (!c) {
    print_(name.empty() ? "no current contact: /history NAME" : "no contact " + name + " (/contacts lists them)");
    return;
  }
  std::string note;
  // An explicit load reports a set-aside file here, which of() alone would not print.
  history_.load(c->key, note);
  if (!note.empty()) print_(note);
  const auto& entries = history_.of(c->key);
  if (entries.empty()) {
    print_("no messages with " + c->name + " yet");
    return;
  }
  // Example: 30 entries and a count of 20 give start 10, so entries 10 to 29 are shown.
  const size_t start = entries.size() > count ? entries.size() - count : 0;
  print_("-- last " + std::to_string(entries.size() - start) + " of " + std::to_string(entries.size()) +
         " messages with " + c->name);
  for (size_t i = start; i < entries.size(); ++i) {
    const auto& e = entries[i];
    print_("[" + clock_text(e.time, true) + "] " + (e.sent ? options_.user : c->name) + ": " + e.text);
  }
}

}  // namespace tessary_tool
