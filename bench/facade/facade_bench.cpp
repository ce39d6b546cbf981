// Two installations in two processes on a local swarm, driven through the interface:
//   UiToUiTextMessage   SendTextMessage on one side to WM_NOTIFY_MESSAGE_RECEIVED on the
//                       other on an established connection; p50 and p99 over 1,000
//                       messages (targets: p50 <= 2 ms, p99 <= 5 ms), beside
//   LoopbackDatagram    the reference: one UDP datagram between two processes' sockets on
//                       loopback, the floor any message stands on; ratio = message / datagram.
//   IdleWith100Contacts CPU share of a core and resident memory of one installation that
//                       follows 100 contacts, idle (targets: <= 0.2 % and <= 15 MB).
//   ObjectRelease       the last Release of a signed-in object that follows an online
//                       contact, to its return (target: <= 2 s, the ratio is against it).
//   IdleBesideNode      the same for a fresh installation with its calling account, over
//                       the same window as its reference: a tessary-node (the communicator
//                       alone) following 100 contacts for a plain loopback user agent; CPU,
//                       resident memory and threads of both (TSY_IDLE_SECONDS, default 60).
//   FirstRingAfterIdle  after the installations idled (TSY_RING_IDLE_SECONDS, default 20),
//                       time from a call on one side to its ring on the other.
#include "tests/facade/child_process.h"

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

namespace {

using namespace std::chrono_literals;
using service_test::child_process;
namespace fs = std::filesystem;

std::string field(const std::string& line, size_t index) {
  std::istringstream in(line);
  std::string word;
  for (size_t i = 0; i <= index && (in >> word); ++i) {
  }
  return word;
}

int64_t monotonic_ns() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[std::min(samples.size() - 1, size_t(p * double(samples.size())))];
}

// The swarm and two signed-in installations that see each other online.
struct installations {
  fs::path root;
  std::unique_ptr<child_process> swarm, alice, bob;
  std::string a, b;
  bool ready = false;

