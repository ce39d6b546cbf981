// The NAT lab: two installations in two home networks, each behind a masquerading router,
// with the bootstrap router, the relay server and a TURN server (coturn) on a public
// segment; one home router also runs a UPnP and NAT-PMP gateway (miniupnpd). The network
// is built of namespaces by nat_lab.sh and taken down again however the test ends.
// Without the rights to make namespaces, or without coturn and miniupnpd, it is skipped.
#include "gateway/key_text.h"
#include "dht/dht.h"
#include "presence/presence_publisher.h"
#include "sip/sip_packet.h"
#include "storage/settings_file.h"
#include "../communicator/scripted_ua.h"
#include "../communicator/node_processes.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <set>

namespace {

using namespace node_processes;
using namespace scripted;
using namespace libcommunicator;

const std::string lab_script = TSY_SOURCE_DIR "/tests/lab/nat_lab.sh";
const std::string prefix = "tsylab" + std::to_string(::getpid());
constexpr const char* ip_command = "/usr/sbin/ip";
constexpr const char* dht_router = "203.0.113.10:31000";
constexpr const char* relay_address = "203.0.113.11";
constexpr const char* turn_address = "203.0.113.12";

std::string ns(const std::string& name) { return prefix + "-" + name; }

bool lab(const std::string& args) {
  return std::system(("bash " + lab_script + " " + args + " >/dev/null 2>&1").c_str()) == 0;
}

void take_lab_down() { lab("down " + prefix); }

// The output of a command, or nullopt when it failed.
std::optional<std::string> output_of(const std::string& command) {
  FILE* out = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (!out) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) text.append(buffer, n);
  if (::pclose(out) != 0) return std::nullopt;
  return text;
}

// Runs `make` with the calling thread inside a lab namespace: sockets made there stay there.
template <typename Make>
auto made_in(const std::string& name, Make make) {
  const int home = ::open("/proc/self/ns/net", O_RDONLY);
  const int there = ::open(("/run/netns/" + ns(name)).c_str(), O_RDONLY);
  EXPECT_GE(home, 0);
  EXPECT_GE(there, 0);
  EXPECT_EQ(::setns(there, CLONE_NEWNET), 0);
  auto made = make();
  EXPECT_EQ(::setns(home, CLONE_NEWNET), 0);
  ::close(there);
  ::close(home);
  return made;
}

// A program run inside a lab namespace.
std::unique_ptr<program> in_lab(const std::string& name, const std::string& binary, const fs::path& log,
                                std::vector<std::string> args) {
  auto p = std::make_unique<program>(ip_command, log);
  args.insert(args.begin(), {"netns", "exec", ns(name), binary});
  p->start(args);
  return p;
}

// One installation in a home network: tessary-node, its settings and its user agent.
struct home_installation {
  std::string user, home;
  fs::path folder, root;
  std::unique_ptr<program> node;
  std::unique_ptr<user_agent> ua;
  size_t starts = 0;

  home_installation(std::string name, std::string home_ns, const fs::path& lab_root)
      : user(std::move(name)), home(std::move(home_ns)), folder(lab_root / user), root(lab_root) {}

  void settings(const std::string& kind, int index, const std::string& value) {
    const std::string command = TSY_BINARY_DIR "/tools/tessary-settings/tessary-settings --data-dir " +
                                folder.string() + " set " + kind + " " + std::to_string(index) + " '" + value +
                                "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  void start(const std::string& deployment_text) {
    fs::create_directories(folder);
    const fs::path deployment = root / (user + ".deployment");
    std::ofstream(deployment) << deployment_text;
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    node = in_lab(home, TSY_BINARY_DIR "/tools/tessary-node/tessary-node", root / (user + "-" + test + ".log"),
                  {"--data-dir", folder.string(), "--sip-port", "7013", "--dht-port", "41000", "--router", dht_router,
                   "--deployment", deployment.string()});
    ASSERT_TRUE(node->wait_for("listening on port", 20s, ++starts)) << node->log();
    if (!ua) ua = made_in(home, [] { return std::make_unique<user_agent>(7013); });
    ua->send(register_request(user, ua->port()));
    ASSERT_FALSE(ua->wait_for("SIP/2.0 200 OK", 10s).empty()) << node->log();
  }
  key_pair keys() {
    settings_file settings(folder, 0);
    return *settings.find_keys(user);
  }
  void subscribe(const public_key_t& contact) { ua->send(subscribe_request(key_to_text(contact), user, ua->port())); }
  bool wait_for_presence(const std::string& basic, std::chrono::seconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      const std::string notify = ua->wait_for("NOTIFY", 1s);
      if (notify.find("<impp:basic>" + basic + "</impp:basic>") != std::string::npos) return true;
    }
    return false;
  }
  size_t log_count(const std::string& text) const { return count_of(node->log(), text); }
};

