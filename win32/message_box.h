// A message box with one OK button and no owner window. The text goes to standard
// error; when the UI has registered a hook, the hook shows it as well and returns once
// the user has closed it. Safe to call from a signal handler as long as the hook is.
#pragma once

namespace tsy {

using message_box_hook = void (*)(const char* caption, const char* text);

// Registers (or, with nullptr, removes) the UI's hook.
void set_message_box_hook(message_box_hook hook);

// Returns when the message has been shown and, with a hook, closed.
void show_message_box(const char* caption, const char* text);

}  // namespace tsy
