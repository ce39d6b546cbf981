#include "win32/thread_messages.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <string>
#include <unordered_map>

namespace win32 {

namespace {

using apartment_call = std::function<void()>;

struct thread_queue {
  std::mutex lock;
  std::condition_variable ready;
  std::deque<MSG> messages;

  thread_queue() = default;
  thread_queue(const thread_queue&) = delete;
  thread_queue& operator=(const thread_queue&) = delete;
  // Apartment calls that never ran are freed with the queue.
  ~thread_queue() {
    for (const MSG& m : messages)
      if (m.message == WM_APARTMENT_CALL) delete reinterpret_cast<apartment_call*>(m.wParam);
  }
};

// Queues by thread id. A queue is shared between the registry and its owning thread, so a
// post that found it just before the owner ended still has a valid object to put into.
std::mutex registry_lock;
std::unordered_map<DWORD, std::shared_ptr<thread_queue>>& registry() {
  static auto* queues = new std::unordered_map<DWORD, std::shared_ptr<thread_queue>>;
  return *queues;
}

std::atomic<DWORD> next_thread_id{1};

// Owned by the thread; its destruction at thread exit removes the queue from the registry.
struct queue_owner {
  DWORD id = next_thread_id.fetch_add(1);
  std::shared_ptr<thread_queue> queue;