void message_travels(home_installation& from, home_installation& to, const public_key_t& to_key,
                     const std::string& call_id, const std::string& body) {
  from.ua->send(message_request(key_to_text(to_key), from.user, from.ua->port(), call_id, body));
  const std::string received = to.ua->wait_for("MESSAGE", 20s);
  ASSERT_FALSE(received.empty()) << from.node->log() << to.node->log();
  EXPECT_EQ(sip::packet(received, false).body(), body);
  to.ua->send(answer_to(received));
  const auto until = std::chrono::steady_clock::now() + 20s;
  bool answered = false;
  while (!answered && std::chrono::steady_clock::now() < until) {
    const std::string answer = from.ua->wait_for("SIP/2.0 200 OK", 1s);
    answered = !answer.empty() && sip::packet(answer, false).header("call-id") == call_id;
  }
  EXPECT_TRUE(answered) << "no answer to " << call_id;
}

class NatLab : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) {
      skip_reason = "the NAT lab needs root to make network namespaces";
      return;
    }
    for (const char* needed : {"/usr/bin/turnserver", "/usr/sbin/miniupnpd", "/usr/sbin/nft"}) {
      if (::access(needed, X_OK) != 0) {
        skip_reason = std::string("the NAT lab needs ") + needed + " (scripts/setup.sh installs it)";
        return;
      }
    }
    std::atexit(take_lab_down);
    if (!lab("up " + prefix)) {
      skip_reason = "network namespaces cannot be made here";
      take_lab_down();
      return;
    }
    root = fs::temp_directory_path() / ("tessary-nat-lab-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    swarm = in_lab("pub", TSY_BINARY_DIR "/tools/tessary-dht/tessary-dht", root / "swarm.log",
                   {"--bind", "203.0.113.10", "--port", "31000", "--count", "12"});
    relay = in_lab("pub", TSY_BINARY_DIR "/tools/tessary-relay/tessary-relay", root / "relay.log",
                   {"--bind", relay_address, "--port", "12000"});
    // coturn, without authentication; the short lifetime cap shows refreshes within the test.
    turn = in_lab("pub", "/usr/bin/turnserver", root / "turn.out",
                  {"-n", "--listening-ip=203.0.113.12", "--listening-ip=203.0.113.13", "--listening-port=3478",
                   "--alt-listening-port=3479", "--relay-ip=203.0.113.12", "--no-auth", "--no-tls", "--no-dtls",
                   "--no-cli", "--fingerprint", "--max-allocate-lifetime=24", "--simple-log",
                   "--log-file=" + (root / "turn.log").string(), "--pidfile=" + (root / "turn.pid").string(),
                   "--userdb=" + (root / "turn.db").string()});
    if (!swarm->wait_for("node(s) from", 10s) || !relay->wait_for("listening on", 10s)) {
      skip_reason.clear();
      setup_failed = true;
    }
    std::this_thread::sleep_for(500ms);
  }
  static void TearDownTestSuite() {
    swarm.reset();
    relay.reset();
    turn.reset();
    take_lab_down();
    if (!root.empty() && !::testing::Test::HasFailure()) fs::remove_all(root);
  }
  void SetUp() override {
    if (!skip_reason.empty()) GTEST_SKIP() << skip_reason;
    ASSERT_FALSE(setup_failed) << swarm->log() << relay->log();
  }
  void TearDown() override {
    if (HasFailure()) {
      for (auto* who : {alice.get(), bob.get()})
        if (who && who->node) std::printf("---- %s ----\n%s\n", who->user.c_str(), who->node->log().c_str());
    }
  }

  void make_installations() {
    alice = std::make_unique<home_installation>("alice", "h1", root);
    bob = std::make_unique<home_installation>("bob", "h2", root);
  }

  // The pair's record as the swarm holds it, opened by `a`.
  std::optional<std::vector<device_entry>> record_in_swarm(const key_pair& a, const public_key_t& b) {
    const auto [item_public, item_secret] = presence_publisher::item_keys(a.secret_key, b);
    const std::string target = hex_of(DhtSha1(item_public.data(), item_public.size()));
    const auto text = output_of(std::string(ip_command) + " netns exec " + ns("pub") + " " + TSY_BINARY_DIR +
                                "/tools/tessary-dht/tessary-dht get --router " + dht_router + " " + target);
    if (!text) return std::nullopt;
    const auto at = text->find("value ");
    if (at == std::string::npos) return std::nullopt;
    std::vector<uint8_t> value;
    for (size_t i = at + 6; i + 1 < text->size() && std::isxdigit(static_cast<unsigned char>((*text)[i])); i += 2)
      value.push_back(static_cast<uint8_t>(std::stoi(text->substr(i, 2), nullptr, 16)));
    const auto plain = open_stored_value(value, b, a.secret_key);
    if (!plain) return std::vector<device_entry>{};
    return read_record(plain->data(), plain->size());
  }

  // Both nodes have joined the swarm.
  void wait_for_bootstraps() {
    ASSERT_TRUE(alice->node->wait_for("DHT bootstrap complete", 60s));
    ASSERT_TRUE(bob->node->wait_for("DHT bootstrap complete", 60s));
  }

  // Both follow each other and see each other online.
  void befriend() {
    const key_pair a = alice->keys(), b = bob->keys();
    alice->subscribe(b.public_key);
    ASSERT_TRUE(alice->node->wait_for("adding ourself to DHT blob", 30s));
    bob->subscribe(a.public_key);
    ASSERT_TRUE(bob->wait_for_presence("open", 60s)) << "bob did not see alice online";
    ASSERT_TRUE(alice->wait_for_presence("open", 60s)) << "alice did not see bob online";
  }

  static inline std::string skip_reason;
  static inline bool setup_failed = false;
  static inline fs::path root;
  static inline std::unique_ptr<program> swarm, relay, turn;
  std::unique_ptr<home_installation> alice, bob;
};

