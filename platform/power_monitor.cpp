/*
 * Watches logind's PrepareForSleep signal and turns sleep and wake into calls of a host handler,
 * holding a delay lock so that work can finish before the machine sleeps. Two threads share a
 * message_queue. The bus thread (listen_to_logind) owns the sd-bus connection and a logind_link
 * and posts suspend and resume messages. The pump thread pops them and calls the handler with a
 * sleep_ready callback, which stores the sleep's number in the shared wakeup and rings its eventfd
 * so the bus thread releases the lock. destroy() posts a destroy message and rings the eventfd,
 * ending both threads.
 */
#include "platform/power_monitor.h"

#include "platform/log.h"

#include <systemd/sd-bus.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace tsy {

// The bus thread's doorbell: rung by destroy() and by every sleep_ready callback.
struct power_monitor::wakeup {
  // When eventfd fails, fd stays negative, ring and drain do nothing, and start() launches no bus
  // thread.
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::atomic<bool> stopping{false};
  std::atomic<uint64_t> ready_id{0};  // the latest sleep whose work is done

  wakeup() = default;
  wakeup(const wakeup&) = delete;
  wakeup& operator=(const wakeup&) = delete;
  ~wakeup() {
    if (fd >= 0) ::close(fd);
  }

  void ring() {
    const uint64_t one = 1;
    if (fd < 0) return;
    [[maybe_unused]] auto written = ::write(fd, &one, sizeof one);
  }
  void drain() {
    uint64_t count = 0;
    if (fd < 0) return;
    // One read resets the eventfd counter, so several rings cost a single wake-up; non-blocking,
    // so an empty counter cannot hang the bus thread.
    [[maybe_unused]] auto read = ::read(fd, &count, sizeof count);
  }
  void ready(uint64_t sleep_id) {
    uint64_t seen = ready_id.load();
    // Raises ready_id to sleep_id unless a later sleep is already marked. A failed
    // compare_exchange reloads seen, so the loop ends once the stored value is at least sleep_id:
    // with 3 stored, ready(2) leaves 3.
    while (seen < sleep_id && !ready_id.compare_exchange_weak(seen, sleep_id)) {
    }
    ring();
  }
};

namespace {

using std::chrono::steady_clock;

constexpr const char* logind_service = "org.freedesktop.login1";
constexpr const char* logind_path = "/org/freedesktop/login1";
constexpr const char* logind_manager = "org.freedesktop.login1.Manager";
constexpr const char* sleep_signal = "PrepareForSleep";

// logind on the bus thread: the PrepareForSleep match and the sleep lock. Lives and dies
// on the bus thread; its destruction releases the lock.
class logind_link {
 public:
  using poster = std::function<void(power_monitor::message, uint64_t sleep_id)>;

  logind_link(sd_bus* bus, poster post) : bus_(bus), post_(std::move(post)) {}
  ~logind_link() {
    // Passing null releases without a log line; both slots are then dropped before the object
    // goes.
    release_lock(nullptr);
    sd_bus_slot_unref(inhibit_call_);
    sd_bus_slot_unref(signal_slot_);
  }
  logind_link(const logind_link&) = delete;
  logind_link& operator=(const logind_link&) = delete;

  int watch() {
    return sd_bus_match_signal(bus_, &signal_slot_, logind_service, logind_path, logind_manager, sleep_signal,
                               &logind_link::on_prepare_for_sleep, this);
  }

  // Asks logind for the lock unless it is held or asked for already.
  void take_lock() {
    // Keeps repeated wakes from stacking Inhibit calls or leaking a held descriptor.
    if (lock_fd_ >= 0 || inhibit_call_) return;
    // Mode "delay" asks logind to hold back sleep while the returned descriptor stays open; the
    // answer arrives later in on_inhibit.
    const int r = sd_bus_call_method_async(bus_, &inhibit_call_, logind_service, logind_path, logind_manager, "Inhibit",
                                           &logind_link::on_inhibit_reply, this, "ssss", "sleep", "tessary",
                                           "Withdrawing presence before sleep", "delay");
    if (r < 0) refused(std::strerror(-r));
  }

