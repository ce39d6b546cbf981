#include "win32/message_box.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace tsy {
namespace {

std::atomic<message_box_hook> registered_hook{nullptr};

void write_all(int fd, const char* text, size_t length) {
  while (length > 0) {
    const ssize_t put = ::write(fd, text, length);
    if (put < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text += put;
    length -= static_cast<size_t>(put);
  }
}

}  // namespace

void set_message_box_hook(message_box_hook hook) { registered_hook.store(hook); }

void show_message_box(const char* caption, const char* text) {
  // A terminal has no title bar: the text stands alone, as it does inside the box.
  write_all(STDERR_FILENO, text, std::strlen(text));
  write_all(STDERR_FILENO, "\r\n", 2);
  if (const message_box_hook hook = registered_hook.load()) hook(caption, text);
}

}  // namespace tsy
