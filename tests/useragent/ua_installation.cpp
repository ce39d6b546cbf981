// One installation in its own process, for tests that need two (pjsua is one per
// process): a communicator and the user agent on its SIP thread. Driven by lines on
// standard input, it reports on standard output; the communicator's log goes to standard
// error.
//
//   usage: useragent_installation --data-dir DIR --user NAME
//
//   out  ready KEY INSTALLATION_ID DHT_PORT     once registered
//   in   subscribe KEY                          out  subscribed KEY STATUS
//   in   device KEY DEVICE_ID PORT              (the contact's device at 127.0.0.1:PORT)
//   in   message KEY ID TEXT...                 out  status ID STATUS
//   in   ping KEY TRANSACTION                   out  ping KEY STATUS TRANSACTION RETRIED
//   in   quit
//                                               out  presence KEY STATUS
//                                               out  received FROM_KEY ID TEXT...
#include "communicator/communicator.h"
#include "communicator/communicator_host.h"
#include "gateway/key_text.h"
#include "platform/deployment.h"
#include "platform/log.h"
#include "storage/settings_file.h"
#include "useragent/sip_thread.h"

#include <boost/asio/ip/udp.hpp>

#include <cstdio>
#include <ctime>
#include <iostream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>

namespace {

using namespace tsycore;

// Guards standard output so that lines written by the reporter's callbacks and the ready line from
// main do not interleave within a line.
std::mutex out_lock;

// Flushes after every line so the test reading the pipe sees each report at once, not when a stdio
// buffer fills.
void say(const std::string& line) {
  std::lock_guard guard(out_lock);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Turns each notification of interest into one output line of the protocol above and ignores call
// events. The registration result is not printed; it is stored for main to poll. The same object
// also serves as the user agent's clock.
class reporter : public IClientNotify, public IClientUtil {
 public:
  void PresenceReceived(const std::vector<presence_entry>& entries) override {
    for (const auto& e : entries) say("presence " + e.key + " " + e.status);
  }
  // Only stored, under lock; main polls this until it is non-zero.
  void RegisterResult(int status) override {
    std::lock_guard guard(lock);
    registered = status;
  }
  void SubscribeResult(const std::string& key, int status) override {
    say("subscribed " + key + " " + std::to_string(status));
  }
  void MessageStatus(uint32_t id, int status) override {
    say("status " + std::to_string(id) + " " + std::to_string(status));
  }
  void MessageReceived(const std::string& text, const std::string&, const std::string& from, uint32_t,
                       uint32_t id) override {
    say("received " + from + " " + std::to_string(id) + " " + text);
  }
  void IncomingCall(int, const std::string&) override {}
  void CallEvent2(int) override {}
  void CallEvent1(int) override {}
  void CallEvent3(int) override {}
  void CallMediaActive(int) override {}
  void CallDisconnected(int) override {}
  void CallCalling(int) override {}
  void PingResult(const std::string& key, const std::string&, int status, uint32_t tx, bool retried) override {
    say("ping " + key + " " + std::to_string(status) + " " + std::to_string(tx) + " " + (retried ? "1" : "0"));
  }
  // Wall-clock seconds, narrowed to 32 bits.
  uint32_t Now() override { return static_cast<uint32_t>(std::time(nullptr)); }

  std::mutex lock;
  // Zero means no result yet; main treats any value other than 200 as a failed registration.
  int registered = 0;
};

// Binding to port 0 on loopback lets the system pick an unused UDP port, which is then read back.
// The socket closes on return, so the port is only known to have been free at that moment.
uint16_t free_udp_port() {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket s(io, {boost::asio::ip::address_v4::loopback(), 0});
  return s.local_endpoint().port();
}

}  // namespace

int main(int argc, char** argv) {
  std::string data_dir, user;
  // Options are read in pairs; unknown options are skipped, and a final option with no value is
  // ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--data-dir") data_dir = argv[i + 1];
    if (option == "--user") user = argv[i + 1];
  }
  if (data_dir.empty() || user.empty()) {
    std::fprintf(stderr, "usage: useragent_installation --data-dir DIR --user NAME\n");
    return 2;
  }
  // Log lines go to standard error so that standard output carries only protocol lines.
  tsy::set_log_sink([](std::string_view line) { std::fprintf(stderr, "%.*s\n", int(line.size()), line.data()); });
  auto d = tsy::default_deployment();
  // The router list is a single loopback address and sound uses the null device, so the process
  // needs no audio hardware.
  d.routers = {{"127.0.0.1", 9}};
  d.sound = tsy::sound_choice::null_device;
  tsy::set_deployment(d);

