// tessary-node as the gateway of a standard SIP client: Debian's baresip, with its own
// configuration and no audio, registers with a tessary-node on loopback, follows a
// contact's key and exchanges messages with it over a local DHT swarm; once against a
// second baresip behind a second gateway, once against our scripted user agent writing
// what `tessary chat`'s user agent writes. The contact is written in every form the README
// offers (sip:KEY@127.0.0.1 or sip:KEY, the key in either case); every request reaches
// baresip at its registered Contact URI.
//
// Everything runs inside a network namespace that the test makes (see node_processes.h);
// without the rights to make one, or without baresip, the tests are skipped. baresip is
// driven through its ctrl_tcp module (netstring JSON commands on a loopback TCP port).
#include "gateway/identity_store.h"
#include "gateway/key_text.h"
#include "sip/sip_packet.h"
#include "baresip_client.h"
#include "node_processes.h"
#include "scripted_ua.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>

namespace {

using namespace scripted;
using namespace node_processes;
using namespace libcommunicator;
namespace fs = std::filesystem;

constexpr const char* swarm_router = "127.0.0.1:31000";

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// One gateway: a tessary-node with its data folder and ports.
struct gateway {
  fs::path folder;
  uint16_t sip_port, dht_port;
  std::string deployment;  // a deployment file, or empty
  program node;
  size_t starts = 0;

  gateway(const fs::path& root, const std::string& name, uint16_t sip, uint16_t dht)
      : folder(root / name), sip_port(sip), dht_port(dht), node(TSY_BINARY_DIR "/tools/tessary-node/tessary-node", root / (name + ".log")) {}

  void start() {
    std::vector<std::string> args = {"--data-dir", folder.string(), "--sip-port", std::to_string(sip_port),
                                     "--dht-port", std::to_string(dht_port), "--router", swarm_router};
    if (!deployment.empty()) args.insert(args.end(), {"--deployment", deployment});
    node.start(args);
    ++starts;
    ASSERT_TRUE(node.wait_for("listening on port", 20s, starts)) << node.log();
  }
  void wait_bootstrapped() { ASSERT_TRUE(node.wait_for("DHT bootstrap complete", 60s, starts)) << node.log(); }
  public_key_t create_identity(const std::string& name) {
    return make_settings_identity_store(folder)->get_or_create_keys(name)->public_key;
  }
  std::optional<public_key_t> identity(const std::string& name) {
    const auto keys = make_settings_identity_store(folder)->find_keys(name);
    return keys ? std::optional(keys->public_key) : std::nullopt;
  }
};

class BaresipGateway : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { private_network = enter_private_network(); }