constexpr const char* plain_deployment = "port_mapping = off\n";

TEST_F(NatLab, BehindTwoSymmetricNatsMessagesAndPresenceGoThroughTheRelay) {
  make_installations();
  for (auto* who : {alice.get(), bob.get()}) {
    fs::create_directories(who->folder);
    who->settings("str", settings_file::str_relay_host, relay_address);
    who->settings("int", settings_file::int_relay_port, "12000");
    who->settings("int", settings_file::int_relay_ping_period, "4");
  }
  ASSERT_NO_FATAL_FAILURE(alice->start(plain_deployment));
  ASSERT_NO_FATAL_FAILURE(bob->start(plain_deployment));
  ASSERT_TRUE(alice->node->wait_for("Token received from the relay server", 20s)) << alice->node->log();
  ASSERT_TRUE(bob->node->wait_for("Token received from the relay server", 20s)) << bob->node->log();
  ASSERT_NO_FATAL_FAILURE(wait_for_bootstraps());
  ASSERT_NO_FATAL_FAILURE(befriend());
  const key_pair a = alice->keys(), b = bob->keys();

  message_travels(*alice, *bob, b.public_key, "relay-to-bob", "hello bob");
  message_travels(*bob, *alice, a.public_key, "relay-to-alice", "hello alice");
  for (auto* who : {alice.get(), bob.get()}) {
    EXPECT_GT(who->log_count("Data is being sent through the relay server"), 0u) << who->user;
    EXPECT_GT(who->log_count("receiving packet from relay server"), 0u) << who->user;
  }

  // 30 % loss and reordering on bob's router: each message arrives once, or its sender
  // hears 480 (from the communicator, or from the user agent's own 7-second timer when
  // no answer comes at all).
  const auto impairment = output_of("bash " + lab_script + " netem " + prefix + " r2 on");
  ASSERT_TRUE(impairment);
  std::printf("impairment on bob's router: %s", impairment->c_str());
  constexpr int sent = 8;
  std::map<std::string, int> copies;
  int arrived_or_answered = 0;
  for (int i = 0; i < sent; ++i) {
    const std::string call_id = "lossy-" + std::to_string(i);
    alice->ua->received.clear();
    alice->ua->send(message_request(key_to_text(b.public_key), "alice", alice->ua->port(), call_id, "m"));
    const auto until = std::chrono::steady_clock::now() + 7s;
    bool settled = false;
    while (!settled && std::chrono::steady_clock::now() < until) {
      const std::string got = bob->ua->wait_for("MESSAGE", 100ms);
      if (!got.empty()) {
        ++copies[sip::packet(got, false).header("call-id")];
        bob->ua->send(answer_to(got));
      }
      for (const auto& text : alice->ua->received) {
        if (text.find(call_id) == std::string::npos) continue;
        if (text.rfind("SIP/2.0 200", 0) == 0 || text.rfind("SIP/2.0 480", 0) == 0) settled = true;
      }
      if (!settled) alice->ua->wait_for("SIP/2.0", 50ms);
    }
    if (settled || copies.count(call_id)) ++arrived_or_answered;
  }
  // Late copies still count against delivering twice.
  for (std::string got; !(got = bob->ua->wait_for("MESSAGE", 2s)).empty();)
    ++copies[sip::packet(got, false).header("call-id")];
  ASSERT_TRUE(lab("netem " + prefix + " r2 off"));
  for (const auto& [call_id, n] : copies) EXPECT_EQ(n, 1) << call_id << " was delivered " << n << " times";
  // How many got through is chance; once the loss ends, the path through the relay works.
  std::printf("under loss %d of %d messages arrived or were answered\n", arrived_or_answered, sent);
  message_travels(*alice, *bob, b.public_key, "relay-after-loss", "hello again bob");

  // Alice's computer moves to another address of her network: she announces herself
  // again, with the new address.
  const size_t bootstraps = alice->log_count("DHT bootstrap complete");
  ASSERT_TRUE(lab("readdress " + prefix + " h1 10.1.0.3"));
  EXPECT_TRUE(alice->node->wait_for("DHT bootstrap complete", 60s, bootstraps + 1)) << alice->node->log();
  bool announced = false;
  for (int i = 0; i < 40 && !announced; ++i) {
    if (const auto record = record_in_swarm(b, a.public_key)) {
      for (const auto& e : *record)
        if (e.key == user_tag_of(a.public_key) && from_compact(e.local).address().to_string() == "10.1.0.3")
          announced = true;
    }
    if (!announced) std::this_thread::sleep_for(1s);
  }
  EXPECT_TRUE(announced) << "alice's entry does not show her new address";

  EXPECT_EQ(alice->node->stop(SIGTERM), 0);
  EXPECT_EQ(bob->node->stop(SIGTERM), 0);
}

