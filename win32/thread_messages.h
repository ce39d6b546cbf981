// Thread message queues, events and critical sections: the part of the Windows thread API
// that the service object's worker threads are written against, with the same names and
// the same behaviour.
//
// Thread messages
//   Every thread has a 32-bit id (GetCurrentThreadId). A thread owns a message queue from
//   its first PeekMessageW or GetMessageW call until it ends; PostThreadMessageW to a
//   thread without a queue fails (returns FALSE) and the message is not kept, so a poster
//   that put a heap pointer into wParam frees it itself. GetMessageW blocks until a
//   message in its filter range arrives and returns 0 for WM_QUIT, nonzero otherwise.
//   WM_QUIT is taken whatever the filter says. Messages still queued when the owning
//   thread ends are discarded with the queue, as on Windows.
//
// Apartment calls
//   Work that must run on one thread (an apartment-threaded object's events go to the
//   thread that made the object) is posted to that thread as the thread message
//   WM_APARTMENT_CALL and runs when the thread reads its messages: pump_apartment_calls
//   runs what is queued for the calling thread in posting order (the notification
//   window's read functions call it first), and a thread's own GetMessageW loop hands
//   such a message to dispatch_apartment_call. Calls still queued when the thread ends
//   are dropped unrun.
//
// Events
//   CreateEventW gives a manual- or auto-reset event. A name makes it process-wide: a
//   second CreateEventW with the same name returns a handle to the same event (its
//   arguments are then ignored). WaitForSingleObject returns WAIT_OBJECT_0 or
//   WAIT_TIMEOUT; an auto-reset event wakes one waiter and resets itself. CloseHandle
//   releases the handle; the event lives until its last handle is closed.
//
// Critical sections
//   Recursive locks, as on Windows: the owning thread may enter again and must leave as
//   many times.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace win32 {

using BOOL = int;
using UINT = uint32_t;
using DWORD = uint32_t;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;

constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_USER = 0x0400;

constexpr UINT PM_NOREMOVE = 0;
constexpr UINT PM_REMOVE = 1;

constexpr DWORD INFINITE = 0xFFFFFFFF;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;

struct MSG {
  UINT message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
};

// Ids start at 1 and are never reused within the process; 0 names no thread.
DWORD GetCurrentThreadId();

BOOL PostThreadMessageW(DWORD thread_id, UINT message, WPARAM wParam, LPARAM lParam);

// A filter of (0, 0) takes every message. With PM_NOREMOVE the message stays queued.
// Returns TRUE when a message was found. Creates the calling thread's queue.
BOOL PeekMessageW(MSG* msg, UINT filter_min, UINT filter_max, UINT remove);

// Blocks until a message in the filter range (or WM_QUIT) arrives and removes it.
// Returns 0 for WM_QUIT, 1 otherwise, -1 for a null msg. Creates the calling thread's queue.
BOOL GetMessageW(MSG* msg, UINT filter_min, UINT filter_max);

constexpr UINT WM_APARTMENT_CALL = 0xC001;

// FALSE (the call dropped) when the thread has no queue.
BOOL post_apartment_call(DWORD thread_id, std::function<void()> call);
// Runs the calls queued for the calling thread, including those they post; how many ran.
// A call that throws is dropped and the others still run.
size_t pump_apartment_calls();
// Runs msg's call when it is one (true); for a thread's own GetMessageW loop.
bool dispatch_apartment_call(const MSG& msg);

struct kernel_object;
using HANDLE = kernel_object*;

// `security` is accepted for shape and must be null; `name` may be null. Null on failure.
HANDLE CreateEventW(void* security, BOOL manual_reset, BOOL initial_state, const wchar_t* name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
DWORD WaitForSingleObject(HANDLE event, DWORD milliseconds);
BOOL CloseHandle(HANDLE handle);

struct CRITICAL_SECTION {
  std::unique_ptr<std::recursive_mutex> lock;
};

void InitializeCriticalSection(CRITICAL_SECTION* section);
void EnterCriticalSection(CRITICAL_SECTION* section);
void LeaveCriticalSection(CRITICAL_SECTION* section);
void DeleteCriticalSection(CRITICAL_SECTION* section);

}  // namespace win32
