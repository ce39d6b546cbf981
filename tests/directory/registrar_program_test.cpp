// The tessary-registrar program as a person runs it: scripts/registrar-local.sh makes
// the CA, certificate, authority key and deployment file; the program serves them on a
// loopback port; a client reads the deployment file, signs up, takes the code from the
// code file, verifies, and the program stops cleanly on SIGTERM.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/crypto_init.h"
#include "directory/directory.h"
#include "platform/deployment.h"
#include "storage/settings_file.h"

// The process environment, passed to posix_spawn so children see TESSARY_REGISTRAR as set below.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Runs args[0] as a path, with no PATH search, passing the rest as arguments and the current
// environment. argv points into args, so args must outlive the call. The list ends in nullptr, as
// exec requires. Returns the pid, or -1 if spawning failed.
pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  return posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

// Blocks until the child ends. Returns its exit code, or -1 if waitpid fails or the child did not
// exit normally, for example when killed by a signal.
int wait_exit(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Binding to port 0 lets the kernel choose a free loopback port. getsockname reads that port back
// before the socket is closed and the port is handed to the server.
uint16_t free_port() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
  close(s);
  return ntohs(a.sin_port);
}

// True when a TCP connect to the loopback port succeeds, that is, when the server is listening.
bool accepting(uint16_t port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(RegistrarProgram, LocalSetupServesSignUpAndVerification) {
  tsy::init_crypto();
  // The pid in the name keeps parallel runs apart; remove_all clears what an earlier run left.
  const fs::path dir = fs::temp_directory_path() / ("tsy-registrar-program-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const uint16_t port = free_port();
  // Overwrites any inherited value so the script sees the program under test.
  setenv("TESSARY_REGISTRAR", TSY_REGISTRAR_PROGRAM, 1);
  ASSERT_EQ(wait_exit(spawn({"/bin/bash", std::string(TSY_SOURCE_DIR) + "/scripts/registrar-local.sh",
                             dir.string(), std::to_string(port)})),
            0);
  const pid_t server = spawn({TSY_REGISTRAR_PROGRAM, "--listen", "127.0.0.1:" + std::to_string(port), "--cert",
                              (dir / "server.pem").string(), "--key", (dir / "server.key").string(),
                              "--authority-key", (dir / "authority.key").string(), "--database",
                              "sqlite:" + (dir / "registrar.db").string(), "--codes", (dir / "codes.txt").string()});
  ASSERT_GT(server, 0);
  // Polls every 20 ms, for up to 30 seconds, until the server accepts connections.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!accepting(port) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(accepting(port));

  // Makes the script's deployment file the process-wide deployment, which
  // directory_settings_from_deployment then reads.
  tsy::load_deployment((dir / "deployment.conf").string());
  fs::create_directories(dir / "home");
  libcommunicator::registration_client client(libcommunicator::directory_settings_from_deployment(dir / "home"));
  ASSERT_EQ(client.sign_up("email:Pat@Example.com"), libcommunicator::signup_result::accepted);
  const std::string line = read_file(dir / "codes.txt");
  // The code file line starts with the canonical identity and a space. The six characters after
  // the first space are the code.
  ASSERT_EQ(line.rfind("email:pat@example.com ", 0), 0u) << line;
  const std::string code = line.substr(line.find(' ') + 1, 6);
  EXPECT_EQ(client.verify("email:Pat@Example.com", code, "pat"), libcommunicator::verify_result::verified);
  {
    libcommunicator::settings_file settings(dir / "home", 0);
    EXPECT_EQ(settings.certificates_of("pat").size(), 1u);
  }
  EXPECT_TRUE(client.lookup("email:pat@example.com").has_value());

  // Stopping on SIGTERM must give exit status 0.
  kill(server, SIGTERM);
  EXPECT_EQ(wait_exit(server), 0);
  // Restores the default deployment so later tests in the process do not inherit this one.
  tsy::set_deployment(tsy::default_deployment());
  fs::remove_all(dir);
}

}  // namespace
