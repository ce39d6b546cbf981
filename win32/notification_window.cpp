/*
 * Keeps a process-wide table from handle to window, where each window is a message queue paired
 * with a semaphore eventfd whose counter tracks the queue's length. Posters look up the window by
 * handle and append to it. Readers wait on the condition variable or poll the descriptor, and each
 * take removes one message and one count. Windows are held by shared_ptr, so a poster or reader
 * that has looked one up keeps it alive even after destroy removes it from the table.
 */
#include "win32/notification_window.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

namespace tsy {
namespace {

// One window: its messages and an event counter that holds their number, changed
// under the same lock, so that the descriptor is readable exactly while messages wait.
class window {
 public:
  // EFD_SEMAPHORE makes each read take one from the counter rather than all of it, so one read per
  // taken message keeps the count equal to the queue length. When eventfd fails, fd_ is -1 and
  // usable() makes create refuse the window.
  window() : fd_(eventfd(0, EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~window() {
    if (fd_ >= 0) close(fd_);
  }
  window(const window&) = delete;
  window& operator=(const window&) = delete;

  bool usable() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  void post(const window_message& message) {
    {
      std::lock_guard guard(lock_);
      messages_.push_back(message);
      const uint64_t one = 1;
      // Written under the lock, so the counter is raised before any reader can pop this message
      // and read the counter down.
      [[maybe_unused]] auto written = ::write(fd_, &one, sizeof one);
    }
    ready_.notify_one();
  }

  std::optional<window_message> take(std::chrono::milliseconds limit) {
    std::unique_lock guard(lock_);
    // With a predicate, wait_for checks the queue first, so a limit of 0 returns at once; nullopt
    // means the time ran out with nothing queued.
    if (!ready_.wait_for(guard, limit, [this] { return !messages_.empty(); })) return std::nullopt;
    const window_message message = messages_.front();
    messages_.pop_front();
    uint64_t count;
    // The counter is at least 1 here because post raised it under this same lock, so this
    // nonblocking read does not fail for lack of a count.
    [[maybe_unused]] auto read = ::read(fd_, &count, sizeof count);
    return message;
  }

 private:
  int fd_;
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<window_message> messages_;
};

struct window_table {
  std::mutex lock;
  std::map<HWND, std::shared_ptr<window>> windows;
  HWND next = 0x10000;
};

window_table& table() {
  static window_table t;
  return t;
}

std::shared_ptr<window> find(HWND handle) {
  auto& t = table();
  std::lock_guard guard(t.lock);
  const auto found = t.windows.find(handle);
  return found == t.windows.end() ? nullptr : found->second;
}

}  // namespace

HWND create_notification_window() {
  auto created = std::make_shared<window>();
  if (!created->usable()) return 0;
  auto& t = table();
  std::lock_guard guard(t.lock);
  HWND handle;
  // The counter wraps at 2^32; the loop skips 0, which means failure to callers, and any handle
  // still in use.
  do {
    handle = t.next++;
  } while (handle == 0 || t.windows.count(handle));
  t.windows.emplace(handle, std::move(created));
  return handle;
}

void destroy_notification_window(HWND handle) {
  // Declared before the guard, so it is destroyed after the lock is released; the descriptor
  // closes then, or later when the last holder from find lets go.
  std::shared_ptr<window> gone;
  auto& t = table();
  std::lock_guard guard(t.lock);
  const auto found = t.windows.find(handle);
  if (found == t.windows.end()) return;
  gone = std::move(found->second);
  t.windows.erase(found);
}

std::optional<window_message> wait_window_message(HWND handle, std::chrono::milliseconds limit) {
  // Reading the window is the reading thread's message pump: the calls queued for it
  // run first, and those queued before the message that arrives run before it is given.
  win32::pump_apartment_calls();
  // Holding the shared_ptr keeps the window alive through take even if it is destroyed meanwhile.
  const auto target = find(handle);
  if (!target) return std::nullopt;
  auto message = target->take(limit);
  win32::pump_apartment_calls();
  return message;
}

std::optional<window_message> peek_window_message(HWND handle) {
  return wait_window_message(handle, std::chrono::milliseconds(0));
}

int notification_window_fd(HWND handle) {
  const auto target = find(handle);
  return target ? target->fd() : -1;
}

}  // namespace tsy

win32::BOOL win32::PostMessageW(HWND handle, UINT message, WPARAM wParam, LPARAM lParam) {
  const auto target = tsy::find(handle);
  if (!target) return FALSE;
  target->post({message, wParam, lParam});
  return TRUE;
}
