// tessary: chat with your contacts from a terminal, over the service object.
#include "platform/app_data.h"
#include "platform/deployment.h"
#include "platform/log.h"
#include "tools/tessary/chat_session.h"
#include "tools/tessary/contact_book.h"
#include "tools/tessary/directory_commands.h"
#include "tools/tessary/folder_lock.h"
#include "tools/tessary/service_object.h"
#include "tools/tessary/terminal.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace tessary_tool;

constexpr const char* usage =
    "usage: tessary [--data-dir DIR] [--deployment FILE] COMMAND [ARGS]\n"
    "\n"
    "Chat over the peer-to-peer network: messages go straight to your contacts' devices,\n"
    "end-to-end encrypted; presence is found through the DHT.\n"
    "\n"
    "commands:\n"
    "  chat USER [--contact KEY[=NAME]]... [--no-notify]\n"
    "                                       sign in as USER and chat at a prompt\n"
    "  echo USER [--contact KEY[=NAME]]...  sign in as USER, send every message back, answer every call\n"
    "  init USER                            create USER if missing (signing in once), print its key\n"
    "  users                                list the local users\n"
    "  whoami USER                          print USER's public key\n"
    "  signup USER PHONE_OR_EMAIL           ask the registration server for a verification code\n"
    "  verify USER CODE                     certify the identity of USER's last sign-up\n"
    "  find USER PHONE_OR_EMAIL...          look users up by phone number or e-mail address\n"
    "  invite USER KEYHEX PHONE_OR_EMAIL [--inviter ID] [--message TEXT]\n"
    "                                       invite someone who is not a contact yet\n"
    "  invites USER                         fetch new invitations for USER\n"
    "  export USER / import HEX             move an identity to another installation\n"
    "\n"
    "options:\n"
    "  --data-dir DIR     data folder (default $XDG_DATA_HOME/Veyla); one installation each\n"
    "  --deployment FILE  deployment settings (DHT routers, servers), see platform/deployment.h\n"
    "  --help             this text; 'tessary COMMAND --help' for one command\n"
    "\n"
    "A user is created the first time it signs in. The log goes to tessary.log in the\n"
    "data folder; contacts are kept in contacts.txt there, the chat history in history/,\n"
    "sealed. One program runs on a data folder at a time (tessary.lock).\n";

constexpr const char* chat_usage =
    "usage: tessary [--data-dir DIR] [--deployment FILE] chat USER [--contact KEY[=NAME]]... [--no-notify]\n"
    "Signs in as USER (creating it the first time), follows the presence of every contact\n"
    "and opens a prompt (/help there lists the commands). --contact adds a contact before\n"
    "signing in; --no-notify shows no desktop notifications for messages and calls.\n";
constexpr const char* echo_usage =
    "usage: tessary [--data-dir DIR] [--deployment FILE] echo USER [--contact KEY[=NAME]]...\n"
    "Signs in as USER and answers every message with its own text; whoever writes is\n"
    "added as a contact. Runs until SIGINT or SIGTERM.\n";
constexpr const char* init_usage =
    "usage: tessary [--data-dir DIR] [--deployment FILE] init USER\n"
    "Signs in as USER once, which creates the user the first time, signs out again and\n"
    "prints USER's public key.\n";
constexpr const char* users_usage = "usage: tessary [--data-dir DIR] users\nLists the local users.\n";
constexpr const char* whoami_usage =
    "usage: tessary [--data-dir DIR] whoami USER\nPrints USER's public key (64 hex digits).\n";

struct usage_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

int fail(const std::string& message, int code = 1) {
  std::fprintf(stderr, "tessary: %s\n", message.c_str());
  // Exit status 1 unless a caller passes another code; usage errors use 2.
  return code;
}

// Scans every argument after the command, so "tessary find --help" shows that command's help
// wherever --help appears.
bool wants_help(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == "--help" || a == "-h") return true;
  return false;
}

// The service object for commands that only read local identities.
struct service_handle {
  tsycore::ITessaryService* service = nullptr;
  service_handle() {
    std::string reason;
    service = tessary_tool::create_service_object(reason);
    if (!service) throw std::runtime_error(reason);
  }
  ~service_handle() {
    if (service) service->Release();
  }
};

