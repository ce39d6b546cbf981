/*
 * Installs handlers for fatal signals that, once per process, send a short crash event over plain
 * HTTP, log it, show a message box and exit with crash_exit_code. install_crash_handler calls
 * prepare, which reads the settings, formats the event prefix and request head, and resolves the
 * address into a crash_setup. That setup is published through current_setup. After that the
 * handler only reads the setup and fills stack buffers through fixed_writer. build_event appends
 * the signal code and instruction pointer, build_request frames the event with Content-Length, and
 * deliver sends it over a non-blocking socket bounded by poll deadlines.
 */
#include "telemetry/crash_ping.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/deployment.h"
#include "platform/log.h"
#include "storage/app_paths.h"
#include "storage/settings_file.h"
#include "telemetry/events.h"
#include "win32/message_box.h"

namespace libcommunicator {
namespace {

constexpr int fatal_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int network_wait_ms = 5000;
// Connecting, sending and the first bytes of the answer each wait at most
// network_wait_ms, and all of them together no longer than this.
constexpr int64_t delivery_limit_ms = 3 * network_wait_ms;
constexpr size_t request_head_capacity = 1024;
// Sized for the head and the largest event, plus 64 bytes for the decimal length and the blank
// line between them.
constexpr size_t request_capacity = request_head_capacity + crash_event_capacity + 64;
constexpr size_t alternate_stack_size = 64 * 1024;

// Appends to a fixed buffer without allocating; what does not fit is dropped and
// `overflowed` says so.
struct fixed_writer {
  char* out;
  size_t capacity;
  size_t length = 0;
  bool overflowed = false;

