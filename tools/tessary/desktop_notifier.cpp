/*
 * Shows desktop notifications over the user's session D-Bus and does all bus work on the
 * background worker. The bus state lives on the heap and is captured by raw pointer in each posted
 * task, so only the worker thread touches it. The connection is opened lazily by the first
 * notification, and only one attempt is made; if that attempt fails, every later notification is
 * dropped.
 */
#include "tools/tessary/desktop_notifier.h"
#include "tools/tessary/background.h"

#include "platform/log.h"

#include <systemd/sd-bus.h>

#include <cstring>

namespace tessary_tool {

namespace {
constexpr int expire_default = -1;
constexpr uint32_t replaces_none = 0;
// The value is two seconds, given in microseconds as sd-bus expects.
constexpr uint64_t call_timeout_us = 2'000'000;  // a stuck service must not hold the history writes up
}  // namespace

struct desktop_notifier::bus {
  sd_bus* connection = nullptr;
  bool tried = false;
  bool failed_once = false;
  ~bus() { sd_bus_flush_close_unref(connection); }
};

desktop_notifier::desktop_notifier(background& worker, bool enabled)
    : worker_(worker), enabled_(enabled), bus_(new bus) {}

desktop_notifier::~desktop_notifier() {
  // The bus is closed on the thread that used it, after every queued notification.
  bus* b = bus_;
  worker_.post([b] { delete b; });
}

void desktop_notifier::notify(const std::string& summary, const std::string& body) {
  if (!enabled_) return;
  bus* b = bus_;
  worker_.post([b, summary, body] {
    // `tried` limits opening to one attempt, and a failed open leaves `connection` null, so later
    // tasks return early.
    if (!b->tried) {
      b->tried = true;
      if (const int r = sd_bus_open_user(&b->connection); r < 0) {
        b->connection = nullptr;
        tsy::log("no session bus for desktop notifications: %s", std::strerror(-r));
      } else {
        sd_bus_set_method_call_timeout(b->connection, call_timeout_us);
      }
    }
    if (!b->connection) return;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // The arguments are app name, replaces-id, empty icon, summary, body, an empty actions array,
    // an empty hints dictionary and an expiry of -1, which lets the server choose.
    const int r = sd_bus_call_method(b->connection, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                     "org.freedesktop.Notifications", "Notify", &error, &reply, "susssasa{sv}i",
                                     "tessary", replaces_none, "", summary.c_str(), body.c_str(), 0, 0, expire_default);
    // Only the first failed call is logged, so a missing notification service does not flood the
    // log.
    if (r < 0 && !b->failed_once) {
      b->failed_once = true;
      tsy::log("desktop notification not shown: %s", error.message ? error.message : std::strerror(-r));
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
  });
}

}  // namespace tessary_tool