  libcommunicator::communicator node;
  node.set_data_dir(data_dir);
  // The communicator's SIP port must be set before host.start(); the user agent is later pointed
  // at it through node.sip_port().
  node.set_sip_port(free_udp_port());
  std::mt19937 generator(std::random_device{}());
  // The DHT port is drawn uniformly from 20000 to 59000 inclusive. It is reported in the ready
  // line because the other installation needs it to reach this device.
  node.set_dht_port(static_cast<uint16_t>(std::uniform_int_distribution<int>(20000, 59000)(generator)));
  libcommunicator::communicator_host host(node);
  // Exit status 1 means the host failed to start or registration failed; 2 means a usage error.
  if (!host.start()) return 1;

  reporter events;
  ua_settings settings;
  settings.own_port = free_udp_port();
  settings.communicator_port = node.sip_port();
  settings.media_port = free_udp_port();
  // Notifications and the clock both go to the same reporter.
  settings.notifier = &events;
  settings.clock = &events;
  sip_thread thread(settings);
  // Posts the registration, then polls for a result for up to 500 × 10 ms, about 5 seconds.
  thread.post(WM_UA_REGISTER, UaCommand{"", user, "", 1, 0});
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard guard(events.lock);
      if (events.registered != 0) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A timeout leaves registered at 0, so it ends here with exit status 1, just like a rejected
  // registration.
  if (events.registered != 200) {
    std::fprintf(stderr, "registration failed: %d\n", events.registered);
    return 1;
  }
  std::string key, installation;
  {
    // Reads the user's public key and installation id from the settings file in the data
    // directory, and encodes the key as text for the ready line.
    libcommunicator::settings_file file(data_dir, 0);
    key = libcommunicator::key_to_text(file.find_keys(user)->public_key);
    installation = file.get_str(libcommunicator::settings_file::str_installation_id);
  }
  // The driving test waits for this line before it sends any command.
  say("ready " + key + " " + installation + " " + std::to_string(node.dht_port()));

  std::string line;
  // Stops on quit or at end of input, for example when the test closes the pipe; unknown verbs are
  // ignored.
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "quit") break;
    if (verb == "subscribe") {
      std::string contact;
      in >> contact;
      thread.post(WM_UA_SUBSCRIBE, UaCommand{contact, user, "", 1, 0});
    } else if (verb == "device") {
      std::string contact;
      uint32_t device = 0;
      uint16_t port = 0;
      in >> contact >> device >> port;
      // A contact whose key text does not decode is skipped without any output.
      const auto contact_key = libcommunicator::decode_key_text(contact);
      if (!contact_key) continue;
      libcommunicator::chat_endpoint endpoint;
      endpoint.slots[libcommunicator::chat_endpoint::local_slot] =
          boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), port);
      endpoint.flags = 1u << libcommunicator::chat_endpoint::local_slot;
      node.add_contact_device(*contact_key, device, endpoint);
    } else if (verb == "message") {
      std::string contact, text;
      uint32_t id = 0;
      in >> contact >> id;
      // The message text is the rest of the line after the id and leading whitespace, so it may
      // contain spaces.
      std::getline(in >> std::ws, text);
      thread.post(WM_UA_SEND_MESSAGE, UaCommand{contact, user, text, id, 1});
    } else if (verb == "ping") {
      std::string contact;
      uint32_t tx = 0;
      in >> contact >> tx;
      // The transaction number goes in the numeric field and comes back in the ping output line.
      thread.post(WM_UA_PING, UaCommand{contact, user, "", tx, 0});
    }
  }
  return 0;
}