  void bytes(const char* text, size_t n) {
    // An overflow keeps the bytes that still fit. With capacity 10, length 8 and n 5, only 2 bytes
    // are copied and length becomes 10.
    if (length + n > capacity) {
      overflowed = true;
      n = capacity - length;
    }
    std::memcpy(out + length, text, n);
    length += n;
  }
  void text(const char* s) { bytes(s, std::strlen(s)); }
  void decimal(unsigned long value) {
    char digits[24];
    size_t count = 0;
    // Digits come out least significant first and are written back in reverse. The do-while makes
    // 0 print as "0", and 24 places exceed the 20 digits of a 64-bit value.
    do {
      digits[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value > 0);
    while (count > 0) bytes(&digits[--count], 1);
  }
  // Hexadecimal digits, at least `width` of them.
  void hex(uint64_t value, int width, bool upper) {
    const char* alphabet = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char digits[16];
    int count = 0;
    do {
      digits[count++] = alphabet[value & 0xF];
      value >>= 4;
    } while (value > 0 && count < 16);
    while (count < width && count < 16) digits[count++] = '0';
    while (count > 0) bytes(&digits[--count], 1);
  }
};

// Everything the handler needs, prepared at installation and never freed.
struct crash_setup {
  char event_prefix[crash_event_capacity];
  size_t event_prefix_length = 0;
  char request_head[request_head_capacity];  // up to and including "Content-Length: "
  size_t request_head_length = 0;
  sockaddr_storage address{};
  socklen_t address_length = 0;  // 0: the host did not resolve
};

// Published by exchange in install_crash_handler. A replaced setup moves to retired and is never
// freed, so a pointer a handler has loaded stays valid.
std::atomic<crash_setup*> current_setup{nullptr};
// Holds the kernel thread id of the thread handling a crash, or 0 while none is. The
// compare-exchange in on_fatal_signal admits exactly one thread.
std::atomic<long> handling_thread{0};
// Static memory for sigaltstack, handed to an installing thread only when that thread has no
// alternate stack yet.
alignas(16) char alternate_stack[alternate_stack_size];

// The event: the prepared prefix, then the signal and ip fields.
size_t build_event(const crash_setup& setup, uint32_t code, uintptr_t ip, char* out, size_t capacity) {
  // One byte is held back for the terminating zero written after the fields.
  fixed_writer w{out, capacity - 1};
  w.bytes(setup.event_prefix, setup.event_prefix_length);
  w.text(", \"signal\":\"0x");
  w.hex(code, 1, false);
  w.text("\", \"ip\":\"");
  // The ip is padded to a pointer's full width, for example 16 upper-case digits on a 64-bit
  // build.
  w.hex(ip, 2 * sizeof(void*), true);
  w.text("\"}");
  out[w.length] = '\0';
  return w.length;
}

size_t build_request(const crash_setup& setup, const char* event, size_t event_length, char* out, size_t capacity) {
  fixed_writer w{out, capacity};
  w.bytes(setup.request_head, setup.request_head_length);
  // The head ends with "Content-Length: ", so this number completes that header before the blank
  // line and the body.
  w.decimal(event_length);
  w.text("\r\n\r\n");
  w.bytes(event, event_length);
  return w.length;
}

// The monotonic clock in milliseconds (clock_gettime may be called in a handler).
int64_t monotonic_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // Only differences between readings are used, so the clock's starting point does not matter.
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

bool wait_for(int fd, short events, int64_t deadline) {
  // Each wait lasts at most network_wait_ms and never runs past the overall deadline. With 3000 ms
  // of the deadline left, it waits 3000 ms, not 5000.
  const int64_t end = std::min<int64_t>(monotonic_ms() + network_wait_ms, deadline);
  pollfd entry{fd, events, 0};
  for (;;) {
    const int64_t left = end - monotonic_ms();
    if (left <= 0) return false;
    const int ready = ::poll(&entry, 1, static_cast<int>(left));
    // An interrupted poll is retried with the time still left. Any other error, or a timeout,
    // counts as not ready.
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

// 0 when the request went out and an answer began to arrive, else the failure code.
unsigned long deliver(const crash_setup& setup, const char* request, size_t length) {
  if (setup.address_length == 0) return crash_ping_name_not_resolved;
  const int64_t deadline = monotonic_ms() + delivery_limit_ms;
  // The socket is non-blocking, so connect and send return at once and every wait goes through
  // wait_for and its deadline.
  const int fd = ::socket(setup.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return crash_ping_cannot_connect;
  unsigned long result = 0;
  // A non-blocking connect normally fails with EINPROGRESS. Once the socket becomes writable,
  // SO_ERROR tells whether the connection actually succeeded.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&setup.address), setup.address_length) != 0) {
    if (errno != EINPROGRESS) {
      result = crash_ping_cannot_connect;
    } else if (!wait_for(fd, POLLOUT, deadline)) {
      result = crash_ping_timeout;
    } else {
      int error = 0;
      socklen_t size = sizeof error;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) result = crash_ping_cannot_connect;
    }
  }
  size_t sent = 0;
  while (result == 0 && sent < length) {
    // The loop sends until every byte is out. EAGAIN waits for writability again, and a return of
    // 0 or any other error aborts. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE inside
    // the handler.
    const ssize_t put = ::send(fd, request + sent, length - sent, MSG_NOSIGNAL);
    if (put > 0) {
      sent += static_cast<size_t>(put);
    } else if (put < 0 && errno == EINTR) {
      continue;
    } else if (put < 0 && errno == EAGAIN) {
      if (!wait_for(fd, POLLOUT, deadline)) result = crash_ping_timeout;
    } else {
      result = crash_ping_connection_aborted;
    }
  }
  if (result == 0) {
    char answer[64];
    // Only the start of an answer is awaited. Up to 64 bytes are read and discarded, and a peer
    // that closes without sending (0 bytes) counts as aborted.
    if (!wait_for(fd, POLLIN, deadline)) {
      result = crash_ping_timeout;
    } else {
      ssize_t got;
      do {
        got = ::read(fd, answer, sizeof answer);
      } while (got < 0 && errno == EINTR);
      if (got <= 0) result = crash_ping_connection_aborted;
    }
  }
  ::close(fd);
  return result;
}

uintptr_t instruction_pointer(const void* context) {
  const auto* uc = static_cast<const ucontext_t*>(context);
  // Without a context, or on an architecture not listed, the ip field reports 0.
  if (!uc) return 0;
#if defined(__x86_64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
  return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_EIP]);
#elif defined(__aarch64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.pc);
#else
  return 0;
#endif
}

void on_fatal_signal(int signal_number, siginfo_t* info, void* context) {
  // One crash report per process: a second faulting thread waits for the exit, and a
  // fault inside this handler ends the process at once.
  const long self = ::syscall(SYS_gettid);
  long expected = 0;
  // The first thread stores its id and proceeds. If that same thread faults again inside the
  // handler, expected holds its own id and it exits at once. Any other thread sleeps in pause
  // until the first thread's _exit ends the process.
  if (!handling_thread.compare_exchange_strong(expected, self)) {
    if (expected == self) ::_exit(crash_exit_code);
    for (;;) ::pause();
  }
  const crash_setup* setup = current_setup.load();
  // With no setup published nothing is sent, but the message box and the exit still happen.
  if (setup) {
    char event[crash_event_capacity];
    // info may be null. Its signal code then becomes 0, which selects each signal's fallback
    // mapping in exception_code_for.
    const size_t event_length = build_event(*setup, exception_code_for(signal_number, info ? info->si_code : 0),
                                            instruction_pointer(context), event, sizeof event);
    tsy::log_signal_safe(event);
    char request[request_capacity];
    const size_t request_length = build_request(*setup, event, event_length, request, sizeof request);
    // A failed delivery is only logged, with the numeric result that deliver returned.
    if (const unsigned long result = deliver(*setup, request, request_length); result != 0) {
      char line[96];
      fixed_writer w{line, sizeof line - 1};
      w.text("failed to deliver crash ping; error code: ");
      w.decimal(result);
      line[w.length] = '\0';
      tsy::log_signal_safe(line);
    }
  }
  tsy::show_message_box(crash_caption, crash_text);
  ::_exit(crash_exit_code);
}

// The host part of "host", "host:port" or "[v6]:port".
std::string host_of(const std::string& stats_host) {
  if (!stats_host.empty() && stats_host.front() == '[') {
    const auto close = stats_host.find(']');
    // For a bracketed IPv6 literal this yields what lies between the brackets. Without a closing
    // bracket the whole text is kept.
    return close == std::string::npos ? stats_host : stats_host.substr(1, close - 1);
  }
  const auto colon = stats_host.find(':');
  // Exactly one colon means host:port, so "h:443" gives "h". Two or more colons mean a bare IPv6
  // address, which is returned whole.
  if (colon != std::string::npos && stats_host.find(':', colon + 1) == std::string::npos)
    return stats_host.substr(0, colon);
  return stats_host;
}

crash_setup* prepare(const std::filesystem::path& data_dir, const std::string& stats_host, uint16_t port) {
  auto* setup = new crash_setup;
  // The OS version is always filled in. The product version and installation id stay empty if
  // reading the settings throws.
  event_texts texts{os_version_text(), {}, {}};
  try {
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    settings_file settings(data_dir, now);
    texts.product_version = settings.get_str(settings_file::str_product_version);
    texts.installation_id = settings.get_str(settings_file::str_installation_id);
  } catch (const std::exception&) {
    // The fields stay empty.
  }
  const std::string prefix = crash_event_prefix(texts);
  // crash_event_prefix keeps the prefix short enough to leave room for the handler's tail, so this
  // copy fits the buffer.
  std::memcpy(setup->event_prefix, prefix.data(), prefix.size());
  setup->event_prefix_length = prefix.size();

  const std::string host = host_of(stats_host);
  // A colon left in the host marks an IPv6 literal, which the Host header must put back in
  // brackets.
  const bool v6_literal = host.find(':') != std::string::npos;
  std::string head =
      "POST " + event_path(crash_event_id) + " HTTP/1.1\r\nHost: " + (v6_literal ? "[" + host + "]" : host);
  // The Host header carries the port only when it differs from crash_ping_default_port.
  if (port != crash_ping_default_port) head += ":" + std::to_string(port);
  head += "\r\nUser-Agent: Veyla\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: ";
  // An empty head also skips resolution below. address_length then stays 0, and deliver reports
  // crash_ping_name_not_resolved.
  if (head.size() > sizeof setup->request_head) head.clear();  // an absurd host name: nothing is sent
  std::memcpy(setup->request_head, head.data(), head.size());
  setup->request_head_length = head.size();

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // Names are resolved here because the handler must not resolve them itself. Only the first
  // address returned is kept.
  if (!head.empty() && ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) == 0 && found) {
    std::memcpy(&setup->address, found->ai_addr, found->ai_addrlen);
    setup->address_length = found->ai_addrlen;
  }
  if (found) ::freeaddrinfo(found);
  return setup;
}

}  // namespace

