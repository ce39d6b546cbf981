#include "platform/power_monitor.h"

#include "platform/log.h"

namespace tsy {

power_monitor::~power_monitor() {
  if (thread_.joinable()) {
    destroy();
    thread_.join();
  }
}

void power_monitor::start(power_handler handler) {
  handler_ = std::move(handler);
  thread_ = std::thread([this] { pump(); });
}

void power_monitor::pump() {
  for (;;) {
    switch (queue_.get()) {
      case message::destroy:
        log("destro message received ");
        return;
      case message::suspend:
        log("Falling sleep...!");
        if (handler_) handler_(power_event::sleep);
        break;
      case message::resume:
        log("Waking up...");
        if (handler_) handler_(power_event::wake);
        break;
    }
  }
}

}  // namespace tsy