  installations() {
    root = fs::temp_directory_path() / ("tessary-facade-bench-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "swarm");
    const int base = 30000 + ::getpid() % 20000;
    swarm = std::make_unique<child_process>(std::vector<std::string>{
        TESSARY_DHT, "--port", std::to_string(base), "--count", "8", "--data-dir", (root / "swarm").string()});
    if (!swarm->wait_for("node(s) from", 30s, true)) return;
    std::ofstream(root / "deployment.conf") << "router = 127.0.0.1:" << base << "\n";
    alice = peer("a");
    bob = peer("b");
    a = sign_in(*alice, "alice");
    b = sign_in(*bob, "bob");
    if (a.size() != 64 || b.size() != 64) return;
    alice->send("subscribe alice " + b);
    bob->send("subscribe bob " + a);
    ready = alice->wait_for("presence " + b + " open", 120s).has_value() &&
            bob->wait_for("presence " + a + " open", 120s).has_value();
  }
  ~installations() {
    for (auto* p : {alice.get(), bob.get()})
      if (p) p->send("quit");
    alice.reset();
    bob.reset();
    swarm.reset();
    fs::remove_all(root);
  }
  std::unique_ptr<child_process> peer(const std::string& name) {
    auto p = std::make_unique<child_process>(std::vector<std::string>{
        API_PEER, "--data-dir", (root / name).string(), "--deployment", (root / "deployment.conf").string()});
    p->wait_for("ready", 30s);
    return p;
  }
  static std::string sign_in(child_process& p, const std::string& user) {
    p.send("start");
    if (p.wait_for("started ", 30s).value_or("") != "started 0") return {};
    p.send("register " + user);
    if (p.wait_for("registered ", 30s).value_or("") != "registered 200") return {};
    p.send("key " + user);
    return field(p.wait_for("key " + user, 10s).value_or(""), 2);
  }
};

installations& shared() {
  static installations i;
  return i;
}

void BM_UiToUiTextMessage(benchmark::State& state) {
  auto& i = shared();
  if (!i.ready) {
    state.SkipWithError("the two installations did not see each other");
    return;
  }
  // The connection is established by a first message.
  i.alice->send("send 1000000 " + i.b + " alice warm-up");
  i.bob->wait_for("arrived 1000000 ", 30s);
  std::vector<double> samples;
  uint32_t id = 1;
  for (auto _ : state) {
    i.alice->send("send " + std::to_string(id) + " " + i.b + " alice message " + std::to_string(id));
    auto sent = i.alice->wait_for("sent " + std::to_string(id) + " ", 10s);
    auto arrived = i.bob->wait_for("arrived " + std::to_string(id) + " ", 10s);
    if (!sent || !arrived) {
      state.SkipWithError("a message did not arrive");
      return;
    }
    const double seconds = double(std::stoll(field(*arrived, 2)) - std::stoll(field(*sent, 2))) / 1e9;
    state.SetIterationTime(seconds);
    samples.push_back(seconds * 1e3);
    i.alice->wait_for("status " + std::to_string(id) + " ", 10s);
    ++id;
  }
  state.counters["p50_ms"] = percentile(samples, 0.50);
  state.counters["p99_ms"] = percentile(samples, 0.99);
}
BENCHMARK(BM_UiToUiTextMessage)->Iterations(1000)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_LoopbackDatagram(benchmark::State& state) {
  // The reference: a datagram from this process to a forked echo of itself, one way.
  const int a = ::socket(AF_INET, SOCK_DGRAM, 0), b = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(b, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(b, reinterpret_cast<sockaddr*>(&address), &length);
  const pid_t child = ::fork();
  if (child == 0) {
    // Reports the receive time back over the same socket pair.
    int64_t stamp;
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    while (::recvfrom(b, &stamp, sizeof stamp, 0, reinterpret_cast<sockaddr*>(&from), &from_length) == sizeof stamp) {
      const int64_t now = monotonic_ns();
      if (stamp < 0) break;
      ::sendto(b, &now, sizeof now, 0, reinterpret_cast<sockaddr*>(&from), from_length);
    }
    ::_exit(0);
  }
  std::vector<double> samples;
  for (auto _ : state) {
    const int64_t sent = monotonic_ns();
    ::sendto(a, &sent, sizeof sent, 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
    int64_t arrived = 0;
    ::recv(a, &arrived, sizeof arrived, 0);
    state.SetIterationTime(double(arrived - sent) / 1e9);
    samples.push_back(double(arrived - sent) / 1e6);
  }
  const int64_t end = -1;
  ::sendto(a, &end, sizeof end, 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::waitpid(child, nullptr, 0);
  ::close(a);
  ::close(b);
  state.counters["p50_ms"] = percentile(samples, 0.50);
  state.counters["p99_ms"] = percentile(samples, 0.99);
}
BENCHMARK(BM_LoopbackDatagram)->Iterations(1000)->UseManualTime()->Unit(benchmark::kMillisecond);

// utime + stime of a process, in clock ticks.
long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;
  long utime = 0, stime = 0;
  fields >> utime >> stime;
  return utime + stime;
}

long resident_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

void BM_IdleWith100Contacts(benchmark::State& state) {
  auto& i = shared();
  if (!i.ready) {
    state.SkipWithError("the installations did not start");
    return;
  }
  if (sodium_init() < 0) {
    state.SkipWithError("libsodium did not start");
    return;
  }
  for (int c = 0; c < 100; ++c) {
    uint8_t key[32];
    randombytes_buf(key, sizeof key);
    char hex[65];
    sodium_bin2hex(hex, sizeof hex, key, sizeof key);
    i.alice->send(std::string("subscribe alice ") + hex);
  }
  std::this_thread::sleep_for(10s);  // the announces of the new subscriptions settle
  const auto seconds = std::chrono::seconds(state.range(0));
  for (auto _ : state) {
    const long before = cpu_ticks(i.alice->pid());
    std::this_thread::sleep_for(seconds);
    const long used = cpu_ticks(i.alice->pid()) - before;
    state.counters["cpu_percent"] =
        100.0 * double(used) / double(sysconf(_SC_CLK_TCK)) / double(seconds.count());
    state.counters["rss_mb"] = double(resident_kib(i.alice->pid())) / 1024.0;
  }
}
BENCHMARK(BM_IdleWith100Contacts)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond);

// Release of a signed-in object that follows a contact who is online: "quit" to the
// object's last Release having returned, in the peer's own process (target <= 2 s; the
// reference is that bound).
void BM_ObjectRelease(benchmark::State& state) {
  auto& i = shared();
  if (!i.ready) {
    state.SkipWithError("the installations did not start");
    return;
  }
  std::vector<double> samples;
  int run = 0;
  for (auto _ : state) {
    auto carol = i.peer("release-" + std::to_string(run++));
    const std::string c = installations::sign_in(*carol, "carol");
    if (c.size() != 64) {
      state.SkipWithError("carol did not sign in");
      return;
    }
    carol->send("subscribe carol " + i.a);
    i.alice->send("subscribe alice " + c);
    if (!carol->wait_for("presence " + i.a + " open", 60s)) {
      state.SkipWithError("carol never saw alice online");
      return;
    }
    const int64_t asked = monotonic_ns();
    carol->send("quit");
    if (!carol->wait_for("released", 120s)) {
      state.SkipWithError("the object was not released");
      return;
    }
    const double seconds = double(monotonic_ns() - asked) / 1e9;
    state.SetIterationTime(seconds);
    samples.push_back(seconds * 1e3);
  }
  state.counters["p50_ms"] = percentile(samples, 0.50);
  state.counters["max_ms"] = percentile(samples, 1.0);
  state.counters["ratio_to_2s"] = percentile(samples, 0.50) / 2000.0;
}
BENCHMARK(BM_ObjectRelease)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

long thread_count(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  return 0;
}

int seconds_from_environment(const char* name, int otherwise) {
  const char* value = std::getenv(name);
  return value ? std::max(1, std::atoi(value)) : otherwise;
}

std::string random_key_text() {
  uint8_t key[32];
  randombytes_buf(key, sizeof key);
  char hex[65];
  sodium_bin2hex(hex, sizeof hex, key, sizeof key);
  return hex;
}

// A plain SIP user agent on loopback for a tessary-node: REGISTER and SUBSCRIBE, every
// answer and NOTIFY read and dropped.
class plain_user_agent {
 public:
  explicit plain_user_agent(uint16_t node_port) : socket_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in own{};
    own.sin_family = AF_INET;
    own.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof own;
    ::bind(socket_, reinterpret_cast<sockaddr*>(&own), sizeof own);
    ::getsockname(socket_, reinterpret_cast<sockaddr*>(&own), &length);
    port_ = ntohs(own.sin_port);
    node_.sin_family = AF_INET;
    node_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    node_.sin_port = htons(node_port);
  }
  ~plain_user_agent() { ::close(socket_); }
  plain_user_agent(const plain_user_agent&) = delete;
  plain_user_agent& operator=(const plain_user_agent&) = delete;

  bool sign_in(const std::string& user) {
    const std::string contact = "<sip:" + user + "@127.0.0.1:" + std::to_string(port_) + ">";
    for (int attempt = 0; attempt < 20; ++attempt) {
      send("REGISTER sip:127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(port_) +
           ";branch=z9hG4bKr" + std::to_string(attempt) + "\r\nFrom: " + contact + ";tag=1\r\nTo: " + contact +
           "\r\nCall-ID: reg-" + user + "\r\nCSeq: " + std::to_string(attempt + 1) +
           " REGISTER\r\nContact: " + contact + "\r\nExpires: 300\r\nContent-Length: 0\r\n\r\n");
      if (wait_for("SIP/2.0 200", 1000)) return true;
    }
    return false;
  }
  void follow(const std::string& user, const std::string& key) {
    send("SUBSCRIBE sip:" + key + "@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(port_) +
         ";branch=z9hG4bKs" + key.substr(0, 8) + "\r\nFrom: <sip:" + user + "@127.0.0.1>;tag=9\r\nTo: <sip:" + key +
         "@127.0.0.1>\r\nCall-ID: sub-" + key.substr(0, 16) +
         "\r\nCSeq: 1 SUBSCRIBE\r\nEvent: presence\r\nExpires: 3600\r\nContent-Length: 0\r\n\r\n");
    wait_for("NOTIFY", 2000);
  }
  // Reads until a datagram starting with `start` arrives or `limit_ms` passes.
  bool wait_for(const std::string& start, int limit_ms) {
    const int64_t until = monotonic_ns() + int64_t(limit_ms) * 1'000'000;
    for (int64_t now = monotonic_ns(); now < until; now = monotonic_ns()) {
      pollfd p{socket_, POLLIN, 0};
      if (::poll(&p, 1, int((until - now) / 1'000'000) + 1) != 1) continue;
      char buffer[4096];
      const ssize_t got = ::recv(socket_, buffer, sizeof buffer, 0);
      if (got > 0 && std::string_view(buffer, size_t(got)).substr(0, start.size()) == start) return true;
    }
    return false;
  }

 private:
  void send(const std::string& text) {
    ::sendto(socket_, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&node_), sizeof node_);
  }
  int socket_;
  uint16_t port_ = 0;
  sockaddr_in node_{};
};

