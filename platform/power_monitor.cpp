#include "platform/power_monitor.h"

#include "platform/log.h"

#include <systemd/sd-bus.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace tsy {
namespace {

constexpr const char* logind_service = "org.freedesktop.login1";
constexpr const char* logind_path = "/org/freedesktop/login1";
constexpr const char* logind_manager = "org.freedesktop.login1.Manager";
constexpr const char* sleep_signal = "PrepareForSleep";

int on_prepare_for_sleep(sd_bus_message* signal, void* context, sd_bus_error*) {
  int going_to_sleep = 0;
  if (sd_bus_message_read(signal, "b", &going_to_sleep) < 0) return 0;
  static_cast<power_monitor*>(context)->post(going_to_sleep ? power_monitor::message::suspend
                                                            : power_monitor::message::resume);
  return 0;
}

}  // namespace

power_monitor::~power_monitor() {
  destroy();
  if (thread_.joinable()) thread_.join();
  if (bus_thread_.joinable()) bus_thread_.join();
  for (int& fd : wake_pipe_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

void power_monitor::start(power_handler handler) {
  handler_ = std::move(handler);
  thread_ = std::thread([this] { pump(); });
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) return;
  bus_thread_ = std::thread([this] { listen_to_logind(); });
}

void power_monitor::destroy() {
  post(message::destroy);
  if (wake_pipe_[1] >= 0) {
    const char byte = 0;
    [[maybe_unused]] auto written = ::write(wake_pipe_[1], &byte, 1);
  }
}

void power_monitor::listen_to_logind() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return;
  sd_bus_slot* slot = nullptr;
  if (sd_bus_match_signal(bus, &slot, logind_service, logind_path, logind_manager, sleep_signal, on_prepare_for_sleep,
                          this) < 0) {
    sd_bus_flush_close_unref(bus);
    return;
  }
  watching_ = true;
  for (;;) {
    int processed;
    while ((processed = sd_bus_process(bus, nullptr)) > 0) {
    }
    if (processed < 0) break;  // the bus went away
    uint64_t deadline = 0;
    int timeout = -1;
    if (sd_bus_get_timeout(bus, &deadline) > 0 && deadline != UINT64_MAX) {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      const uint64_t now_us = uint64_t(now.tv_sec) * 1000000 + uint64_t(now.tv_nsec) / 1000;
      timeout = deadline > now_us ? int((deadline - now_us + 999) / 1000) : 0;
    }
    pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0}, {wake_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, timeout) < 0 && errno != EINTR) break;
    if (fds[1].revents) break;
  }
  watching_ = false;
  sd_bus_slot_unref(slot);
  sd_bus_flush_close_unref(bus);
}

void power_monitor::pump() {
  for (;;) {
    switch (queue_.get()) {
      case message::destroy: log("destro message received "); return;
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
