// One person's session over the service object, driven through the same entry points a
// user interface uses: the class factory, ITessaryService and a notification window.
// open() starts the service and signs the user in, then subscribes to every contact;
// typed lines become calls (text to send, or a /command); window messages become lines
// to show. In echo mode every received message is sent back to its sender, who is added
// as a contact and subscribed to first, and every call is answered at once (with the echo
// sound device the caller then hears itself half a second later).
#pragma once

#include "facade/tessary_service.h"
#include "tools/tessary/background.h"
#include "tools/tessary/chat_history.h"
#include "tools/tessary/contact_book.h"
#include "tools/tessary/desktop_notifier.h"

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace tessary_tool {

struct session_options {
  std::string user;
  bool echo = false;
  bool notify = true;                 // desktop notifications for messages and calls
  std::filesystem::path data_folder;  // history lives in its "history" folder
};

class chat_session {
 public:
  using printer = std::function<void(const std::string&)>;
  chat_session(session_options options, contact_book& contacts, printer print);
  ~chat_session();
  chat_session(const chat_session&) = delete;
  chat_session& operator=(const chat_session&) = delete;

  // Starts and signs in, then follows every contact unless `follow` is false; false with
  // a one-line reason.
  bool open(std::string& reason, bool follow = true);
  const std::string& own_key() const { return own_key_; }
  // Signs out, stops (waiting for the communicator to finish) and releases the service.
  void close();

  int window_fd() const;
  // Handles every window message that is waiting.
  void drain();
  void typed(const std::string& line);
  bool quit_requested() const { return quit_; }

  static const char* help_text();

 private:
  void handle(const tsy::window_message& m);
  void show_presence();
  void show_messages();
  void send(const contact& to, const std::string& text);
  void subscribe(const std::string& key);
  void command(const std::string& line);
  bool wait_for(win32::UINT message, int seconds, tsy::window_message& out);
  void call_event(win32::ULONG call, win32::LPARAM kind);
  void incoming_call(win32::ULONG call);
  void call_command(const std::string& verb, const std::string& argument);
  void add_command(const std::string& key_text, const std::string& name);
  void remove_command(const std::string& name);
  void history_command(const std::string& first, const std::string& rest);
  void remember(const std::string& key, bool sent, const std::string& text);
  void contact_came_online(const std::string& key);
  std::string delivery_text(win32::WPARAM status, const std::string& key) const;

  session_options options_;
  contact_book& contacts_;
  printer print_;
  chat_history history_;
  background worker_;  // before the notifier, which posts to it until it is gone
  desktop_notifier notifier_;
  tsycore::ITessaryService* service_ = nullptr;
  win32::HWND window_ = 0;
  std::string own_key_;
  std::string current_;                            // key of the contact plain text goes to
  std::map<std::string, std::string> presence_;    // key -> "open" / "closed"
  std::map<win32::ULONG, std::string> in_flight_;  // message id -> contact key
  std::map<win32::ULONG, std::string> waiting_;    // message id -> contact key: kept by the node
  std::map<win32::ULONG, std::string> pings_;      // transaction id -> contact key
  std::map<std::string, int> unread_;              // contact key -> messages while another was current
  win32::ULONG next_id_ = 1;
  win32::ULONG next_ping_ = 1;
  std::map<win32::ULONG, std::string> calls_;  // call id -> the other party's key
  std::optional<win32::ULONG> ringing_;        // the incoming call waiting for /answer
  std::optional<win32::ULONG> active_call_;
  bool call_answered_ = false;  // the active call reached media
  bool call_outgoing_ = false;
  bool microphone_muted_ = false;
  bool speaker_muted_ = false;
  bool quit_ = false;
};

}  // namespace tessary_tool