// Maps a signal and its si_code to an exception code, with a fallback for each signal. For
// example, SIGBUS with any code other than BUS_ADRALN gives exception_in_page_error, and an
// unlisted signal gives exception_access_violation.
uint32_t exception_code_for(int signal_number, int signal_code) {
  switch (signal_number) {
    case SIGSEGV: return exception_access_violation;
    case SIGBUS: return signal_code == BUS_ADRALN ? exception_datatype_misalignment : exception_in_page_error;
    case SIGILL:
      return signal_code == ILL_PRVOPC || signal_code == ILL_PRVREG ? exception_privileged_instruction
                                                                    : exception_illegal_instruction;
    case SIGFPE:
      switch (signal_code) {
        case FPE_INTDIV: return exception_int_divide_by_zero;
        case FPE_INTOVF: return exception_int_overflow;
        case FPE_FLTDIV: return exception_flt_divide_by_zero;
        case FPE_FLTOVF: return exception_flt_overflow;
        case FPE_FLTUND: return exception_flt_underflow;
        case FPE_FLTRES: return exception_flt_inexact_result;
        case FPE_FLTSUB: return exception_array_bounds_exceeded;
        default: return exception_flt_invalid_operation;
      }
    case SIGABRT: return exception_fatal_app_exit;
    default: return exception_access_violation;
  }
}