  // `ready_id`: the latest sleep whose work is done.
  void on_ready(uint64_t ready_id) {
    // Only readiness for the latest sleep, or a later one, releases the lock; an older sleep's
    // readiness does not.
    if (release_by_ && ready_id >= sleep_id_) release_lock("sleep lock released");
  }
  void on_clock() {
    // Bounds the wait even when the handler never calls its sleep_ready.
    if (release_by_ && steady_clock::now() >= *release_by_)
      release_lock("sleep lock released after 5 s without the withdrawal");
  }
  // Milliseconds until the lock must go; -1: no deadline.
  int ms_to_deadline() const {
    if (!release_by_) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*release_by_ - steady_clock::now()).count();
    // Returns 0 when overdue, so poll returns at once and on_clock releases. Rounding up keeps
    // poll from waking just before the deadline.
    return left > 0 ? static_cast<int>(left) : 0;
  }

 private:
  static int on_prepare_for_sleep(sd_bus_message* signal, void* context, sd_bus_error*) {
    int going_to_sleep = 0;
    if (sd_bus_message_read(signal, "b", &going_to_sleep) < 0) return 0;
    auto* self = static_cast<logind_link*>(context);
    if (going_to_sleep)
      self->on_sleep();
    else
      self->on_wake();
    return 0;
  }

  static int on_inhibit_reply(sd_bus_message* reply, void* context, sd_bus_error*) {
    static_cast<logind_link*>(context)->on_inhibit(reply);
    return 0;
  }

  void on_sleep() {
    // Numbers start at 1, so 0 can mean "no logind sleep" in resume messages and in pump's
    // callback.
    ++sleep_id_;
    asleep_ = true;
    // A deadline is set only when a lock is held or requested; otherwise release_by_ stays empty
    // and nothing waits.
    if (lock_fd_ >= 0 || inhibit_call_) release_by_ = steady_clock::now() + power_monitor::sleep_delay_bound;
    post_(power_monitor::message::suspend, sleep_id_);
  }

  void on_wake() {
    asleep_ = false;
    release_by_.reset();
    // The lock was let go before the sleep, so a new one is requested for the next sleep.
    take_lock();
    post_(power_monitor::message::resume, 0);
  }

  void on_inhibit(sd_bus_message* reply) {
    // sd_bus_slot_unref returns null, clearing the pending marker before any early return so that
    // take_lock can ask again.
    inhibit_call_ = sd_bus_slot_unref(inhibit_call_);
    if (const sd_bus_error* error = sd_bus_message_get_error(reply)) {
      refused(error->message ? error->message : error->name);
      return;
    }
    int fd = -1;
    if (sd_bus_message_read(reply, "h", &fd) < 0 || fd < 0) {
      refused("no file descriptor in the answer");
      return;
    }
    // The answer came after the work before a sleep was done: not wanted any more.
    if (asleep_ && !release_by_) return;
    // Duplicated above descriptor 2 with close-on-exec, because the descriptor read belongs to the
    // reply message.
    lock_fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (lock_fd_ >= 0) log("sleep lock taken");
  }

  void release_lock(const char* line) {
    // Clearing the deadline even when no lock is held stops on_ready and on_clock from acting
    // again.
    release_by_.reset();
    if (lock_fd_ < 0) return;
    ::close(lock_fd_);
    lock_fd_ = -1;
    if (line) log("%s", line);
  }

  void refused(const char* why) {
    if (refusal_logged_) return;
    refusal_logged_ = true;
    log("no sleep lock: %s", why);
  }

  sd_bus* bus_;
  poster post_;
  sd_bus_slot* signal_slot_ = nullptr;
  sd_bus_slot* inhibit_call_ = nullptr;                 // an Inhibit call waiting for its answer
  int lock_fd_ = -1;                                    // held: the lock
  uint64_t sleep_id_ = 0;                               // the latest sleep's number
  bool asleep_ = false;                                 // between a sleep signal and the next wake
  std::optional<steady_clock::time_point> release_by_;  // a sleep waits for its work
  bool refusal_logged_ = false;
};

// The system bus, or the bus at `address`; null when it cannot be reached.
sd_bus* open_bus(const std::string& address, int& error) {
  sd_bus* bus = nullptr;
  // An empty address means the system bus; otherwise a new connection to that address is set up as
  // a bus client. error receives a negative errno.
  if (address.empty()) {
    error = sd_bus_open_system(&bus);
    return error < 0 ? nullptr : bus;
  }
  if ((error = sd_bus_new(&bus)) < 0) return nullptr;
  if ((error = sd_bus_set_address(bus, address.c_str())) >= 0 && (error = sd_bus_set_bus_client(bus, 1)) >= 0 &&
      (error = sd_bus_start(bus)) >= 0)
    return bus;
  // Any failed step drops the half-built bus; error keeps that step's code.
  sd_bus_unref(bus);
  return nullptr;
}

}  // namespace

