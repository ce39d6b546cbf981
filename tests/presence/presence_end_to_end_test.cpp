// Presence end to end, as users would run it: a local DHT swarm (tessary-dht), two
// tessary-node installations with their own data folders, identities alice and bob, and a
// scripted SIP user agent on each. Nothing is introduced by hand: each side learns the
// other's device from the DHT item the pair shares.
//
// Everything runs inside a network namespace that the test makes (loopback plus a veth
// pair carrying the default route), so that the nodes' "local" address is a real
// interface address and no datagram can leave the machine. Without the rights to make
// one, the test is skipped.
#include "gateway/key_text.h"
#include "dht/dht.h"
#include "presence/presence_publisher.h"
#include "sip/sip_packet.h"
#include "storage/settings_file.h"
#include "../communicator/node_processes.h"
#include "../communicator/scripted_ua.h"

#include <gtest/gtest.h>

namespace {

using namespace node_processes;
using namespace scripted;
using namespace libcommunicator;
namespace fs = std::filesystem;

constexpr const char* swarm_router = "127.0.0.1:31000";
constexpr int swarm_size = 16;

// One installation: a tessary-node with its data folder and ports, and its user agent.
struct installation {
  std::string user;
  fs::path folder;
  uint16_t sip_port, dht_port;
  program node;
  std::unique_ptr<user_agent> ua;

  installation(std::string name, const fs::path& root, uint16_t sip, uint16_t dht)
      : user(std::move(name)),
        folder(root / user),
        sip_port(sip),
        dht_port(dht),
        node(TSY_BINARY_DIR "/tools/tessary-node/tessary-node", root / (user + ".log")) {}

  void start() {
    node.start({"--data-dir", folder.string(), "--sip-port", std::to_string(sip_port), "--dht-port",
                std::to_string(dht_port), "--router", swarm_router});
    ASSERT_TRUE(node.wait_for("listening on port", 20s, starts_++ + 1)) << node.log();
    if (!ua) ua = std::make_unique<user_agent>(sip_port);
    ua->send(register_request(user, ua->port()));
    ASSERT_FALSE(ua->wait_for("SIP/2.0 200 OK", 10s).empty()) << node.log();
  }
  key_pair keys() {
    settings_file settings(folder, 0);
    return *settings.find_keys(user);
  }
  void subscribe(const public_key_t& contact) {
    ua->send(subscribe_request(key_to_text(contact), user, ua->port()));
  }
  // The next NOTIFY whose presence document says `basic`, skipping others.
  bool wait_for_presence(const std::string& basic, std::chrono::seconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      const std::string notify = ua->wait_for("NOTIFY", 1s);
      if (notify.find("<impp:basic>" + basic + "</impp:basic>") != std::string::npos) return true;
    }
    return false;
  }

  size_t starts_ = 0;
};

// Sends a MESSAGE from one side, checks that the other's user agent receives it with the
// body and that its answer comes back.
void message_travels(installation& from, installation& to, const public_key_t& to_key, const std::string& call_id,
                     const std::string& body) {
  from.ua->send(message_request(key_to_text(to_key), from.user, from.ua->port(), call_id, body));
  const std::string received = to.ua->wait_for("MESSAGE", 20s);
  ASSERT_FALSE(received.empty()) << from.node.log() << to.node.log();
  EXPECT_EQ(sip::packet(received, false).body(), body);
  to.ua->send(answer_to(received));
  const std::string answer = from.ua->wait_for("SIP/2.0 200 OK", 20s);
  ASSERT_FALSE(answer.empty());
  EXPECT_EQ(sip::packet(answer, false).header("call-id"), call_id);
}

class PresenceEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { private_network = enter_private_network(); }

  void SetUp() override {
    if (!private_network) GTEST_SKIP() << "no private network namespace (needs root)";
    root = fs::temp_directory_path() / ("tessary-presence-e2e-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    swarm = std::make_unique<program>(TSY_BINARY_DIR "/tools/tessary-dht/tessary-dht", root / "swarm.log");
    swarm->start({"--bind", "127.0.0.1", "--port", "31000", "--count", std::to_string(swarm_size)});
    ASSERT_TRUE(swarm->wait_for("node(s) from", 10s)) << swarm->log();
    alice = std::make_unique<installation>("alice", root, 7013, 41000);
    bob = std::make_unique<installation>("bob", root, 7014, 42000);
  }
  void TearDown() override {
    if (HasFailure() && alice && bob) {
      std::printf("---- alice ----\n%s\n---- bob ----\n%s\n", alice->node.log().c_str(), bob->node.log().c_str());
    }
    alice.reset();
    bob.reset();
    swarm.reset();
    if (!root.empty()) fs::remove_all(root);
  }

  // The pair's record as tessary-dht's own get finds it in the swarm, opened by `a`;
  // nullopt when no item is found.
  std::optional<std::vector<device_entry>> record_in_swarm(const key_pair& a, const public_key_t& b) {
    const auto [item_public, item_secret] = presence_publisher::item_keys(a.secret_key, b);
    const std::string target = hex_of(DhtSha1(item_public.data(), item_public.size()));
    const std::string command = TSY_BINARY_DIR "/tools/tessary-dht/tessary-dht get --router " +
                                std::string(swarm_router) + " " + target + " 2>/dev/null";
    FILE* out = ::popen(command.c_str(), "r");
    if (!out) return std::nullopt;
    std::string text;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) text.append(buffer, n);
    if (::pclose(out) != 0) return std::nullopt;
    const auto at = text.find("value ");
    if (at == std::string::npos) return std::nullopt;
    std::vector<uint8_t> value;
    for (size_t i = at + 6; i + 1 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i])); i += 2)
      value.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    const auto plain = open_stored_value(value, b, a.secret_key);
    if (!plain) return std::vector<device_entry>{};
    return read_record(plain->data(), plain->size());
  }
  static size_t entries_of(const std::vector<device_entry>& record, const public_key_t& user) {
    return static_cast<size_t>(std::count_if(record.begin(), record.end(),
                                             [&](const device_entry& e) { return e.key == user_tag_of(user); }));
  }

  static inline bool private_network = false;
  fs::path root;
  std::unique_ptr<program> swarm;
  std::unique_ptr<installation> alice, bob;
};

