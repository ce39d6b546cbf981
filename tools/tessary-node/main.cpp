// tessary-node: hosts one communicator the way the service object does, so that any SIP
// user agent on this machine can use it over loopback.
#include "communicator/communicator.h"
#include "communicator/communicator_host.h"
#include "platform/app_data.h"
#include "platform/deployment.h"
#include "platform/log.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>

namespace {

// The defaults listed here must agree with the options fields below and with what the communicator
// does when a setter is not called.
constexpr const char* usage =
    "usage: tessary-node [--data-dir DIR] [--sip-port N] [--dht-port N] [--router HOST:PORT]... "
    "[--deployment FILE] [--log-file]\n"
    "  --data-dir DIR      application-data folder (default $XDG_DATA_HOME/Veyla)\n"
    "  --sip-port N        loopback SIP port of the communicator (default 7013)\n"
    "  --dht-port N        first external port tried (default random in 20000-59999)\n"
    "  --router HOST:PORT  DHT bootstrap router; repeat for several; replaces the default list\n"
    "  --deployment FILE   deployment settings file\n"
    "  --log-file          also append the log to tessary-node.log in the data folder\n"
    "Signals: SIGINT or SIGTERM stop the node (our presence entries are withdrawn first);\n"
    "SIGUSR1 reports that the machine goes to sleep and SIGUSR2 that it woke up, for hosts\n"
    "where systemd-logind's sleep signal does not reach the node.\n";

// dht_port 0 and an empty routers list mean "not given". main then skips the matching setter and
// keeps the communicator's own behaviour.
struct options {
  std::string data_dir, deployment;
  int sip_port = 7013, dht_port = 0;
  std::vector<std::pair<std::string, uint16_t>> routers;
  bool log_file = false;
};

// The whole text must be consumed, so "80x" and "" are rejected. A stoi exception leaves port at
// -1, which fails the 1..65535 range check, so 0 is rejected too.
int parse_port(const std::string& text, const char* what) {
  size_t used = 0;
  int port = -1;
  try {
    port = std::stoi(text, &used);
  } catch (const std::exception&) {
  }
  if (used != text.size() || port < 1 || port > 65535)
    throw std::invalid_argument(std::string("bad ") + what + ": " + text);
  return port;
}

// Reports every problem by throwing, including bad HOST:PORT text from parse_host_port. main
// prints the message and exits 2.
options parse(int argc, char** argv) {
  options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Help is honoured wherever it appears and exits at once with code 0, ignoring the other
    // arguments.
    if (arg == "--help" || arg == "-h") {
      std::fputs(usage, stdout);
      std::exit(0);
    }
    if (arg == "--log-file") {
      o.log_file = true;
      continue;
    }
    // The flag name is checked before a value is consumed, so a mistyped flag is reported as
    // unknown instead of swallowing the next argument.
    static const std::set<std::string> known = {"--data-dir", "--sip-port", "--dht-port", "--router", "--deployment"};
    if (!known.count(arg)) throw std::invalid_argument("unknown option " + arg);
    if (i + 1 >= argc) throw std::invalid_argument("missing value for " + arg);
    const std::string value = argv[++i];
    if (arg == "--data-dir")
      o.data_dir = value;
    else if (arg == "--sip-port")
      o.sip_port = parse_port(value, "--sip-port");
    else if (arg == "--dht-port")
      o.dht_port = parse_port(value, "--dht-port");
    else if (arg == "--router")
      o.routers.push_back(tsy::parse_host_port(value));
    else
      o.deployment = value;
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  options o;
  try {
    o = parse(argc, argv);
    // The deployment file and the data-dir override are applied before app_data_dir_base() is
    // read, so the log path reflects both.
    if (!o.deployment.empty()) tsy::load_deployment(o.deployment);
    if (!o.data_dir.empty()) tsy::set_app_data_dir_override(o.data_dir);
    const auto data_dir = tsy::app_data_dir_base();
    // errno is read straight after the failing call so the message shows its cause.
    if (o.log_file && !tsy::copy_log_to_file(data_dir / "tessary-node.log"))
      throw std::runtime_error("cannot open " + (data_dir / "tessary-node.log").string() + ": " + std::strerror(errno));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tessary-node: %s\n", e.what());
    return 2;
  }

  // A shell may start us with SIGINT ignored (background jobs); we want it either way.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  // The four signals are blocked before the communicator and its host start. Threads created later
  // inherit this mask, so the signals stay pending for sigtimedwait below instead of acting on the
  // process.
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) sigaddset(&signals, s);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  libcommunicator::communicator node;
  node.set_sip_port(static_cast<uint16_t>(o.sip_port));
  node.set_local_only(true);
  // The setter is called only for an explicit port; 0 leaves the communicator's own choice in
  // place.
  if (o.dht_port) node.set_dht_port(static_cast<uint16_t>(o.dht_port));
  if (!o.routers.empty()) node.set_routers(o.routers);

  libcommunicator::communicator_host host(node);
  host.start();

  // Each loop turn checks wait_for_exit with a zero timeout and then waits up to 100 ms for a
  // signal. The host ending on its own is therefore noticed within about 100 ms.
  const timespec poll_period{0, 100'000'000};
  while (!host.wait_for_exit(std::chrono::seconds(0))) {
    // sigtimedwait returns -1 on timeout or interruption, which just loops again. SIGUSR1 and
    // SIGUSR2 post power events and keep running. Any other positive result can only be SIGINT or
    // SIGTERM, which ends the loop.
    const int received = sigtimedwait(&signals, nullptr, &poll_period);
    if (received == SIGUSR1)
      node.power_events().post(tsy::power_monitor::message::suspend);
    else if (received == SIGUSR2)
      node.power_events().post(tsy::power_monitor::message::resume);
    else if (received > 0)
      break;
  }
  // A zero result from host.stop() means a clean stop; anything else makes the exit code 1.
  return host.stop() == 0 ? 0 : 1;
}
