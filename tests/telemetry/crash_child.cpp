// A process that installs the crash handler and then faults the way its argument says.
//   crash_child DATA_DIR PORT KIND HOOK_FILE     KIND: segv bus ill fpe abort
// Before faulting it prints "fault-site HEX" (the faulting function's address) on
// standard output. The message-box hook appends caption and text to HOOK_FILE.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "win32/message_box.h"
#include "telemetry/crash_ping.h"

namespace {

int hook_fd = -1;

void write_text(int fd, const char* text) {
  const size_t length = std::strlen(text);
  if (::write(fd, text, length) != static_cast<ssize_t>(length)) return;
}

void hook(const char* caption, const char* text) {
  write_text(hook_fd, caption);
  write_text(hook_fd, "\n");
  write_text(hook_fd, text);
}

volatile int* volatile null_target = nullptr;
volatile int zero = 0;
volatile int seven = 7;

// Not instrumented: a sanitizer build must fault here rather than report and exit.
__attribute__((noinline, no_sanitize("undefined"))) void fault_segv() { *null_target = 1; }

__attribute__((noinline, no_sanitize("undefined"))) int divide_by_zero() { return seven / zero; }

void report_site(const void* site) {
  std::printf("fault-site %016llX\n", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(site)));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  const std::string kind = argv[3];
  hook_fd = ::open(argv[4], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  tsy::set_message_box_hook(hook);
  libcommunicator::install_crash_handler(argv[1], "127.0.0.1", static_cast<uint16_t>(std::atoi(argv[2])));

  if (kind == "segv") {
    report_site(reinterpret_cast<const void*>(&fault_segv));
    fault_segv();
  } else if (kind == "bus") {
    // Reading a mapped page beyond the end of its file.
    const std::string path = std::string(argv[1]) + "/empty.map";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    auto* page = static_cast<volatile char*>(::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
    std::printf("read %d\n", page[0]);
  } else if (kind == "ill") {
    __builtin_trap();
  } else if (kind == "fpe") {
    std::printf("quotient %d\n", divide_by_zero());
  } else if (kind == "abort") {
    std::abort();
  }
  return 3;
}