void install_crash_handler(const std::filesystem::path& data_dir, const std::string& stats_host, uint16_t port) {
  tsy::log_signal_safe_ready();
  // A handler may be reading the previous setup right now: it is kept, never freed.
  static std::mutex retired_lock;
  static std::vector<std::unique_ptr<crash_setup>> retired;
  // The new setup is complete before it is published, so a handler sees either the old setup or
  // the new one, never a partly filled one.
  if (crash_setup* previous = current_setup.exchange(prepare(data_dir, stats_host, port))) {
    std::lock_guard guard(retired_lock);
    retired.emplace_back(previous);
  }

  // A stack overflow leaves no stack for the handler; this thread gets one of its own
  // unless it has one already (a sanitizer runtime gives every thread its own and frees
  // it when the thread ends).
  stack_t current{};
  // SS_DISABLE means this thread has no alternate stack. sigaltstack works per thread, so only the
  // calling thread gets this one.
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE)) {
    stack_t stack{};
    stack.ss_sp = alternate_stack;
    stack.ss_size = sizeof alternate_stack;
    ::sigaltstack(&stack, nullptr);
  }

  struct sigaction action {};
  action.sa_sigaction = on_fatal_signal;
  // SA_ONSTACK runs the handler on the alternate stack wherever one is set. The empty mask blocks
  // no extra signals while the handler runs.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (const int s : fatal_signals) ::sigaction(s, &action, nullptr);
}

void install_crash_handler() {
  const tsy::deployment& d = tsy::current_deployment();
  install_crash_handler(app_data_dir(), d.stats_host, d.stats_crash_port);
}

}  // namespace libcommunicator
