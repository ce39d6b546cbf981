// Voice calls between a standard SIP client and the service object, over a local DHT
// swarm on loopback: Debian's baresip (alice) registers with a tessary-node and follows
// bob's key; bob is an installation driven through the service's interface with the file
// sound device. Each side plays a sound file of its own (baresip through its aufile
// module) and records what it hears (baresip through its sndfile module); the recordings
// match what the other side played. baresip offers Opus before G.711, as a stock set-up
// does; the call settles on a codec both have. baresip calls and hangs up; then bob calls,
// baresip answers and bob hangs up. Each call ends on both sides and closes both tunnels.
#include "../communicator/baresip_client.h"
#include "api_peers.h"
#include "audio_envelope.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>

namespace service_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using audio_envelope::bursts;
using audio_envelope::expect_heard;
using audio_envelope::read_wav;
using audio_envelope::sound;
using audio_envelope::trimmed;
using audio_envelope::write_wav;

size_t count_in_file(const fs::path& path, const std::string& text) {
  std::ifstream in(path);
  std::string line;
  size_t n = 0;
  while (std::getline(in, line)) n += line.find(text) != std::string::npos;
  return n;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class BaresipCalls : public ApiPeers {
 protected:
  void SetUp() override {
    if (::access(node_processes::baresip_path, X_OK) != 0)
      GTEST_SKIP() << "baresip is not installed (scripts/setup.sh installs it)";
    start_swarm("tessary-barecall", swarm_size);
    if (HasFatalFailure()) return;
    // The node's SIP and DHT ports, baresip's SIP port and the one after it, its control
    // port and its RTP ports.
    ports = free_port_run(16, 7);
    ASSERT_NE(ports, 0);
    // baresip's file ends the call when it ends: it lasts longer than any call here.
    write_wav(root / "alice.wav", alice_says);
    write_wav(root / "bob.wav", bob_says);
    const fs::path deployment = root / "bob.conf";
    std::ofstream(deployment) << "router = 127.0.0.1:" << base << "\nsound_device = file\n"
                              << "sound_play_file = " << (root / "bob.wav").string() << "\n"
                              << "sound_record_file = " << (root / "bob-heard.wav").string() << "\n";
    bob = start_peer("bob", deployment);

    node = std::make_unique<node_processes::program>(TESSARY_NODE, root / "node.log");
    node->start({"--data-dir", (root / "node").string(), "--sip-port", std::to_string(sip_port()), "--dht-port",
                 std::to_string(ports + 1), "--router", "127.0.0.1:" + std::to_string(base)});
    ASSERT_TRUE(node->wait_for("listening on port", 20s)) << node->log();
    ASSERT_TRUE(node->wait_for("DHT bootstrap complete", 60s)) << node->log();
  }

  void TearDown() override {
    if (HasFailure() && node) std::printf("---- node ----\n%s\n", node->log().c_str());
    if (HasFailure() && alice) std::printf("---- baresip ----\n%s\n", alice->log().c_str());
    alice.reset();
    node.reset();
    ApiPeers::TearDown();
  }

  uint16_t sip_port() const { return ports; }

  // Bob signs in and makes his calling account; alice's baresip registers with the node and
  // follows bob; each sees the other online.
  void contacts_online() {
    b = sign_in(*bob, "bob");
    ASSERT_EQ(b.size(), 64u);
    bob->send("voice bob");
    ASSERT_EQ(bob->wait_for("voice ", 10s).value_or("none"), "voice 0");

    alice = std::make_unique<node_processes::baresip>(root, "alice", static_cast<uint16_t>(ports + 4),
                                                      static_cast<uint16_t>(ports + 6));
    alice->set_audio({root / "alice.wav", alice_says.rate, root / "alice-heard", {"opus", "g711"},
                      static_cast<uint16_t>(ports + 8), static_cast<uint16_t>(ports + 15)});
    ASSERT_NO_FATAL_FAILURE(alice->start(sip_port(), "sip:" + b + "@127.0.0.1"));
    const std::string log = node->log();
    const std::string named = "my name: \"alice\" key: \"";
    const size_t at = log.find(named);
    ASSERT_NE(at, std::string::npos) << log;
    a = log.substr(at + named.size(), 64);

    bob->send("subscribe bob " + a);
    ASSERT_TRUE(bob->wait_for("presence " + a + " open", 90s)) << "bob never saw alice online";
    ASSERT_TRUE(alice->wait_for_contact("Online", 90s)) << "alice never saw bob online";
  }

  // What baresip heard in the latest call: its newest decoder dump.
  sound alice_heard() {
    fs::path newest;
    for (const auto& entry : fs::directory_iterator(root / "alice-heard")) {
      const std::string name = entry.path().filename().string();
      if (!name.ends_with("-dec.wav") || dumps_seen.count(name)) continue;
      if (newest.empty() || name > newest.filename().string()) newest = entry.path();
    }
    if (newest.empty()) return {};
    dumps_seen.insert(newest.filename().string());
    return read_wav(newest);
  }

  // The codec of baresip's latest call, as it logs it ("PCMU 8000Hz 1ch").
  std::string alice_codec() {
    const std::string log = alice->log(), line = "audio: Set audio decoder: ";
    const size_t at = log.rfind(line);
    return at == std::string::npos ? "none" : log.substr(at + line.size(), log.find('\n', at) - at - line.size());
  }

  size_t tunnels_closed(const fs::path& log) { return count_in_file(log, "closing the RTP tunnel."); }
  fs::path bob_log() { return root / "bob" / "api-peer.log"; }
  fs::path node_log() { return root / "node.log"; }

  static constexpr int swarm_size = 8;
  // Alice speaks first; Bob answers after she is done (the user agent's echo canceller
  // would damp him while she talks). Our user agent sends no RTP through a longer silence
  // (voice activity detection) and baresip's dump holds only what arrived, so bob pauses
  // briefly only, and what was heard is compared with the spoken part of each file.
  // baresip's file is at the G.711 rate: its source resampler smears the bursts' ends.
  const sound alice_says = bursts(30.0, {{0.3, 0.4}, {0.9, 0.2}, {1.3, 0.6}, {2.2, 0.3}, {2.8, 0.5}}, 8000);
  const sound bob_says = bursts(7.0, {{4.0, 0.3}, {4.5, 0.6}, {5.4, 0.2}, {5.9, 0.5}});
  uint16_t ports = 0;
  std::unique_ptr<node_processes::program> node;
  std::unique_ptr<node_processes::baresip> alice;
  std::set<std::string> dumps_seen;
  std::string a, b;
};

TEST_F(BaresipCalls, AudioBothWaysWhicheverSideCallsAnswersOrHangsUp) {
  ASSERT_NO_FATAL_FAILURE(contacts_online());

  // baresip calls bob; bob answers; both talk; baresip hangs up.
  auto dialed = std::chrono::steady_clock::now();
  ASSERT_TRUE(node_processes::baresip::ok(alice->command("dial", "sip:" + b + "@127.0.0.1"))) << alice->log();
  const std::string incoming = bob->wait_for("incoming ", 30s).value_or("");
  ASSERT_EQ(field(incoming, 2), a) << "the call did not reach bob as alice's: " << incoming;
  const double rang = seconds_since(dialed);
  std::string bob_call = field(incoming, 1);
  bob->send("answer " + bob_call);
  ASSERT_TRUE(alice->wait_event("CALL_ESTABLISHED", 20s)) << "baresip's call did not connect";
  const double connected = seconds_since(dialed);
  EXPECT_TRUE(bob->wait_for("call " + bob_call + " 4", 20s)) << "no media at bob";
  std::printf("baresip -> bob: ringing after %.2f s, connected after %.2f s, codec %s\n", rang, connected,
              alice_codec().c_str());
  std::this_thread::sleep_for(7500ms);
  size_t node_closed = tunnels_closed(node_log()), bob_closed = tunnels_closed(bob_log());
  ASSERT_TRUE(node_processes::baresip::ok(alice->command("hangup")));
  EXPECT_TRUE(alice->wait_event("CALL_CLOSED", 20s));
  EXPECT_TRUE(bob->wait_for("call " + bob_call + " 5", 20s)) << "baresip's hang-up did not end bob's call";
  std::this_thread::sleep_for(2s);  // the sound devices close and their recordings end
  expect_heard(trimmed(alice_says), read_wav(root / "bob-heard.wav"), "bob (called, service object)");
  expect_heard(trimmed(bob_says), alice_heard(), "alice (calling, baresip)");
  EXPECT_GT(tunnels_closed(node_log()), node_closed);
  EXPECT_GT(tunnels_closed(bob_log()), bob_closed);

  // Bob calls baresip; baresip answers; both talk; bob hangs up.
  dialed = std::chrono::steady_clock::now();
  bob->send("call " + a);
  const std::string calling = bob->wait_for("call ", 20s).value_or("");
  EXPECT_EQ(field(calling, 2), "6") << calling;
  bob_call = field(calling, 1);
  ASSERT_TRUE(alice->wait_event("CALL_INCOMING", 30s)) << "bob's call did not reach baresip";
  const double rang_back = seconds_since(dialed);
  ASSERT_TRUE(node_processes::baresip::ok(alice->command("accept"))) << alice->log();
  ASSERT_TRUE(alice->wait_event("CALL_ESTABLISHED", 20s)) << "baresip's answer did not connect";
  EXPECT_TRUE(bob->wait_for("call " + bob_call + " 4", 20s)) << "no media at bob";
  std::printf("bob -> baresip: ringing after %.2f s, connected after %.2f s, codec %s\n", rang_back,
              seconds_since(dialed), alice_codec().c_str());
  std::this_thread::sleep_for(7500ms);
  node_closed = tunnels_closed(node_log()), bob_closed = tunnels_closed(bob_log());
  bob->send("hangup " + bob_call);
  EXPECT_TRUE(bob->wait_for("call " + bob_call + " 5", 20s));
  EXPECT_TRUE(alice->wait_event("CALL_CLOSED", 20s)) << "bob's hang-up did not end baresip's call";
  std::this_thread::sleep_for(2s);
  expect_heard(trimmed(alice_says), read_wav(root / "bob-heard.wav"), "bob (calling, service object)");
  expect_heard(trimmed(bob_says), alice_heard(), "alice (called, baresip)");
  EXPECT_GT(tunnels_closed(node_log()), node_closed);
  EXPECT_GT(tunnels_closed(bob_log()), bob_closed);
}

}  // namespace
}  // namespace service_test