  void SetUp() override {
    if (::access(baresip_path, X_OK) != 0) GTEST_SKIP() << "baresip is not installed (scripts/setup.sh installs it)";
    if (!private_network) GTEST_SKIP() << "no private network namespace (needs root)";
    root = fs::temp_directory_path() / ("tessary-baresip-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    swarm = std::make_unique<program>(TSY_BINARY_DIR "/tools/tessary-dht/tessary-dht", root / "swarm.log");
    swarm->start({"--bind", "127.0.0.1", "--port", "31000", "--count", "16"});
    ASSERT_TRUE(swarm->wait_for("node(s) from", 10s)) << swarm->log();
    east = std::make_unique<gateway>(root, "east", 7013, 41000);
    west = std::make_unique<gateway>(root, "west", 7014, 42000);
  }
  void TearDown() override {
    if (HasFailure() && east && west)
      std::printf("---- east ----\n%s\n---- west ----\n%s\n", east->node.log().c_str(), west->node.log().c_str());
    clients.clear();
    east.reset();
    west.reset();
    swarm.reset();
    if (!root.empty()) fs::remove_all(root);
  }
  baresip& client(const std::string& user, uint16_t sip_port, uint16_t control_port) {
    clients.push_back(std::make_unique<baresip>(root, user, sip_port, control_port));
    return *clients.back();
  }

  static inline bool private_network = false;
  fs::path root;
  std::unique_ptr<program> swarm;
  std::unique_ptr<gateway> east, west;
  std::vector<std::unique_ptr<baresip>> clients;
};

// The request `tessary chat`'s user agent sends for a message: its request URI names only
// the gateway, To names the contact's key.
std::string embedded_message(const std::string& contact_key, const std::string& user, uint16_t ua_port,
                             uint16_t gateway_port, const std::string& call_id, const std::string& body) {
  const std::string gateway = "127.0.0.1:" + std::to_string(gateway_port);
  return "MESSAGE sip:" + gateway + " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(ua_port) +
         ";branch=z9hG4bK" + call_id + "\r\nFrom: <sip:" + user + "@127.0.0.1:" + std::to_string(ua_port) +
         ">;tag=5\r\nTo: <sip:" + contact_key + "@" + gateway + ">\r\nCall-ID: " + call_id +
         "\r\nCSeq: 2 MESSAGE\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

TEST_F(BaresipGateway, TwoClientsFollowAndMessageEachOtherThroughRestartsAndAStoppedNode) {
  // West creates no identity on REGISTER: bob's exists beforehand.
  const fs::path deployment = root / "west.conf";
  std::ofstream(deployment) << "register_creates_identity = off\n";
  west->deployment = deployment.string();
  const public_key_t alice_key = east->create_identity("alice"), bob_key = west->create_identity("bob");
  ASSERT_NO_FATAL_FAILURE(east->start());
  ASSERT_NO_FATAL_FAILURE(west->start());
  ASSERT_NO_FATAL_FAILURE(east->wait_bootstrapped());
  ASSERT_NO_FATAL_FAILURE(west->wait_bootstrapped());

  baresip& alice = client("alice", 17200, 17400);
  baresip& bob = client("bob", 17220, 17420);
  // Alice writes bob's key in upper case, as a person may copy it; bob writes alice's
  // without a host.
  const std::string bob_as_alice_writes = "sip:" + upper(key_to_text(bob_key)) + "@127.0.0.1";
  const std::string alice_as_bob_writes = "sip:" + key_to_text(alice_key);
  ASSERT_NO_FATAL_FAILURE(alice.start(east->sip_port, bob_as_alice_writes));
  ASSERT_NO_FATAL_FAILURE(bob.start(west->sip_port, alice_as_bob_writes));
  EXPECT_TRUE(alice.wait_for_contact("Online", 40s)) << alice.log();
  EXPECT_TRUE(bob.wait_for_contact("Online", 40s)) << bob.log();

  ASSERT_TRUE(alice.send_message("hello bob"));
  EXPECT_TRUE(bob.wait_received(bob.request_line("MESSAGE"), "hello bob", 20s)) << bob.log();
  EXPECT_TRUE(alice.wait_received("SIP/2.0 200 OK", " MESSAGE", 20s)) << alice.log();
  ASSERT_TRUE(bob.send_message("hello alice"));
  EXPECT_TRUE(alice.wait_received(alice.request_line("MESSAGE"), "hello alice", 20s)) << alice.log();
  EXPECT_TRUE(bob.wait_received("SIP/2.0 200 OK", " MESSAGE", 20s)) << bob.log();

  // Alice's baresip restarts (a new Call-ID and Contact): she is bound again, and her
  // contact maps again.
  alice.stop();
  ASSERT_NO_FATAL_FAILURE(alice.start(east->sip_port, bob_as_alice_writes));
  EXPECT_TRUE(alice.wait_for_contact("Online", 40s)) << alice.log();
  ASSERT_TRUE(bob.send_message("after your restart"));
  EXPECT_TRUE(alice.wait_received(alice.request_line("MESSAGE"), "after your restart", 20s)) << alice.log();
  EXPECT_TRUE(bob.wait_received("SIP/2.0 200 OK", " MESSAGE", 20s, 2)) << bob.log();
  ASSERT_TRUE(alice.send_message("restarted and back"));
  EXPECT_TRUE(bob.wait_received(bob.request_line("MESSAGE"), "restarted and back", 20s)) << bob.log();
  EXPECT_EQ(count_of(east->node.log(), "unknown user"), 0u);

  // Bob's node stops under his running baresip: alice sees him offline, and a message
  // waits.
  EXPECT_EQ(west->node.stop(SIGTERM), 0);
  EXPECT_TRUE(alice.wait_for_contact("Offline", 20s)) << alice.log();
  bob.stop();
  ASSERT_TRUE(alice.send_message("while you were away"));
  EXPECT_TRUE(alice.wait_received("SIP/2.0 480 Temporarily Unavailable", " MESSAGE", 20s)) << alice.log();

  // He comes back: the waiting message reaches him.
  ASSERT_NO_FATAL_FAILURE(west->start());
  ASSERT_NO_FATAL_FAILURE(bob.start(west->sip_port, alice_as_bob_writes));
  EXPECT_TRUE(bob.wait_received(bob.request_line("MESSAGE"), "while you were away", 60s)) << bob.log();
  EXPECT_TRUE(alice.wait_for_contact("Online", 30s)) << alice.log();
}

TEST_F(BaresipGateway, BaresipAndTheEmbeddedDialectMeet) {
  ASSERT_NO_FATAL_FAILURE(east->start());
  ASSERT_NO_FATAL_FAILURE(west->start());
  ASSERT_NO_FATAL_FAILURE(east->wait_bootstrapped());
  ASSERT_NO_FATAL_FAILURE(west->wait_bootstrapped());

  // Bob uses our own dialect; his REGISTER creates his identity, and so does alice's.
  user_agent bob(west->sip_port);
  bob.send(register_request("bob", bob.port()));
  ASSERT_FALSE(bob.wait_for("SIP/2.0 200 OK", 10s).empty());
  const auto bob_key = west->identity("bob");
  ASSERT_TRUE(bob_key);
  // Alice writes bob's key in upper case and without a host.
  baresip& alice = client("alice", 17200, 17400);
  ASSERT_NO_FATAL_FAILURE(alice.start(east->sip_port, "sip:" + upper(key_to_text(*bob_key))));
  const auto alice_key = east->identity("alice");
  ASSERT_TRUE(alice_key);

  bob.send(subscribe_request(key_to_text(*alice_key), "bob", bob.port()));
  EXPECT_TRUE(alice.wait_for_contact("Online", 40s)) << alice.log();
  bool bob_sees_alice = false;
  for (auto until = std::chrono::steady_clock::now() + 40s; !bob_sees_alice && std::chrono::steady_clock::now() < until;)
    bob_sees_alice = bob.wait_for("NOTIFY", 1s).find("<impp:basic>open</impp:basic>") != std::string::npos;
  EXPECT_TRUE(bob_sees_alice);

  ASSERT_TRUE(alice.send_message("hello embedded"));
  const std::string received = bob.wait_for("MESSAGE", 20s);
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(sip::packet(received, false).body(), "hello embedded");
  EXPECT_EQ(sip::packet(received, false).uri(), "sip:bob@127.0.0.1:" + std::to_string(bob.port()));
  bob.send(answer_to(received));
  EXPECT_TRUE(alice.wait_received("SIP/2.0 200 OK", " MESSAGE", 20s)) << alice.log();

  // Both forms of our own dialect reach baresip: the request URI naming the contact, and
  // the one `tessary chat` writes, naming only the gateway.
  bob.send(message_request(key_to_text(*alice_key), "bob", bob.port(), "to-alice", "hello baresip"));
  EXPECT_TRUE(alice.wait_received(alice.request_line("MESSAGE"), "hello baresip", 20s)) << alice.log();
  std::string answer = bob.wait_for("SIP/2.0 200 OK", 20s);
  ASSERT_FALSE(answer.empty());
  EXPECT_EQ(sip::packet(answer, false).header("call-id"), "to-alice");
  bob.send(embedded_message(key_to_text(*alice_key), "bob", bob.port(), west->sip_port, "chat-form", "as tessary chat"));
  EXPECT_TRUE(alice.wait_received(alice.request_line("MESSAGE"), "as tessary chat", 20s)) << alice.log();
  answer = bob.wait_for("SIP/2.0 200 OK", 20s);
  ASSERT_FALSE(answer.empty()) << "baresip did not accept the message";
  EXPECT_EQ(sip::packet(answer, false).header("call-id"), "chat-form");

  // Alice goes away with her gateway: bob's message is answered 480 and waits for her.
  alice.stop();
  EXPECT_EQ(east->node.stop(SIGTERM), 0);
  bob.send(message_request(key_to_text(*alice_key), "bob", bob.port(), "while-away", "message that waited"));
  EXPECT_FALSE(bob.wait_for("SIP/2.0 480 Temporarily Unavailable", 20s).empty());
  ASSERT_NO_FATAL_FAILURE(east->start());
  ASSERT_NO_FATAL_FAILURE(alice.start(east->sip_port, "sip:" + upper(key_to_text(*bob_key))));
  EXPECT_TRUE(alice.wait_received(alice.request_line("MESSAGE"), "message that waited", 60s)) << alice.log();
}

}  // namespace