// Shared so that sleep_ready callbacks, which capture a copy, keep the eventfd alive even after
// the monitor is gone.
power_monitor::power_monitor() : wakeup_(std::make_shared<wakeup>()) {}

power_monitor::~power_monitor() {
  // destroy() comes first so that both joins return.
  destroy();
  if (thread_.joinable()) thread_.join();
  if (bus_thread_.joinable()) bus_thread_.join();
}

void power_monitor::start(power_handler handler, std::string bus_address) {
  handler_ = std::move(handler);
  bus_address_ = std::move(bus_address);
  thread_ = std::thread([this] { pump(); });
  if (wakeup_->fd < 0) return;
  bus_thread_ = std::thread([this] { listen_to_logind(); });
}

void power_monitor::destroy() {
  queue_.post({message::destroy, 0});
  // The flag is set before the ring, so the woken bus loop sees it.
  wakeup_->stopping = true;
  wakeup_->ring();
}

void power_monitor::listen_to_logind() {
  int error = 0;
  sd_bus* bus = open_bus(bus_address_, error);
  if (!bus) {
    log("sleep and wake not watched: no bus (%s)", std::strerror(-error));
    return;
  }
  {
    // The poster runs inside sd_bus_process and only queues; the handler is never called on the
    // bus thread.
    logind_link link(bus, [this](message m, uint64_t sleep_id) { queue_.post({m, sleep_id}); });
    if ((error = link.watch()) < 0) {
      log("sleep and wake not watched: (%d) %s", -error, std::strerror(-error));
    } else {
      watching_ = true;
      link.take_lock();
      for (;;) {
        int processed;
        // sd_bus_process returns positive while work remains, 0 when idle and negative on error;
        // all pending work is drained before polling.
        while ((processed = sd_bus_process(bus, nullptr)) > 0) {
        }
        if (processed < 0 || wakeup_->stopping) break;  // the bus went away, or destroy()
        // The lock checks run after each round of bus work, so a ready mark or a passed deadline
        // is acted on within one wake-up.
        link.on_ready(wakeup_->ready_id.load());
        link.on_clock();

        int timeout = link.ms_to_deadline();
        uint64_t deadline = 0;
        // sd_bus_get_timeout gives an absolute monotonic deadline in microseconds, UINT64_MAX
        // meaning none. It is rounded up to milliseconds (2500 us gives 3) and the smaller timeout
        // wins.
        if (sd_bus_get_timeout(bus, &deadline) > 0 && deadline != UINT64_MAX) {
          timespec now{};
          clock_gettime(CLOCK_MONOTONIC, &now);
          const uint64_t now_us = uint64_t(now.tv_sec) * 1000000 + uint64_t(now.tv_nsec) / 1000;
          const int bus_timeout = deadline > now_us ? int((deadline - now_us + 999) / 1000) : 0;
          if (timeout < 0 || bus_timeout < timeout) timeout = bus_timeout;
        }
        pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0}, {wakeup_->fd, POLLIN, 0}};
        // EINTR just repeats the loop; other poll errors end watching.
        if (::poll(fds, 2, timeout) < 0 && errno != EINTR) break;
        if (fds[1].revents) wakeup_->drain();
      }
      watching_ = false;
    }
  }
  // Runs after the link's destructor has closed the lock; queued outgoing messages are flushed
  // before the close.
  sd_bus_flush_close_unref(bus);
}

void power_monitor::pump() {
  for (;;) {
    const queued next = queue_.get();
    // Only a sleep of logind's has a lock behind it.
    sleep_ready ready = [wake = wakeup_, id = next.sleep_id] {
      if (id != 0) wake->ready(id);
    };
    switch (next.what) {
      // Returns without calling the handler; messages still queued are not handled.
      case message::destroy: log("destro message received "); return;
      case message::suspend:
        log("Falling sleep...!");
        // The handler receives the callback by value and may call it later; calling it ends the
        // sleep delay.
        if (handler_) handler_(power_event::sleep, std::move(ready));
        break;
      case message::resume:
        log("Waking up...");
        if (handler_) handler_(power_event::wake, std::move(ready));
        break;
    }
  }
}

}  // namespace tsy