uint16_t free_loopback_udp_port() {
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
  ::close(s);
  return ntohs(a.sin_port);
}

struct idle_usage {
  double cpu_percent = 0, rss_mb = 0;
  long threads = 0;
};

// A fresh installation with its calling account (what an idle `tessary chat` runs) and a
// tessary-node, each following 100 contacts, measured over the same idle window.
void BM_IdleBesideNode(benchmark::State& state) {
  auto& i = shared();
  if (!i.ready || sodium_init() < 0) {
    state.SkipWithError("the installations did not start");
    return;
  }
  auto carol = i.peer("c");
  if (installations::sign_in(*carol, "carol").size() != 64) {
    state.SkipWithError("the installation did not sign in");
    return;
  }
  carol->send("voice carol");
  carol->wait_for("voice ", 10s);
  const uint16_t node_port = free_loopback_udp_port();
  child_process node({TESSARY_NODE, "--data-dir", (i.root / "node").string(), "--sip-port", std::to_string(node_port),
                      "--deployment", (i.root / "deployment.conf").string()});
  std::this_thread::sleep_for(1s);  // the node binds its SIP socket
  plain_user_agent ua(node_port);
  if (!ua.sign_in("idle")) {
    state.SkipWithError("the node did not answer");
    return;
  }
  for (int c = 0; c < 100; ++c) {
    const std::string key = random_key_text();
    carol->send("subscribe carol " + key);
    ua.follow("idle", key);
  }
  std::this_thread::sleep_for(20s);  // the announces of the new subscriptions settle
  const int seconds = seconds_from_environment("TSY_IDLE_SECONDS", 60);
  const long ticks = sysconf(_SC_CLK_TCK);
  for (auto _ : state) {
    const long carol_before = cpu_ticks(carol->pid()), node_before = cpu_ticks(node.pid());
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const auto share = [&](long used) { return 100.0 * double(used) / double(ticks) / double(seconds); };
    const idle_usage installation{share(cpu_ticks(carol->pid()) - carol_before),
                                  double(resident_kib(carol->pid())) / 1024.0, thread_count(carol->pid())};
    const idle_usage reference{share(cpu_ticks(node.pid()) - node_before), double(resident_kib(node.pid())) / 1024.0,
                               thread_count(node.pid())};
    state.counters["cpu_percent"] = installation.cpu_percent;
    state.counters["rss_mb"] = installation.rss_mb;
    state.counters["threads"] = double(installation.threads);
    state.counters["node_cpu_percent"] = reference.cpu_percent;
    state.counters["node_rss_mb"] = reference.rss_mb;
    state.counters["node_threads"] = double(reference.threads);
  }
  carol->send("quit");
  ::kill(node.pid(), SIGTERM);
}
BENCHMARK(BM_IdleBesideNode)->Iterations(1)->Unit(benchmark::kSecond);