TEST_F(NatLab, WithUpnpTheMappedPortIsUsedAndThePeersReachEachOtherDirectly) {
  make_installations();
  ASSERT_TRUE(lab("readdress " + prefix + " h1 10.1.0.2"));
  ASSERT_TRUE(lab("nat " + prefix + " r1 upnp"));
  for (auto* who : {alice.get(), bob.get()}) {
    fs::create_directories(who->folder);
    who->settings("str", settings_file::str_relay_host, "");
  }
  ASSERT_NO_FATAL_FAILURE(alice->start("port_mapping = on\n"));

  // The gateway maps alice's port. miniupnpc finds the gateway but, since the lab's public
  // addresses are documentation ones that it counts as reserved, does not take it for a
  // connected one; the NAT-PMP mapping is what the gateway installs.
  ASSERT_TRUE(alice->node->wait_for("NAT-PMP: port mapping complete", 30s)) << alice->node->log();
  // Bob comes once the mapping exists: the router keeps a flow that began before the
  // mapping on its old, unmapped course for as long as packets keep coming.
  ASSERT_NO_FATAL_FAILURE(bob->start(plain_deployment));
  EXPECT_TRUE(alice->node->wait_for(" desc: http://10.1.0.1:", 10s)) << alice->node->log();
  EXPECT_EQ(alice->log_count("NAT-PMP failed"), 0u);
  const auto rules = output_of(std::string(ip_command) + " netns exec " + ns("r1") + " nft list ruleset");
  ASSERT_TRUE(rules);
  EXPECT_NE(rules->find("10.1.0.2:41000"), std::string::npos) << *rules;

  // Bob, behind a symmetric NAT and without any relay, reaches alice at her mapped port.
  ASSERT_NO_FATAL_FAILURE(wait_for_bootstraps());
  const key_pair a = alice->keys(), b = bob->keys();
  alice->subscribe(b.public_key);
  ASSERT_TRUE(alice->node->wait_for("adding ourself to DHT blob", 30s));
  bob->subscribe(a.public_key);
  ASSERT_TRUE(bob->wait_for_presence("open", 60s)) << "bob did not see alice online";
  message_travels(*bob, *alice, a.public_key, "mapped-to-alice", "through your gateway");
  EXPECT_EQ(bob->log_count("Data is being sent through the relay server"), 0u);

  // Stopping removes the mappings.
  EXPECT_EQ(alice->node->stop(SIGTERM), 0);
  EXPECT_GT(alice->log_count("NAT-PMP: deleting port mapping 41000"), 0u) << alice->node->log();
  EXPECT_GT(alice->log_count("deleting UPnP port mapping"), 0u);
  const auto after = output_of(std::string(ip_command) + " netns exec " + ns("r1") + " nft list ruleset");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->find("10.1.0.2:41000"), std::string::npos) << *after;
  EXPECT_EQ(bob->node->stop(SIGTERM), 0);
}