TEST_F(PresenceEndToEnd, ContactsLearnEachOtherThroughTheSharedItemAndFollowStopSleepAndWake) {
  alice->start();
  bob->start();
  ASSERT_TRUE(alice->node.wait_for("DHT bootstrap complete", 60s)) << alice->node.log();
  ASSERT_TRUE(bob->node.wait_for("DHT bootstrap complete", 60s)) << bob->node.log();
  const key_pair a = alice->keys(), b = bob->keys();

  // Alice follows bob first: her entry is in their item before bob's first announce
  // reads it.
  alice->subscribe(b.public_key);
  ASSERT_TRUE(alice->wait_for_presence("closed", 10s));
  ASSERT_TRUE(alice->node.wait_for("adding ourself to DHT blob", 30s));
  bool stored = false;
  for (int i = 0; i < 20 && !stored; ++i) {
    const auto record = record_in_swarm(a, b.public_key);
    stored = record && entries_of(*record, a.public_key) == 1;
    if (!stored) std::this_thread::sleep_for(500ms);
  }
  ASSERT_TRUE(stored);

  bob->subscribe(a.public_key);
  EXPECT_TRUE(bob->wait_for_presence("open", 30s)) << "bob did not see alice open";
  EXPECT_TRUE(alice->wait_for_presence("open", 30s)) << "alice did not see bob open";

  message_travels(*alice, *bob, b.public_key, "to-bob", "hello bob");
  message_travels(*bob, *alice, a.public_key, "to-alice", "hello alice");

  // Bob stops: alice is told at once, and the item no longer holds his entry.
  EXPECT_EQ(bob->node.stop(SIGTERM), 0);
  EXPECT_TRUE(alice->wait_for_presence("closed", 10s)) << "alice did not see bob closed";
  const auto after_stop = record_in_swarm(a, b.public_key);
  ASSERT_TRUE(after_stop);
  EXPECT_EQ(entries_of(*after_stop, b.public_key), 0u);
  EXPECT_EQ(entries_of(*after_stop, a.public_key), 1u);
  EXPECT_GE(after_stop->size(), record_padding_count);

  // A message to stopped bob is answered 480 and waits for him.
  alice->ua->send(message_request(key_to_text(b.public_key), "alice", alice->ua->port(), "while-away", "later"));
  EXPECT_FALSE(alice->ua->wait_for("SIP/2.0 480 Temporarily Unavailable", 10s).empty());

  // Bob comes back and follows alice again: he learns her device from the item, she hears
  // ONLINE from him, and the waiting message reaches him.
  ASSERT_NO_FATAL_FAILURE(bob->start());
  bob->subscribe(a.public_key);
  EXPECT_TRUE(bob->wait_for_presence("open", 60s)) << "bob did not see alice open after his restart";
  const std::string late = bob->ua->wait_for("MESSAGE", 30s);
  ASSERT_FALSE(late.empty()) << "the waiting message was not delivered";
  EXPECT_EQ(sip::packet(late, false).body(), "later");
  bob->ua->send(answer_to(late));
  const std::string late_answer = alice->ua->wait_for("SIP/2.0 200 OK", 20s);
  ASSERT_FALSE(late_answer.empty());
  EXPECT_EQ(sip::packet(late_answer, false).header("call-id"), "while-away");

  // Sleep withdraws bob's entry and tells alice; waking announces it again.
  alice->ua->received.clear();
  const size_t bootstraps = count_of(bob->node.log(), "DHT bootstrap complete");
  bob->node.signal(SIGUSR1);
  EXPECT_TRUE(alice->wait_for_presence("closed", 10s)) << "alice did not see bob closed while he sleeps";
  bob->node.signal(SIGUSR2);
  EXPECT_TRUE(bob->node.wait_for("in wakingup handler", 10s));
  EXPECT_TRUE(bob->node.wait_for("DHT bootstrap complete", 30s, bootstraps + 1));
  EXPECT_TRUE(alice->wait_for_presence("open", 30s)) << "alice did not see bob open after he woke";
  message_travels(*alice, *bob, b.public_key, "after-wake", "good morning");

  EXPECT_EQ(alice->node.stop(SIGTERM), 0);
  EXPECT_EQ(bob->node.stop(SIGTERM), 0);
}

}  // namespace