  thread_queue& ensure() {
    if (!queue) {
      queue = std::make_shared<thread_queue>();
      std::lock_guard guard(registry_lock);
      registry()[id] = queue;
    }
    return *queue;
  }
  ~queue_owner() {
    if (!queue) return;
    std::lock_guard guard(registry_lock);
    registry().erase(id);
  }
};

queue_owner& this_thread() {
  thread_local queue_owner owner;
  return owner;
}

bool matches(const MSG& msg, UINT filter_min, UINT filter_max) {
  if (msg.message == WM_QUIT) return true;
  if (filter_min == 0 && filter_max == 0) return true;
  return msg.message >= filter_min && msg.message <= filter_max;
}

// The first queued message in range, or end().
std::deque<MSG>::iterator find(thread_queue& queue, UINT filter_min, UINT filter_max) {
  for (auto it = queue.messages.begin(); it != queue.messages.end(); ++it) {
    if (matches(*it, filter_min, filter_max)) return it;
  }
  return queue.messages.end();
}

}  // namespace

DWORD GetCurrentThreadId() { return this_thread().id; }

BOOL PostThreadMessageW(DWORD thread_id, UINT message, WPARAM wParam, LPARAM lParam) {
  std::shared_ptr<thread_queue> queue;
  {
    std::lock_guard guard(registry_lock);
    auto it = registry().find(thread_id);
    if (it == registry().end()) return FALSE;
    queue = it->second;
  }
  {
    std::lock_guard guard(queue->lock);
    queue->messages.push_back(MSG{message, wParam, lParam});
  }
  queue->ready.notify_one();
  return TRUE;
}

BOOL PeekMessageW(MSG* msg, UINT filter_min, UINT filter_max, UINT remove) {
  thread_queue& queue = this_thread().ensure();
  std::lock_guard guard(queue.lock);
  auto it = find(queue, filter_min, filter_max);
  if (it == queue.messages.end()) return FALSE;
  if (msg) *msg = *it;
  if (remove & PM_REMOVE) queue.messages.erase(it);
  return TRUE;
}

BOOL GetMessageW(MSG* msg, UINT filter_min, UINT filter_max) {
  if (!msg) return -1;
  thread_queue& queue = this_thread().ensure();
  std::unique_lock guard(queue.lock);
  std::deque<MSG>::iterator it;
  queue.ready.wait(guard, [&] { return (it = find(queue, filter_min, filter_max)) != queue.messages.end(); });
  *msg = *it;
  queue.messages.erase(it);
  return msg->message == WM_QUIT ? 0 : 1;
}

BOOL post_apartment_call(DWORD thread_id, std::function<void()> call) {
  auto* record = new apartment_call(std::move(call));
  if (PostThreadMessageW(thread_id, WM_APARTMENT_CALL, reinterpret_cast<WPARAM>(record), 0)) return TRUE;
  delete record;
  return FALSE;
}

bool dispatch_apartment_call(const MSG& msg) {
  if (msg.message != WM_APARTMENT_CALL) return false;
  std::unique_ptr<apartment_call> call(reinterpret_cast<apartment_call*>(msg.wParam));
  try {
    if (call && *call) (*call)();
  } catch (...) {
    // one failed call does not keep the others from running
  }
  return true;
}

size_t pump_apartment_calls() {
  if (!this_thread().queue) return 0;  // nothing can have been posted here
  thread_queue& queue = *this_thread().queue;
  size_t ran = 0;
  for (;;) {
    MSG msg;
    {
      // Only apartment calls are taken: a WM_QUIT stays for the thread's own loop.
      std::lock_guard guard(queue.lock);
      auto it = queue.messages.begin();
      while (it != queue.messages.end() && it->message != WM_APARTMENT_CALL) ++it;
      if (it == queue.messages.end()) return ran;
      msg = *it;
      queue.messages.erase(it);
    }
    dispatch_apartment_call(msg);
    ++ran;
  }
}

struct kernel_object {
  std::mutex lock;
  std::condition_variable changed;
  bool manual_reset = false;
  bool signalled = false;
  int handles = 1;  // guarded by objects_lock
  std::wstring name;
};

namespace {

std::mutex objects_lock;
std::map<std::wstring, kernel_object*>& named_objects() {
  static auto* objects = new std::map<std::wstring, kernel_object*>;
  return *objects;
}

}  // namespace

HANDLE CreateEventW(void* security, BOOL manual_reset, BOOL initial_state, const wchar_t* name) {
  if (security) return nullptr;
  std::lock_guard guard(objects_lock);
  if (name) {
    auto it = named_objects().find(name);
    if (it != named_objects().end()) {
      ++it->second->handles;
      return it->second;
    }
  }
  auto* event = new kernel_object;
  event->manual_reset = manual_reset != FALSE;
  event->signalled = initial_state != FALSE;
  if (name) {
    event->name = name;
    named_objects()[event->name] = event;
  }
  return event;
}

BOOL SetEvent(HANDLE event) {
  if (!event) return FALSE;
  // Notified under the lock: a waiter that wakes may close the event at once, so nothing
  // of the event may be touched after the lock is released.
  std::lock_guard guard(event->lock);
  event->signalled = true;
  if (event->manual_reset) {
    event->changed.notify_all();
  } else {
    event->changed.notify_one();
  }
  return TRUE;
}

BOOL ResetEvent(HANDLE event) {
  if (!event) return FALSE;
  std::lock_guard guard(event->lock);
  event->signalled = false;
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE event, DWORD milliseconds) {
  if (!event) return WAIT_FAILED;
  std::unique_lock guard(event->lock);
  const auto is_set = [event] { return event->signalled; };
  if (milliseconds == INFINITE) {
    event->changed.wait(guard, is_set);
  } else if (!event->changed.wait_for(guard, std::chrono::milliseconds(milliseconds), is_set)) {
    return WAIT_TIMEOUT;
  }
  if (!event->manual_reset) event->signalled = false;
  return WAIT_OBJECT_0;
}

BOOL CloseHandle(HANDLE handle) {
  if (!handle) return FALSE;
  {
    std::lock_guard guard(objects_lock);
    if (--handle->handles > 0) return TRUE;
    if (!handle->name.empty()) named_objects().erase(handle->name);
  }
  delete handle;
  return TRUE;
}

void InitializeCriticalSection(CRITICAL_SECTION* section) { section->lock = std::make_unique<std::recursive_mutex>(); }
void EnterCriticalSection(CRITICAL_SECTION* section) { section->lock->lock(); }
void LeaveCriticalSection(CRITICAL_SECTION* section) { section->lock->unlock(); }
void DeleteCriticalSection(CRITICAL_SECTION* section) { section->lock.reset(); }

}  // namespace win32