int run_users(const std::vector<std::string>& args) {
  if (!args.empty()) throw usage_error("users takes no arguments");
  service_handle h;
  win32::SHORT count = 0;
  h.service->GetUserCount(&count);
  // An empty installation is not an error: it prints a hint and exits 0.
  if (count == 0) {
    std::printf("no users in %s yet: 'tessary init USER' or 'tessary chat USER' creates one\n",
                tsy::app_data_dir_base().c_str());
    return 0;
  }
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    win32::BSTR name = nullptr;
    h.service->PopUserName(&name);
    win32::bstr_ptr owned(name);
    // Each name is inserted at the front, so names print in the reverse of the order PopUserName
    // gave them.
    names.insert(names.begin(), win32::bstr_to_narrow(name));
  }
  for (const auto& n : names) {
    win32::bstr_ptr user(win32::narrow_to_bstr(n));
    win32::BSTR u = user.get(), key = nullptr;
    h.service->GetPublicKey(&u, &key);
    win32::bstr_ptr owned(key);
    std::printf("%s %s\n", n.c_str(), win32::bstr_to_narrow(key).c_str());
  }
  return 0;
}

int run_whoami(const std::vector<std::string>& args) {
  if (args.size() != 1) throw usage_error("whoami takes one user name");
  service_handle h;
  win32::bstr_ptr user(win32::narrow_to_bstr(args[0]));
  win32::BSTR u = user.get(), key = nullptr;
  h.service->GetPublicKey(&u, &key);
  win32::bstr_ptr owned(key);
  const std::string text = win32::bstr_to_narrow(key);
  // An empty key is taken to mean no such user, giving exit status 1.
  if (text.empty()) return fail("no user " + args[0] + " in " + tsy::app_data_dir_base().string());
  std::printf("%s\n", text.c_str());
  return 0;
}

// Log lines go to tessary.log in the data folder, not between the chat lines.
void log_to_file() {
  // Function statics open the log once and keep the stream and mutex alive for the rest of the
  // program. main calls this only after any --data-dir override, so the log lands in the chosen
  // folder.
  static std::mutex lock;
  static std::ofstream out(tsy::app_data_dir_base() / "tessary.log", std::ios::app);
  tsy::set_log_sink([](std::string_view line) {
    // The mutex serialises lines coming from different threads, and each line is flushed at once
    // so the file is current even after a crash.
    std::lock_guard guard(lock);
    out << line << '\n';
    out.flush();
  });
}

enum class session_kind { chat, echo, init };

int run_session(const std::vector<std::string>& args, session_kind kind) {
  // A missing name, or one starting with '-', is rejected so an option cannot be taken for USER.
  if (args.empty() || args[0].empty() || args[0][0] == '-') throw usage_error("a user name is needed");
  if (kind == session_kind::init && args.size() != 1) throw usage_error("init takes one user name");
  const bool echo = kind == session_kind::echo;
  const auto folder = tsy::app_data_dir_base();
  // Taken before anything else touches the folder, so a second program on the same folder stops
  // here, naming the holder's process id.
  folder_lock lock(folder);
  if (!lock.held()) return fail(lock.reason());
  session_options options{args[0], echo, true, folder};
  contact_book contacts(folder / "contacts.txt");
  for (size_t i = 1; i < args.size(); ++i) {
    // --no-notify is accepted only for chat. For echo or init it falls through to the check on the
    // next line and is rejected.
    if (args[i] == "--no-notify" && kind == session_kind::chat) {
      options.notify = false;
      continue;
    }
    if (args[i] != "--contact") throw usage_error("unexpected argument " + args[i]);
    if (i + 1 >= args.size()) throw usage_error("--contact needs KEY or KEY=NAME");
    const std::string value = args[++i];
    // "abc=Bob" adds key "abc" named "Bob", while "abc" alone adds it with an empty name.
    const auto equals = value.find('=');
    std::string reason;
    if (!contacts.add(value.substr(0, equals), equals == std::string::npos ? "" : value.substr(equals + 1), reason))
      throw usage_error("bad contact " + value + ": " + reason);
  }

  // SIGINT and SIGTERM arrive through a descriptor, in every thread's place.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Blocked before the session starts, so threads created afterwards inherit the mask and the
  // signals can only be collected through signal_fd.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  const int signal_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC);

  bool ended = false;
  std::unique_ptr<terminal> prompt;
  chat_session* active = nullptr;
  // While the prompt exists, output goes through it so incoming lines do not tear the line being
  // typed. Otherwise it goes to stdout, flushed at once.
  auto print = [&](const std::string& line) {
    if (prompt)
      prompt->print(line);
    else {
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);
    }
  };
  // init gets a printer that discards every line, so only the key reaches stdout.
  chat_session session(options, contacts,
                       kind == session_kind::init ? chat_session::printer([](const std::string&) {}) : print);
  active = &session;
  std::string reason;
  if (kind == session_kind::init) {
    // The session is closed whether or not it opened; the key is printed only after a successful
    // open.
    const bool opened = session.open(reason, false);
    session.close();
    if (!opened) return fail(reason);
    std::printf("%s\n", session.own_key().c_str());
    return 0;
  }
  if (!session.open(reason)) return fail(reason);

  if (echo) {
    print("echoing every message to its sender and answering every call; SIGINT or SIGTERM stops");
    pollfd fds[2] = {{session.window_fd(), POLLIN, 0}, {signal_fd, POLLIN, 0}};
    while (::poll(fds, 2, -1) >= 0 && !(fds[1].revents & POLLIN)) session.drain();
  } else {
    print("type /help for commands; Ctrl-D or /quit leaves, Ctrl-C clears the line");
    // typed_lines.dat in the data folder keeps the typed-line file. The end callback (Ctrl-D) only
    // sets ended, which the loop below checks.
    prompt = std::make_unique<terminal>(
        options.user + "> ", folder / "typed_lines.dat", [&](const std::string& line) { active->typed(line); },
        [&] { ended = true; });
    while (!ended && !session.quit_requested()) {
      // A signal wakes the loop before session traffic is handled. Only SIGINT at an interactive
      // terminal is absorbed; any other signal, or a failed read, ends the loop.
      const auto woken = prompt->wait(session.window_fd(), signal_fd);
      if (woken == terminal::woken::signal) {
        signalfd_siginfo info{};
        const bool read_one = ::read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info);
        // At a terminal Ctrl-C clears the line being typed; SIGTERM, or SIGINT elsewhere, ends.
        if (read_one && info.ssi_signo == SIGINT && prompt->interactive()) {
          prompt->interrupt();
          continue;
        }
        break;
      }
      session.drain();
    }
    // After the reset, print falls back to stdout, so output from sign-out does not go through a
    // torn-down prompt.
    prompt.reset();
  }
  std::printf("signing out...\n");
  std::fflush(stdout);
  session.close();
  // Detaches the file sink before returning.
  tsy::set_log_sink(nullptr);
  return 0;
}

}  // namespace

