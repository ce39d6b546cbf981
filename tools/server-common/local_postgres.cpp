/*
 * Starts a throwaway PostgreSQL server for tests. `start` finds the server binaries, makes a
 * temporary folder, runs initdb with trust authentication and then pg_ctl on a free loopback port,
 * trying up to five ports; on failure it returns null and puts the reason in why_not. As root,
 * every program runs through runuser as the postgres user, who is given the folder. The destructor
 * stops the server at once and removes the folder.
 */
#include "tools/server-common/local_postgres.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

// Passed to the spawned programs so they inherit this process's environment.
extern char** environ;

namespace tsy::server {
namespace {

namespace fs = std::filesystem;

// Runs a program with arguments (no shell) and returns its exit status, -1 when it
// could not be started.
int run_program(const std::vector<std::string>& args, const fs::path& folder) {
  std::vector<char*> argv;
  // The strings in args outlive the spawn, so their pointers stay valid for it.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The server user may not be allowed into the caller's working folder.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  // Only stdout goes to /dev/null; stderr is left as inherited.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  // Waits again when a signal interrupts; a child killed by a signal also yields -1.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

fs::path find_bin() {
  // TSY_POSTGRES_BIN wins; otherwise the folder under /usr/lib/postgresql with pg_ctl whose name
  // compares greatest is taken.
  if (const char* named = std::getenv("TSY_POSTGRES_BIN")) return named;
  std::error_code ec;
  fs::path best;
  for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    const fs::path bin = entry.path() / "bin";
    if (fs::exists(bin / "pg_ctl") && (best.empty() || entry.path().filename() > best.parent_path().filename()))
      best = bin;
  }
  return best;
}

// Binding port 0 lets the system pick a free port. It is closed before the server binds, so it can
// be taken meanwhile, which is why start() tries several. Returns 0 on failure.
uint16_t free_loopback_port() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  uint16_t port = 0;
  if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  close(s);
  return port;
}

}  // namespace

std::unique_ptr<local_postgres> local_postgres::start(std::string& why_not) {
  std::unique_ptr<local_postgres> server(new local_postgres());
  server->bin_ = find_bin();
  if (server->bin_.empty()) {
    why_not = "no PostgreSQL server binaries (install Debian's postgresql package)";
    return nullptr;
  }
  std::vector<std::string> prefix;
  // As root, every program is prefixed with runuser to run as the postgres user.
  if (geteuid() == 0) {
    const passwd* user = getpwnam("postgres");
    if (!user) {
      why_not = "running as root and there is no \"postgres\" system user to run the server as";
      return nullptr;
    }
    server->run_as_ = "postgres";
    prefix = {"runuser", "-u", "postgres", "--"};
  }
  char pattern[] = "/tmp/tsy-postgres-XXXXXX";
  if (!mkdtemp(pattern)) {
    why_not = "cannot make a temporary folder";
    return nullptr;
  }
  server->folder_ = pattern;
  if (!server->run_as_.empty()) {
    const passwd* user = getpwnam(server->run_as_.c_str());
    // The postgres user must own the folder for initdb to create the data folder in it.
    if (chown(pattern, user->pw_uid, user->pw_gid) != 0) {
      why_not = "cannot hand the temporary folder to the postgres user";
      return nullptr;
    }
  }
  const std::string data = (server->folder_ / "data").string();
  auto with_prefix = [&](std::vector<std::string> args) {
    args.insert(args.begin(), prefix.begin(), prefix.end());
    return args;
  };
  // Trust authentication lets the connection string at the end work without a password.
  if (run_program(with_prefix({(server->bin_ / "initdb").string(), "-D", data, "-A", "trust", "-U", "postgres", "-E",
                               "UTF8", "--no-sync"}),
                  server->folder_) != 0) {
    why_not = "initdb failed";
    return nullptr;
  }
  for (int attempt = 0; attempt < 5 && server->port_ == 0; ++attempt) {
    const uint16_t port = free_loopback_port();
    const std::string options = "-c listen_addresses=127.0.0.1 -p " + std::to_string(port) + " -k " +
                                server->folder_.string() + " -c fsync=off -c max_connections=50";
    if (run_program(with_prefix({(server->bin_ / "pg_ctl").string(), "-D", data, "-l",
                                 (server->folder_ / "server.log").string(), "-o", options, "-w", "-t", "60", "start"}),
                    server->folder_) == 0)
      server->port_ = port;
  }
  if (server->port_ == 0) {
    why_not = "the PostgreSQL server did not start (see " + (server->folder_ / "server.log").string() + ")";
    // With folder_ empty the destructor neither stops the server nor deletes anything. Earlier
    // failures leave folder_ set, so their folder is removed.
    server->folder_.clear();  // keep the log for a look
    return nullptr;
  }
  server->connection_ =
      "host=127.0.0.1 port=" + std::to_string(server->port_) + " user=postgres dbname=postgres connect_timeout=10";
  return server;
}

local_postgres::~local_postgres() {
  if (folder_.empty()) return;
  if (port_ != 0) {
    std::vector<std::string> args = {
        (bin_ / "pg_ctl").string(), "-D", (folder_ / "data").string(), "-m", "immediate", "-w", "stop"};
    if (!run_as_.empty()) args.insert(args.begin(), {"runuser", "-u", run_as_, "--"});
    run_program(args, folder_);
  }
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

}  // namespace tsy::server
