// Desktop notifications: org.freedesktop.Notifications.Notify on the session bus
// (sd-bus), sent from the background thread. Without a session bus, or without a
// notification service on it, notifications are dropped quietly (one log line).
#pragma once

#include <string>

namespace tessary_tool {

class background;

class desktop_notifier {
 public:
  // `worker` must outlive the notifier; `enabled` false turns every call into nothing.
  desktop_notifier(background& worker, bool enabled);
  ~desktop_notifier();
  desktop_notifier(const desktop_notifier&) = delete;
  desktop_notifier& operator=(const desktop_notifier&) = delete;

  void notify(const std::string& summary, const std::string& body);

 private:
  struct bus;
  background& worker_;
  bool enabled_;
  bus* bus_;  // used on the worker thread only
};

}  // namespace tessary_tool