// Both sides have their calling accounts and idle; then one calls, the other rings, the
// caller hangs up and both see the call end.
void BM_FirstRingAfterIdle(benchmark::State& state) {
  auto& i = shared();
  if (!i.ready) {
    state.SkipWithError("the installations did not start");
    return;
  }
  static bool voice_ready = false;
  if (!voice_ready) {
    i.alice->send("voice alice");
    i.bob->send("voice bob");
    voice_ready = i.alice->wait_for("voice ", 10s).has_value() && i.bob->wait_for("voice ", 10s).has_value();
  }
  const auto idle = std::chrono::seconds(seconds_from_environment("TSY_RING_IDLE_SECONDS", 20));
  std::vector<double> samples;
  for (auto _ : state) {
    std::this_thread::sleep_for(idle);
    const int64_t called = monotonic_ns();
    i.alice->send("call " + i.b);
    const auto ring = i.bob->wait_for("incoming ", 30s);
    const int64_t rang = monotonic_ns();
    const auto calling = i.alice->wait_for("call ", 10s);  // "call ID 6"
    if (!ring || !calling) {
      state.SkipWithError("the call did not ring");
      return;
    }
    state.SetIterationTime(double(rang - called) / 1e9);
    samples.push_back(double(rang - called) / 1e6);
    i.alice->send("hangup " + field(*calling, 1));
    i.alice->wait_for("call " + field(*calling, 1) + " 5", 30s);
    i.bob->wait_for("call " + field(*ring, 1) + " 5", 30s);
  }
  state.counters["p50_ms"] = percentile(samples, 0.50);
  state.counters["max_ms"] = percentile(samples, 1.0);
}
BENCHMARK(BM_FirstRingAfterIdle)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