// Global options come only before the command and stop at the first other word. Their effects are
// applied in a fixed order: deployment, data-folder override, resolving the folder, then the log
// file.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string data_dir, deployment;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      std::fputs(usage, stdout);
      return 0;
    }
    if (a != "--data-dir" && a != "--deployment") break;
    // A missing option value or command exits with status 2, like other usage errors.
    if (i + 1 >= args.size()) return fail("missing value for " + a + " (try --help)", 2);
    (a == "--data-dir" ? data_dir : deployment) = args[++i];
  }
  if (i >= args.size()) return fail("a command is needed (try --help)", 2);
  const std::string command = args[i];
  const std::vector<std::string> rest(args.begin() + static_cast<long>(i) + 1, args.end());

  // Also validates the command: anything not listed here or in the directory usages yields nullptr
  // and is refused below.
  const char* command_usage = command == "chat"     ? chat_usage
                              : command == "echo"   ? echo_usage
                              : command == "init"   ? init_usage
                              : command == "users"  ? users_usage
                              : command == "whoami" ? whoami_usage
                                                    : directory_usage(command);
  if (!command_usage)
    return fail(
        "unknown command " + command +
            "; commands: chat, echo, init, users, whoami, signup, verify, find, invite, invites, export, import",
        2);
  if (wants_help(rest)) {
    std::fputs(command_usage, stdout);
    return 0;
  }
  try {
    if (!deployment.empty()) tsy::load_deployment(deployment);
    if (!data_dir.empty()) tsy::set_app_data_dir_override(data_dir);
    // Resolves the data folder before logging starts, so a folder that cannot be resolved fails
    // here with status 1.
    tsy::app_data_dir_base();
    log_to_file();
    if (command == "users") return run_users(rest);
    if (command == "whoami") return run_whoami(rest);
    // Directory commands signal bad arguments with std::invalid_argument; they are rethrown as
    // usage_error to get status 2 and the help hint. Otherwise the exit status is the command's
    // own result.
    if (directory_usage(command)) {
      try {
        return run_directory_command(command, rest);
      } catch (const std::invalid_argument& e) {
        throw usage_error(e.what());
      }
    }
    // Only chat, echo and init remain at this point; chat is the default branch.
    return run_session(rest, command == "echo"   ? session_kind::echo
                             : command == "init" ? session_kind::init
                                                 : session_kind::chat);
  } catch (const usage_error& e) {
    return fail(std::string(e.what()) + " (try tessary " + command + " --help)", 2);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}
