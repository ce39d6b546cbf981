// A SIP client that we did not write (the pjsua library) against tessary-node over
// loopback: it registers, subscribes to its own presence and sees "open", and a MESSAGE
// to a key that nobody follows is answered 404.
#include <pjsua-lib/pjsua.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>

// Passed to posix_spawn so the node runs with the test's environment.
extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Written by pjsua callbacks and polled by the test thread, hence atomic; 0 means no answer yet.
std::atomic<int> registration_status{0};
std::atomic<int> message_status{0};
std::atomic<bool> open_notified{false};

// The presence document arrives as the body of a NOTIFY on the buddy's subscription; the
// user agent of the product reads it itself, so the body is checked here.
void on_buddy_evsub_state(pjsua_buddy_id, pjsip_evsub*, pjsip_event* event) {
  // Only received messages inside transaction state changes are looked at; every other event is
  // ignored.
  if (event->type != PJSIP_EVENT_TSX_STATE || event->body.tsx_state.type != PJSIP_EVENT_RX_MSG) return;
  const pjsip_msg* msg = event->body.tsx_state.src.rdata->msg_info.msg;
  // NOTIFY has no method id of its own in pjsip, so it arrives as PJSIP_OTHER_METHOD; requests
  // without a body are skipped.
  if (msg->type != PJSIP_REQUEST_MSG || msg->line.req.method.id != PJSIP_OTHER_METHOD || !msg->body) return;
  const std::string body(static_cast<const char*>(msg->body->data), msg->body->len);
  // Once set, it stays true for the rest of the test.
  if (body.find("<impp:basic>open</impp:basic>") != std::string::npos) open_notified = true;
}

// The status code of the REGISTER answer, 200 on success.
void on_reg_state2(pjsua_acc_id, pjsua_reg_info* info) { registration_status = info->cbparam->code; }
void on_pager_status2(pjsua_call_id, const pj_str_t*, const pj_str_t*, void*, pjsip_status_code status,
                      const pj_str_t*, pjsip_tx_data*, pjsip_rx_data*, pjsua_acc_id) {
  // The status of the MESSAGE; the test expects 404.
  message_status = status;
}

