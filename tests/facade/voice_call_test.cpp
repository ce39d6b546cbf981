// Calls between two installations, each in its own process and driven only through the
// service's interface, on a local DHT swarm, with the file sound device: the caller's
// microphone plays one sound file and the callee's another, later one; each side records
// what it hears. The callee rings only once the tunnel exists; the audio that arrives
// matches what was played. Rejected and unanswered calls end on both sides and close
// the tunnel; a call after a rejected one gets its own tunnel; a call that rings longer
// than the tunnel's idle limit keeps its tunnel.
#include "api_peers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

namespace service_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int rate = 16000;
constexpr int window = rate / 50;  // 20 ms envelope windows

// Tone sweeps of the given (start, length) seconds with silence between them.
std::vector<int16_t> bursts(double total, const std::vector<std::pair<double, double>>& spans) {
  std::vector<int16_t> samples(static_cast<size_t>(total * rate), 0);
  for (size_t b = 0; b < spans.size(); ++b) {
    const auto [start, length] = spans[b];
    const double amplitude = 6000 + 3000.0 * static_cast<double>(b % 3);
    double phase = 0;
    for (int i = 0; i < static_cast<int>(length * rate); ++i) {
      const double t = static_cast<double>(i) / rate;
      const double frequency = 300 + 1500 * t / length;
      phase += 2 * M_PI * frequency / rate;
      samples[static_cast<size_t>(start * rate) + static_cast<size_t>(i)] =
          static_cast<int16_t>(amplitude * std::sin(phase));
    }
  }
  return samples;
}

void write_wav(const fs::path& path, const std::vector<int16_t>& samples) {
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const uint32_t bytes = static_cast<uint32_t>(samples.size() * 2);
  out << "RIFF";
  u32(36 + bytes);
  out << "WAVEfmt ";
  u32(16), u16(1), u16(1), u32(rate), u32(rate * 2), u16(2), u16(16);
  out << "data";
  u32(bytes);
  out.write(reinterpret_cast<const char*>(samples.data()), bytes);
}

// The samples of a 16-bit mono WAV, read to the end of the file whatever its header says.
std::vector<int16_t> read_wav(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  const size_t data = bytes.find("data");
  if (data == std::string::npos) return {};
  std::vector<int16_t> samples((bytes.size() - data - 8) / 2);
  std::memcpy(samples.data(), bytes.data() + data + 8, samples.size() * 2);
  return samples;
}

std::vector<double> envelope(const std::vector<int16_t>& samples) {
  std::vector<double> out;
  for (size_t start = 0; start + window <= samples.size(); start += window) {
    double sum = 0;
    for (size_t i = start; i < start + window; ++i) sum += double(samples[i]) * samples[i];
    out.push_back(std::sqrt(sum / window));
  }
  return out;
}

// The best Pearson correlation of `heard` against `played` over every shift of `heard`.
double best_correlation(const std::vector<double>& played, const std::vector<double>& heard, int& best_shift) {
  double best = -1;
  const int n = static_cast<int>(played.size());
  for (int shift = 0; shift + n <= static_cast<int>(heard.size()); ++shift) {
    double sp = 0, sh = 0, spp = 0, shh = 0, sph = 0;
    for (int i = 0; i < n; ++i) {
      const double p = played[static_cast<size_t>(i)], h = heard[static_cast<size_t>(i + shift)];
      sp += p, sh += h, spp += p * p, shh += h * h, sph += p * h;
    }
    const double cov = sph - sp * sh / n, vp = spp - sp * sp / n, vh = shh - sh * sh / n;
    if (vp <= 0 || vh <= 0) continue;
    const double r = cov / std::sqrt(vp * vh);
    if (r > best) best = r, best_shift = shift;
  }
  return best;
}

// Seconds from the first to the last window louder than a tenth of the loudest.
double active_seconds(const std::vector<double>& e) {
  const double loudest = e.empty() ? 0 : *std::max_element(e.begin(), e.end());
  size_t first = e.size(), last = 0;
  for (size_t i = 0; i < e.size(); ++i)
    if (e[i] > loudest / 10) first = std::min(first, i), last = i;
  return first > last ? 0 : double(last - first + 1) * window / rate;
}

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
  const std::vector<int16_t> alice_says = bursts(7.0, {{0.3, 0.4}, {0.9, 0.2}, {1.3, 0.6}, {2.2, 0.3}, {2.8, 0.5}});
  const std::vector<int16_t> bob_says = bursts(7.0, {{4.0, 0.3}, {4.5, 0.6}, {5.4, 0.2}, {5.9, 0.5}});
  std::string a, b;
};

void expect_heard(const std::vector<int16_t>& played_file, const std::vector<int16_t>& heard_file, const char* who) {
  const auto played = envelope(played_file), heard = envelope(heard_file);
  ASSERT_GE(heard.size(), played.size()) << who << " recorded too little";
  // Only the part of the sound file that has content is compared.
  const auto loud = [](double v) { return v > 100; };
  const auto first = std::find_if(played.begin(), played.end(), loud);
  const auto last = std::find_if(played.rbegin(), played.rend(), loud).base();
  const std::vector<double> spoken(first, last);
  int shift = 0;
  const double r = best_correlation(spoken, heard, shift);
  EXPECT_GE(r, 0.9) << who << ": envelope correlation";
  const std::vector<double> aligned(heard.begin() + shift, heard.begin() + shift + static_cast<long>(spoken.size()));
  const double said = active_seconds(spoken), got = active_seconds(aligned);
  EXPECT_NEAR(got, said, said * 0.05) << who << ": duration of what was heard";
  std::printf("%s: correlation %.3f, %.2f s heard of %.2f s\n", who, r, got, said);
}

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
