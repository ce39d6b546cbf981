// Calls between two installations, each in its own process and driven only through the
// service's interface, on a local DHT swarm, with the file sound device: the caller's
// microphone plays one sound file and the callee's another, later one; each side records
// what it hears. The callee rings only once the tunnel exists; the audio that arrives
// matches what was played. Rejected and unanswered calls end on both sides and close
// the tunnel; a call after a rejected one gets its own tunnel; a call that rings longer
// than the tunnel's idle limit keeps its tunnel.
#include "api_peers.h"
#include "audio_envelope.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

namespace service_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace audio_envelope;

size_t count_in_file(const fs::path& path, const std::string& text) {
  std::ifstream in(path);
  std::string line;
  size_t n = 0;
  while (std::getline(in, line)) n += line.find(text) != std::string::npos;
  return n;
}

class VoiceCalls : public ApiPeers {
 protected:
  void SetUp() override {
    start_swarm("tessary-voice", swarm_size);
    if (HasFatalFailure()) return;
    // Alice speaks first; Bob answers after she is done.
    write_wav(root / "alice.wav", alice_says);
    write_wav(root / "bob.wav", bob_says);
    alice = start_peer("alice", deployment_for("alice"));
    bob = start_peer("bob", deployment_for("bob"));
  }
  fs::path deployment_for(const std::string& name) {
    const fs::path deployment = root / (name + ".conf");
    std::ofstream(deployment) << "router = 127.0.0.1:" << base << "\nsound_device = file\n"
                              << "sound_play_file = " << (root / (name + ".wav")).string() << "\n"
                              << "sound_record_file = " << (root / (name + "-heard.wav")).string() << "\n"
                              << "voice_idle_seconds = " << idle_seconds << "\n";
    return deployment;
  }

  // Signs USER in and makes the calling account; gives the user's key.
  std::string sign_in_for_calls(child_process& p, const std::string& user) {
    const std::string key = sign_in(p, user);
    p.send("voice " + user);
    EXPECT_EQ(p.wait_for("voice ", 10s).value_or("none"), "voice 0");
    return key;
  }

  void contacts_online() {
    a = sign_in_for_calls(*alice, "alice");
    b = sign_in_for_calls(*bob, "bob");
    ASSERT_EQ(a.size(), 64u);
    ASSERT_EQ(b.size(), 64u);
    alice->send("subscribe alice " + b);
    bob->send("subscribe bob " + a);
    ASSERT_TRUE(alice->wait_for("presence " + b + " open", 90s)) << "alice never saw bob online";
    ASSERT_TRUE(bob->wait_for("presence " + a + " open", 90s)) << "bob never saw alice online";
  }

  // Alice calls Bob; gives (alice's call id, bob's call id) once Bob's phone rings.
  std::pair<std::string, std::string> alice_calls_bob() {
    alice->send("call " + b);
    const std::string calling = alice->wait_for("call ", 20s).value_or("");
    EXPECT_EQ(field(calling, 2), "6") << calling;
    const std::string incoming = bob->wait_for("incoming ", 20s).value_or("");
    EXPECT_EQ(field(incoming, 2), a) << "the caller's key names the call";
    return {field(calling, 1), field(incoming, 1)};
  }

  fs::path log_of(const std::string& name) { return root / name / "api-peer.log"; }

  static constexpr int swarm_size = 8;
  static constexpr int idle_seconds = 4;
  const sound alice_says = bursts(7.0, {{0.3, 0.4}, {0.9, 0.2}, {1.3, 0.6}, {2.2, 0.3}, {2.8, 0.5}});
  const sound bob_says = bursts(7.0, {{4.0, 0.3}, {4.5, 0.6}, {5.4, 0.2}, {5.9, 0.5}});
  std::string a, b;
};

TEST_F(VoiceCalls, AudioBothWaysThroughTheTunnelThenRejectedAndUnansweredCalls) {
  contacts_online();

  // An answered call: both sides talk, then Bob hangs up.
  auto [alice_call, bob_call] = alice_calls_bob();
  EXPECT_EQ(count_in_file(log_of("bob"), "Forwarding the delayed voice invite packet"), 1u)
      << "bob's phone rang before the tunnel existed";
  bob->send("answer " + bob_call);
  EXPECT_TRUE(alice->wait_for("call " + alice_call + " 4", 20s)) << "no media at alice";
  EXPECT_TRUE(bob->wait_for("call " + bob_call + " 4", 20s)) << "no media at bob";
  std::this_thread::sleep_for(7500ms);
  bob->send("hangup " + bob_call);
  EXPECT_TRUE(alice->wait_for("call " + alice_call + " 5", 20s));
  EXPECT_TRUE(bob->wait_for("call " + bob_call + " 5", 20s));
  std::this_thread::sleep_for(2s);  // the sound device closes and its recording ends
  expect_heard(alice_says, read_wav(root / "bob-heard.wav"), "bob");
  expect_heard(bob_says, read_wav(root / "alice-heard.wav"), "alice");
  EXPECT_GE(count_in_file(log_of("alice"), "closing the RTP tunnel."), 1u);
  EXPECT_GE(count_in_file(log_of("bob"), "closing the RTP tunnel."), 1u);

  // Rejected: 603 ends the call at Alice and closes both tunnels.
  size_t alice_closed = count_in_file(log_of("alice"), "closing the RTP tunnel.");
  std::tie(alice_call, bob_call) = alice_calls_bob();
  bob->send("reject " + bob_call);
  EXPECT_TRUE(alice->wait_for("call " + alice_call + " 5", 20s)) << "the rejection did not reach alice";
  EXPECT_TRUE(bob->wait_for("call " + bob_call + " 5", 20s));
  EXPECT_GT(count_in_file(log_of("alice"), "closing the RTP tunnel."), alice_closed);

  // Unanswered: Alice gives up; the CANCEL ends Bob's ringing. A call after a refused
  // one rings only once its own tunnel exists.
  alice_closed = count_in_file(log_of("alice"), "closing the RTP tunnel.");
  std::tie(alice_call, bob_call) = alice_calls_bob();
  EXPECT_EQ(count_in_file(log_of("bob"), "connecting rtp tunnel"), 3u) << "the call after a refused one had no tunnel";
  EXPECT_EQ(count_in_file(log_of("bob"), "Forwarding the delayed voice invite packet"), 3u);
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds + 2));  // ringing outlasts the idle limit
  EXPECT_EQ(count_in_file(log_of("alice"), "closing the RTP tunnel."), alice_closed) << "a ringing call lost its tunnel";
  alice->send("hangup " + alice_call);
  EXPECT_TRUE(alice->wait_for("call " + alice_call + " 5", 20s));
  EXPECT_TRUE(bob->wait_for("call " + bob_call + " 5", 20s)) << "bob kept ringing";
  EXPECT_GT(count_in_file(log_of("alice"), "closing the RTP tunnel."), alice_closed);
}

}  // namespace
}  // namespace service_test
