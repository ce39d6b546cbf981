// Notification windows: where a UI process receives the service's window messages.
//
// The UI creates a window and gets its handle (a 32-bit value, never 0) to hand to the
// service. Any thread posts to a handle with PostMessageW, which never blocks and fails
// (FALSE) when no window has that handle. The UI drains its window in posting order:
// wait_window_message blocks until a message arrives or the time runs out;
// notification_window_fd gives a descriptor that is readable while messages are
// waiting, so that a program can wait for its window and its terminal in one poll().
// Destroying a window drops what it still holds; later posts to its handle fail.
// Reading a window (wait or peek) also runs the apartment calls queued for the reading
// thread (win32/thread_messages.h), as a message pump would.
#pragma once

#include "win32/thread_messages.h"

#include <chrono>
#include <cstdint>
#include <optional>

namespace win32 {

using HWND = uint32_t;

BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

}  // namespace win32

namespace tsy {

using win32::HWND;
using window_message = win32::MSG;

// A new window; 0 when it cannot be created.
HWND create_notification_window();
void destroy_notification_window(HWND window);

std::optional<window_message> wait_window_message(HWND window, std::chrono::milliseconds limit);
// The next message without waiting.
std::optional<window_message> peek_window_message(HWND window);
// Readable while the window holds messages; -1 for an unknown window. Owned by the window.
int notification_window_fd(HWND window);

}  // namespace tsy
