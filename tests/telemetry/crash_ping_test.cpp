// The crash handler in a child process: the event reaches an endpoint on loopback, the
// message is shown, and the process ends with exit code 255.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <cctype>
#include <sstream>
#include <string>
#include <thread>

#include "../storage/storage_fixture.h"
#include "storage/settings_file.h"
#include "telemetry/crash_ping.h"

namespace libcommunicator {
namespace {

using testing_support::StorageTest;

// Reads the whole file in binary mode, so the "\r\n" line ends that the tests search for in the
// child's output survive unchanged.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One loopback TCP socket; listening, or merely bound so that connecting is refused.
struct loopback_socket {
  int fd = -1;
  // Port 0 stays in the zeroed address at bind time, so the kernel picks a free port; getsockname
  // reads that choice back, and the tests hand it to the child.
  uint16_t port = 0;

  // With listening false the socket is bound but never listens, so a connect to its port is
  // refused; the unreachable-endpoint test relies on that refusal.
  explicit loopback_socket(bool listening) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("bind");
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
    // A backlog of 4 is plenty for the single connection a crash child makes.
    if (listening && ::listen(fd, 4) != 0) throw std::runtime_error("listen");
  }
  ~loopback_socket() { ::close(fd); }

  // Accepts one request (head and Content-Length body), answers 200 and returns it;
  // empty when nothing arrives within a minute.
  std::string serve_one() {
    // Waits up to 60 000 ms for the child to connect; on timeout or poll error the empty result
    // makes the test's later checks fail instead of hanging.
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 60'000) <= 0) return {};
    const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    std::string request;
    char buffer[2048];
    for (;;) {
      // Each pass first checks for a complete request: the head terminator has been seen and the
      // declared body bytes after it have arrived. Example: head_end 100 and Content-Length 50 end
      // the loop once request.size() reaches 154.
      const auto head_end = request.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const std::string head = request.substr(0, head_end);
        size_t length = 0;
        // at + 16 skips the 16 characters of "Content-Length: ", and stoul stops at the "\r" after
        // the digits; without the header the length stays 0, so the head alone completes the
        // request.
        if (const auto at = head.find("Content-Length: "); at != std::string::npos)
          length = std::stoul(head.substr(at + 16));
        if (request.size() >= head_end + 4 + length) break;
      }
      pollfd wait{client, POLLIN, 0};
      // A minute of silence, a closed connection or a read error ends reading, and whatever
      // arrived so far is returned.
      if (::poll(&wait, 1, 60'000) <= 0) break;
      const ssize_t got = ::read(client, buffer, sizeof buffer);
      if (got <= 0) break;
      request.append(buffer, static_cast<size_t>(got));
    }
    // The 21 is the byte count of the JSON body after the blank line; sizeof answer - 1 leaves out
    // the terminating zero.
    const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 21\r\n\r\n{\"response_code\":200}";
    // A failed answer is appended to the returned text, so it shows up in the test's failure
    // output.
    if (::write(client, answer, sizeof answer - 1) < 0) request += "(answer failed)";
    ::close(client);
    return request;
  }
};

// status is the raw waitpid value; the three strings are the child's captured stdout, stderr and
// hook file.
struct child_result {
  int status = 0;
  std::string out;
  std::string err;
  std::string hook;
};

class CrashPingTest : public StorageTest {
 protected:
  // Forks; the child redirects stdout and stderr into files under root() and execs TSY_CRASH_CHILD
  // with the data directory, port, fault kind and hook file path. The parent waits for it to end
  // and only then reads the three files, so they are complete.
  child_result run_child(const std::string& kind, uint16_t port) {
    const auto out = root() / "child.out";
    const auto err = root() / "child.err";
    const auto hook = root() / "hook.txt";
    const pid_t pid = ::fork();
    // Only the forked process takes this branch; _exit(127) keeps it from running on into the test
    // when exec fails.
    if (pid == 0) {
      const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out_fd, STDOUT_FILENO);
      ::dup2(err_fd, STDERR_FILENO);
      const std::string port_text = std::to_string(port);
      ::execl(TSY_CRASH_CHILD, TSY_CRASH_CHILD, data().c_str(), port_text.c_str(), kind.c_str(), hook.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    child_result result;
    ::waitpid(pid, &result.status, 0);
    result.out = read_file(out);
    result.err = read_file(err);
    result.hook = read_file(hook);
    return result;
  }

  // Gives the settings file in the data directory a product version before any child starts, and
  // keeps its installation id, so the crash event can be checked for both.
  void SetUp() override {
    StorageTest::SetUp();
    settings_file settings(data(), 1'700'000'000);
    settings.set_str(settings_file::str_product_version, "1.3.0.0");
    installation_id_ = settings.get_str(settings_file::str_installation_id);
  }

  std::string installation_id_;
};

// The upper-case hexadecimal digits right after `marker`.
std::string hex_after(const std::string& text, const std::string& marker) {
  const auto at = text.find(marker);
  if (at == std::string::npos) return {};
  std::string digits;
  // The run stops at the first character that is not an upper-case hex digit, so lower-case digits
  // end it early and the 16-digit size checks then fail.
  for (size_t i = at + marker.size(); i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i])) &&
                                      !std::islower(static_cast<unsigned char>(text[i]));
       ++i)
    digits += text[i];
  return digits;
}

// The crash text must reach stderr and the hook with its caption, and the child must exit normally
// with crash_exit_code, not die from the signal.
void expect_message_shown(const child_result& child) {
  EXPECT_NE(child.err.find(crash_text), std::string::npos) << child.err;
  EXPECT_EQ(child.hook, std::string(crash_caption) + "\n" + crash_text);
  // ASSERT, because WEXITSTATUS means nothing when the child was ended by a signal.
  ASSERT_TRUE(WIFEXITED(child.status)) << child.status;
  EXPECT_EQ(WEXITSTATUS(child.status), crash_exit_code);
}

// kind is handed to the child as its fault kind; code is the text expected in the event's "signal"
// field.
struct signal_case {
  const char* kind;
  const char* code;
};

// Names each case by its kind in test output instead of a byte dump.
void PrintTo(const signal_case& c, std::ostream* os) { *os << c.kind; }

class CrashSignals : public CrashPingTest, public ::testing::WithParamInterface<signal_case> {};

TEST_P(CrashSignals, EventArrivesMessageShownExitCode255) {
  loopback_socket endpoint(true);
  // The endpoint serves on its own thread, so it can accept while run_child blocks in waitpid.
  auto request = std::async(std::launch::async, [&] { return endpoint.serve_one(); });
  const child_result child = run_child(GetParam().kind, endpoint.port);
  const std::string received = request.get();

  // head keeps the blank-line terminator; everything after it is the JSON body.
  const std::string head = received.substr(0, received.find("\r\n\r\n") + 4);
  const std::string body = received.substr(head.size());
  // rfind with position 0 matches only at the start, so these are prefix checks.
  EXPECT_EQ(head.rfind("POST /e?i=1440 HTTP/1.1\r\n", 0), 0u) << received;
  EXPECT_NE(head.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
  EXPECT_NE(head.find("\r\nUser-Agent: Veyla\r\n"), std::string::npos);
  // The declared Content-Length must equal the body bytes actually received.
  EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);

  const std::string prefix = "{\"eventName\":\"Tessary-crashing\", \"OSVersion\":\"win";
  EXPECT_EQ(body.rfind(prefix, 0), 0u) << body;
  EXPECT_NE(body.find(", \"ProductVersion\":\"1.3.0.0\", \"UUID\":\"" + installation_id_ + "\", \"signal\":\"" +
                      GetParam().code + "\", \"ip\":\""),
            std::string::npos)
      << body;
  const std::string ip = hex_after(body, "\"ip\":\"");
  // The instruction pointer is exactly 16 upper-case hex digits, and only the closing quote and
  // brace may follow it.
  ASSERT_EQ(ip.size(), 16u) << body;
  EXPECT_EQ(body.substr(body.find("\"ip\":\"") + 6 + 16), "\"}") << body;
  // The event is also the log line, as plain text.
  EXPECT_NE(child.out.find("] " + body + "\r\n"), std::string::npos) << child.out;
  EXPECT_EQ(child.out.find("failed to deliver crash ping"), std::string::npos);
  expect_message_shown(child);

  // Only the segv case faults inside fault_segv, whose address the child prints, so only there can
  // the reported ip be bounded: within 256 bytes after the function's start.
  if (std::string(GetParam().kind) == "segv") {
    const std::string site = hex_after(child.out, "fault-site ");
    ASSERT_EQ(site.size(), 16u) << child.out;
    const auto function = std::stoull(site, nullptr, 16);
    const auto faulting = std::stoull(ip, nullptr, 16);
    EXPECT_GE(faulting, function);
    EXPECT_LT(faulting, function + 256);
  }
}

// The name generator makes each instance's suffix its kind, such as segv or abort.
INSTANTIATE_TEST_SUITE_P(Signals, CrashSignals,
                         ::testing::Values(signal_case{"segv", "0xc0000005"}, signal_case{"bus", "0xc0000006"},
                                           signal_case{"ill", "0xc000001d"}, signal_case{"fpe", "0xc0000094"},
                                           signal_case{"abort", "0x40000015"}),
                         [](const auto& info) { return std::string(info.param.kind); });

// The refused connection still leaves the event in the log, logs the delivery failure with its
// error code, and the message is still shown.
TEST_F(CrashPingTest, UnreachableEndpointIsLoggedAndTheMessageStillShown) {
  loopback_socket refusing(false);
  const child_result child = run_child("segv", refusing.port);
  EXPECT_NE(child.out.find("\"signal\":\"0xc0000005\""), std::string::npos) << child.out;
  EXPECT_NE(child.out.find("] failed to deliver crash ping; error code: 12029\r\n"), std::string::npos) << child.out;
  expect_message_shown(child);
}

TEST_F(CrashPingTest, SilentEndpointCostsItsWaitAndTheMessageIsStillShown) {
  // The kernel completes the connection and takes the request; nobody answers.
  loopback_socket silent(true);
  // The timing covers the whole child run: connecting, the unanswered wait, the message and the
  // exit.
  const auto start = std::chrono::steady_clock::now();
  const child_result child = run_child("segv", silent.port);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_NE(child.out.find("] failed to deliver crash ping; error code: 12002\r\n"), std::string::npos) << child.out;
  expect_message_shown(child);
  EXPECT_LT(took, std::chrono::seconds(20));  // hang guard; the wait for the answer is 5 s
}

// The same signal maps to different codes depending on its si_code, as the three SIGFPE rows show.
TEST(CrashCodes, SignalsMapToExceptionCodes) {
  EXPECT_EQ(exception_code_for(SIGSEGV, SEGV_MAPERR), 0xC0000005u);
  EXPECT_EQ(exception_code_for(SIGBUS, BUS_ADRALN), 0x80000002u);
  EXPECT_EQ(exception_code_for(SIGILL, ILL_PRVOPC), 0xC0000096u);
  EXPECT_EQ(exception_code_for(SIGFPE, FPE_FLTDIV), 0xC000008Eu);
  EXPECT_EQ(exception_code_for(SIGFPE, FPE_FLTINV), 0xC0000090u);
  EXPECT_EQ(exception_code_for(SIGFPE, FPE_INTOVF), 0xC0000095u);
}

}  // namespace
}  // namespace libcommunicator