// Checks done every 20 ms; returns true as soon as it holds, false once the deadline has passed.
template <typename Done>
bool wait_until(Done done, std::chrono::seconds timeout = 10s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A local whose destructor sends SIGINT, reaps the child and deletes the folder, so it also runs
// when an ASSERT ends the test early.
struct node_process {
  pid_t pid = -1;
  fs::path folder;
  ~node_process() {
    if (pid > 0) {
      kill(pid, SIGINT);
      int status = 0;
      waitpid(pid, &status, 0);
    }
    fs::remove_all(folder);
  }
};

TEST(RealClient, PjsuaRegistersSeesItsOwnPresenceOpenAndGets404ForAnUnknownKey) {
  node_process node;
  node.folder = fs::temp_directory_path() / ("tessary-real-client-" + std::to_string(getpid()));
  fs::create_directories(node.folder);
  // The ports follow from the pid: pid 12345 gives SIP port 32345 and DHT port 33345; SIP stays in
  // 20000-39999.
  const int sip_port = 20000 + getpid() % 20000;
  // The stream is a temporary, closed at the end of the statement, so the file is complete before
  // the node is spawned.
  std::ofstream(node.folder / "deployment") << "router = 127.0.0.1:9\n";
  const std::string out = (node.folder / "out").string();
  const std::string data = (node.folder / "data").string(), deployment = (node.folder / "deployment").string();
  const std::string port = std::to_string(sip_port), dht_port = std::to_string(sip_port + 1000);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard output goes to out, truncated each run; standard error is left as it is.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const char* argv[] = {TESSARY_NODE, "--data-dir", data.c_str(), "--sip-port", port.c_str(), "--dht-port",
                        dht_port.c_str(), "--deployment", deployment.c_str(), nullptr};
  ASSERT_EQ(posix_spawn(&node.pid, TESSARY_NODE, &actions, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // Reads the whole output file on each check until the node says it listens on this SIP port, for
  // up to 10 s.
  ASSERT_TRUE(wait_until([&] {
    std::ifstream in(out);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    return all.find("listening on port " + port + " locally") != std::string::npos;
  }));

  ASSERT_EQ(pjsua_create(), PJ_SUCCESS);
  pjsua_config config;
  pjsua_config_default(&config);
  config.cb.on_reg_state2 = &on_reg_state2;
  config.cb.on_pager_status2 = &on_pager_status2;
  config.cb.on_buddy_evsub_state = &on_buddy_evsub_state;
  pjsua_logging_config logging;
  pjsua_logging_config_default(&logging);
  // Console level 1 keeps pjsua's own log quiet.
  logging.console_level = 1;
  pjsua_media_config media;
  pjsua_media_config_default(&media);
  ASSERT_EQ(pjsua_init(&config, &logging, &media), PJ_SUCCESS);
  pjsua_transport_config transport;
  pjsua_transport_config_default(&transport);
  // The client sends and advertises loopback only, so every datagram stays on this machine.
  transport.bound_addr = pj_str(const_cast<char*>("127.0.0.1"));
  transport.public_addr = pj_str(const_cast<char*>("127.0.0.1"));
  ASSERT_EQ(pjsua_transport_create(PJSIP_TRANSPORT_UDP, &transport, nullptr), PJ_SUCCESS);
  ASSERT_EQ(pjsua_start(), PJ_SUCCESS);
  // No sound hardware is needed for registration, presence and messages.
  pjsua_set_null_snd_dev();

  // self is both the account and the buddy, so the subscription is to the client's own presence.
  const std::string self = "sip:alice@127.0.0.1:" + port;
  const std::string registrar = "sip:127.0.0.1:" + port;
  pjsua_acc_config account;
  pjsua_acc_config_default(&account);
  account.id = pj_str(const_cast<char*>(self.c_str()));
  account.reg_uri = pj_str(const_cast<char*>(registrar.c_str()));
  account.reg_timeout = 300;
  // STUN is off for signalling and media, so pjsua contacts no outside server.
  account.sip_stun_use = PJSUA_STUN_USE_DISABLED;
  account.media_stun_use = PJSUA_STUN_USE_DISABLED;
  pjsua_acc_id account_id = -1;
  ASSERT_EQ(pjsua_acc_add(&account, PJ_TRUE, &account_id), PJ_SUCCESS);
  // EXPECT rather than ASSERT: the presence and message steps still run, and the last seen code is
  // printed.
  EXPECT_TRUE(wait_until([] { return registration_status == 200; })) << registration_status;

  pjsua_buddy_config buddy;
  pjsua_buddy_config_default(&buddy);
  buddy.uri = pj_str(const_cast<char*>(self.c_str()));
  buddy.subscribe = PJ_TRUE;
  pjsua_buddy_id buddy_id = -1;
  ASSERT_EQ(pjsua_buddy_add(&buddy, &buddy_id), PJ_SUCCESS);
  EXPECT_TRUE(wait_until([] { return open_notified.load(); }));

  // A user part of 64 'e' characters, the key that nobody follows.
  const std::string unknown = "sip:" + std::string(64, 'e') + "@127.0.0.1:" + port;
  pj_str_t to = pj_str(const_cast<char*>(unknown.c_str()));
  pj_str_t text = pj_str(const_cast<char*>("hello"));
  ASSERT_EQ(pjsua_im_send(account_id, &to, nullptr, &text, nullptr, nullptr), PJ_SUCCESS);
  // Waits for any final status, then requires 404.
  EXPECT_TRUE(wait_until([] { return message_status != 0; }));
  EXPECT_EQ(message_status, 404);

  // Runs before node's destructor, so the client shuts down while the node is still up.
  pjsua_destroy();
}

}  // namespace