TEST_F(NatLab, BehindSymmetricNatsAPeerReachesUsThroughOurTurnAllocation) {
  make_installations();
  ASSERT_TRUE(lab("nat " + prefix + " r1 random"));
  for (auto* who : {alice.get(), bob.get()}) {
    fs::create_directories(who->folder);
    who->settings("str", settings_file::str_relay_host, "");
  }
  alice->settings("str", settings_file::str_turn_host, turn_address);
  alice->settings("int", settings_file::int_turn_port, "3478");
  ASSERT_NO_FATAL_FAILURE(alice->start(plain_deployment));
  ASSERT_NO_FATAL_FAILURE(bob->start(plain_deployment));
  // The lab's coturn caps lifetimes at 24 s, so refreshes come every 12 s; each one is
  // answered only when its FINGERPRINT verifies.
  ASSERT_TRUE(alice->node->wait_for("TURN allocation 203.0.113.12:", 20s)) << alice->node->log();
  EXPECT_TRUE(alice->node->wait_for("TURN allocation refreshed, lifetime 24 s", 30s)) << alice->node->log();

  // Neither NAT lets the other in and there is no relay server: bob reaches alice at her
  // relayed address, which she published, and her answers go back through coturn.
  ASSERT_NO_FATAL_FAILURE(wait_for_bootstraps());
  const key_pair a = alice->keys(), b = bob->keys();
  alice->subscribe(b.public_key);
  ASSERT_TRUE(alice->node->wait_for("adding ourself to DHT blob", 30s));
  bob->subscribe(a.public_key);
  ASSERT_TRUE(bob->wait_for_presence("open", 60s)) << "bob did not see alice online";
  // A first attempt may meet the allocation before alice's permission for bob exists.
  bool delivered = false;
  for (int attempt = 0; attempt < 3 && !delivered; ++attempt) {
    const std::string call_id = "turn-to-alice-" + std::to_string(attempt);
    bob->ua->send(message_request(key_to_text(a.public_key), "bob", bob->ua->port(), call_id, "via turn"));
    const std::string received = alice->ua->wait_for("MESSAGE", 10s);
    if (received.empty()) continue;
    alice->ua->send(answer_to(received));
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!delivered && std::chrono::steady_clock::now() < until) {
      const std::string answer = bob->ua->wait_for("SIP/2.0 200 OK", 1s);
      delivered = !answer.empty() && sip::packet(answer, false).header("call-id") == call_id;
    }
  }
  EXPECT_TRUE(delivered) << "no message from bob to alice with its answer";
  EXPECT_GT(alice->log_count("extracted data from relay packet."), 0u);
  EXPECT_EQ(alice->log_count("TURN server refused the request"), 0u);
  EXPECT_EQ(alice->node->stop(SIGTERM), 0);
  EXPECT_EQ(bob->node->stop(SIGTERM), 0);
}

}  // namespace
