// Presence through a warm local swarm of 200 DHT nodes (tessary-dht's swarm host, real
// sockets on loopback), with real communicators and scripted user agents:
//   FirstOpen            two fresh installations start; time until both user agents
//                        have seen the other "open" (p50 and p99 over the runs)
//   OpenAfterMove        one side stops and comes back on another port; time until both
//                        see "open" again
//   AnnounceCost         DHT datagrams and bytes that one announce sends (the put with
//                        its get phase), against a plain put of a same-sized item as the
//                        reference
//   IdleInstallation     one tessary-node holding 100 subscribed contacts, idle:
//                        CPU seconds per 10 minutes and resident memory
//                        (TSY_IDLE_SECONDS sets the idle time, default 60)
// TSY_BENCH_LOG=1 prints the log lines of the installations with their times.
// Runs inside a network namespace of its own (root needed), so that the nodes' local
// address is an interface of that namespace and nothing leaves the machine.
#include <benchmark/benchmark.h>

#include "communicator/communicator.h"
#include "communicator/communicator_host.h"
#include "gateway/key_text.h"
#include "platform/log.h"
#include "presence/presence_publisher.h"
#include "storage/settings_file.h"
#include "tools/tessary-dht/dht_swarm.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

// The parent's environment, handed unchanged to the spawned tessary-node by posix_spawn in
// BM_IdleInstallation.
extern char** environ;

namespace {

using namespace libcommunicator;
using namespace std::chrono_literals;
using boost::asio::ip::udp;
namespace fs = std::filesystem;

// Node count of the warm swarm; it also sets how many nodes must have finished bootstrapping
// before the swarm counts as ready.
constexpr size_t swarm_size = 200;
// Iterations of BM_FirstOpen, BM_OpenAfterMove and BM_AnnounceCost, and so the sample count behind
// each percentile.
constexpr int runs = 20;

// Runs the command through the shell with its output discarded; true only when the exit status is
// 0.
bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Moves the process into a new network namespace, whose loopback starts down, and builds a veth
// pair there with a default route; main calls it before any socket exists, so every later socket
// lives in this namespace.
bool enter_private_network() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  // The && chain stops at the first failing command and the whole setup then reports false.
  return sh("ip link set lo up") && sh("ip link add tsy0 type veth peer name tsy1") &&
         sh("ip addr add 10.201.0.2/24 dev tsy0") && sh("ip addr add 10.201.0.1/24 dev tsy1") &&
         sh("ip link set tsy0 up") && sh("ip link set tsy1 up") && sh("ip route add default via 10.201.0.1");
}

// Rounds to the nearest rank over size − 1 and works on a copy, so the caller's order is kept;
// with 20 samples p 0.5 gives index 9.5 + 0.5 = 10, and p 0.99 gives 19.31, so index 19, the
// maximum; empty input gives 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

// Binds port 0 on all addresses so the system picks a free UDP port; the socket closes on return
// and the caller binds the port later.
uint16_t free_port() {
  boost::asio::io_context io;
  udp::socket s(io, udp::endpoint(boost::asio::ip::address_v4::any(), 0));
  return s.local_endpoint().port();
}

// The warm swarm, on a thread of its own.
struct warm_swarm {
  boost::asio::io_context io;
  std::unique_ptr<DhtSwarm> swarm;
  std::thread thread;
  uint16_t router_port = 0;

  // Builds the swarm, starts the io thread, then waits until at most one node has a bootstrap
  // state other than -2, or 120 s have passed.
  warm_swarm() {
    DhtSwarmOptions options;
    options.port = 0;
    options.count = int(swarm_size);
    swarm = std::make_unique<DhtSwarm>(io, options);
    swarm->Start();
    // Node 0's port is the router that every installation and the counting node are given.
    router_port = swarm->Address(0).port;
    // The work guard keeps io.run from returning while the queue is empty; the thread lambda holds
    // a copy, so only io.stop ends the run.
    auto guard = std::make_shared<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
        io.get_executor());
    thread = std::thread([this, guard] { io.run(); });
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < until) {
      std::promise<size_t> ready;
      // The states are read on the io thread, which owns the swarm, and handed back through the
      // promise; the get below blocks until that handler has run.
      boost::asio::post(io, [&] {
        const auto states = swarm->BootstrapStates();
        ready.set_value(size_t(std::count(states.begin(), states.end(), -2)));
      });
      // With 200 nodes, 199 in state -2 are enough.
      if (ready.get_future().get() + 1 >= swarm_size) break;
      std::this_thread::sleep_for(500ms);
    }
  }
  // Swarm::Stop is posted to the io thread because the swarm is only touched there; join waits for
  // io.run to return.
  ~warm_swarm() {
    boost::asio::post(io, [this] { swarm->Stop(); });
    io.stop();
    thread.join();
  }
};

// Built on first use; each benchmark calls it before its timed loop, so the swarm's startup is
// never inside an iteration.
warm_swarm& swarm() {
  static warm_swarm instance;
  return instance;
}

// A scripted SIP user agent: one blocking UDP socket on loopback with a system-chosen port,
// sending to one communicator's SIP port.
class user_agent {
 public:
  explicit user_agent(uint16_t communicator_port)
      : socket_(io_, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0)),
        communicator_(boost::asio::ip::address_v4::loopback(), communicator_port) {}
  uint16_t port() const { return socket_.local_endpoint().port(); }
  void send(const std::string& text) { socket_.send_to(boost::asio::buffer(text), communicator_); }
  // Reads datagrams in 50 ms poll slices until the timeout and returns the first one that starts
  // with `start` and contains `inside`; every other datagram is read and dropped, and an empty
  // string means the timeout passed. An empty `inside` matches any datagram.
  std::string wait_for(const std::string& start, const std::string& inside, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{socket_.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      char buffer[4000];
      udp::endpoint from;
      boost::system::error_code error;
      const size_t n = socket_.receive_from(boost::asio::buffer(buffer), from, 0, error);
      // A failed receive is skipped and the loop goes on until the deadline.
      if (error) continue;
      std::string text(buffer, n);
      if (text.rfind(start, 0) == 0 && text.find(inside) != std::string::npos) return text;
    }
    return {};
  }

 private:
  // Declared before socket_ because the socket is constructed on this io_context and members are
  // built in declaration order.
  boost::asio::io_context io_;
  udp::socket socket_;
  udp::endpoint communicator_;
};

// Branch, tag and CSeq are fixed, so a repeated REGISTER for the same user and port is byte for
// byte the same request.
std::string register_request(const std::string& user, uint16_t ua_port) {
  const std::string contact = "<sip:" + user + "@127.0.0.1:" + std::to_string(ua_port) + ">";
  return "REGISTER sip:127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(ua_port) +
         ";branch=z9hG4bKr\r\nFrom: " + contact + ";tag=1\r\nTo: " + contact + "\r\nCall-ID: reg-" + user +
         "\r\nCSeq: 1 REGISTER\r\nContact: " + contact + "\r\nExpires: 300\r\nContent-Length: 0\r\n\r\n";
}

// The Call-ID joins the user with the first 8 characters of the target; a shorter target is used
// whole.
std::string subscribe_request(const std::string& target, const std::string& user, uint16_t ua_port) {
  return "SUBSCRIBE sip:" + target + "@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(ua_port) +
         ";branch=z9hG4bKs\r\nFrom: <sip:" + user + "@127.0.0.1>;tag=9\r\nTo: <sip:" + target +
         "@127.0.0.1>\r\nCall-ID: sub-" + user + target.substr(0, 8) +
         "\r\nCSeq: 1 SUBSCRIBE\r\nEvent: presence\r\nExpires: 3600\r\nContent-Length: 0\r\n\r\n";
}

// Identities are made before the clock starts: a user's key pair exists before the
// installation's first start in real use too.
key_pair make_identity(const fs::path& folder, const std::string& user) {
  // The key pair is read from or written to this folder, so a later run that reuses the folder
  // gets the same identity.
  fs::create_directories(folder);
  settings_file settings(folder, 0);
  return *settings.get_or_create_keys(user, false);
}

// One user: a communicator, the host that runs it, and a user agent registered with it. The host
// is built on the communicator, so it must go first on teardown.
struct installation {
  std::string user;
  fs::path folder;
  key_pair keys;
  std::unique_ptr<communicator> comm;
  std::unique_ptr<communicator_host> host;
  std::unique_ptr<user_agent> ua;

  // Keys are made here, before any benchmark clock starts.
  installation(std::string name, const fs::path& root) : user(std::move(name)), folder(root / user) {
    keys = make_identity(folder, user);
  }
  // Each call builds a fresh communicator on a new SIP port and the given DHT port, with node 0 of
  // the warm swarm as router; true only when the host starts within 10 s and the new user agent's
  // REGISTER gets a 200 within 10 s. A second call after stop therefore brings the same identity
  // back on other ports.
  bool start(uint16_t dht_port) {
    comm = std::make_unique<communicator>();
    comm->set_data_dir(folder);
    comm->set_sip_port(free_port());
    comm->set_dht_port(dht_port);
    comm->set_routers({{"127.0.0.1", swarm().router_port}});
    host = std::make_unique<communicator_host>(*comm);
    if (!host->start(10s)) return false;
    ua = std::make_unique<user_agent>(comm->sip_port());
    ua->send(register_request(user, ua->port()));
    return !ua->wait_for("SIP/2.0 200", "", 10s).empty();
  }
  // Sends the SUBSCRIBE and returns at once; NOTIFYs are read later through ua->wait_for.
  void follow(const public_key_t& contact) { ua->send(subscribe_request(key_to_text(contact), user, ua->port())); }
  // The host is stopped and freed before the communicator it refers to; ua is kept until the next
  // start replaces it. With host null, a second call does nothing to the host.
  void stop() {
    if (host) host->stop();
    host.reset();
    comm.reset();
  }
  ~installation() { stop(); }
};

// The presence body fragment that marks a contact open; the waits match NOTIFYs containing it.
const std::string open_document = "<impp:basic>open</impp:basic>";

// Each run uses a new folder and new installations, so both identities and communicators are
// fresh; the time runs from before the first start until both user agents have seen an open
// NOTIFY.
void BM_FirstOpen(benchmark::State& state) {
  swarm();
  std::vector<double> seconds;
  int failures = 0, run = 0;
  for (auto _ : state) {
    const fs::path root = fs::temp_directory_path() / ("tessary-presence-bench-" + std::to_string(run++));
    fs::remove_all(root);
    {
      // The inner scope destroys, and so stops, both installations before their folder is removed
      // below.
      installation alice("alice", root), bob("bob", root);
      const auto start = std::chrono::steady_clock::now();
      // A failed start is only counted; the iteration gets no time and no sample.
      if (!alice.start(free_port()) || !bob.start(free_port())) {
        ++failures;
        continue;
      }
      alice.follow(bob.keys.public_key);
      bob.follow(alice.keys.public_key);
      // The two waits run one after the other, but Bob's NOTIFY waits in his socket's receive
      // buffer meanwhile, so the elapsed time covers both.
      const bool a = !alice.ua->wait_for("NOTIFY", open_document, 60s).empty();
      const bool b = !bob.ua->wait_for("NOTIFY", open_document, 60s).empty();
      const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      // The time is set even when a NOTIFY never came; only runs where both sides saw open enter
      // the percentiles.
      state.SetIterationTime(elapsed);
      if (a && b)
        seconds.push_back(elapsed);
      else
        ++failures;
    }
    fs::remove_all(root);
  }
  state.counters["open_s_p50"] = percentile(seconds, 0.5);
  state.counters["open_s_p99"] = percentile(seconds, 0.99);
  state.counters["failures"] = failures;
}
BENCHMARK(BM_FirstOpen)->Iterations(runs)->UseManualTime()->Unit(benchmark::kMillisecond);

// Both installations start and see each other once, untimed; each iteration then stops Bob, lets
// Alice see him closed, and times his return on new SIP and DHT ports until both sides see open
// again.
void BM_OpenAfterMove(benchmark::State& state) {
  swarm();
  const fs::path root = fs::temp_directory_path() / "tessary-presence-bench-move";
  fs::remove_all(root);
  installation alice("alice", root), bob("bob", root);
  if (!alice.start(free_port()) || !bob.start(free_port())) {
    state.SkipWithError("installations did not start");
    return;
  }
  alice.follow(bob.keys.public_key);
  bob.follow(alice.keys.public_key);
  // The results of these setup waits are not checked.
  alice.ua->wait_for("NOTIFY", open_document, 60s);
  bob.ua->wait_for("NOTIFY", open_document, 60s);
  std::vector<double> seconds;
  int failures = 0;
  for (auto _ : state) {
    bob.stop();
    // Waits up to 10 s for the closed NOTIFY, before the clock starts, so the restart is not
    // measured against a stale open state.
    alice.ua->wait_for("NOTIFY", "<impp:basic>closed</impp:basic>", 10s);
    const auto start = std::chrono::steady_clock::now();
    if (!bob.start(free_port())) {
      ++failures;
      continue;
    }
    // The follow goes through the new user agent to the new communicator that start just built.
    bob.follow(alice.keys.public_key);
    const bool b = !bob.ua->wait_for("NOTIFY", open_document, 60s).empty();
    const bool a = !alice.ua->wait_for("NOTIFY", open_document, 60s).empty();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(elapsed);
    if (a && b)
      seconds.push_back(elapsed);
    else
      ++failures;
  }
  state.counters["open_s_p50"] = percentile(seconds, 0.5);
  state.counters["open_s_p99"] = percentile(seconds, 0.99);
  state.counters["failures"] = failures;
  alice.stop();
  bob.stop();
  fs::remove_all(root);
}
BENCHMARK(BM_OpenAfterMove)->Iterations(runs)->UseManualTime()->Unit(benchmark::kMillisecond);

// One node of its own joined to the swarm, counting what it sends while one put runs.
struct counting_node {
  boost::asio::io_context io;
  std::unique_ptr<DhtSwarm> node;
  std::thread thread;
  std::atomic<uint64_t> datagrams{0}, bytes{0};

  counting_node() {
    DhtSwarmOptions options;
    options.port = 0;
    options.count = 1;
    options.routers = {SockAddr::FromV4(0x7f000001, swarm().router_port)};
    node = std::make_unique<DhtSwarm>(io, options);
    node->Start();
    node->Node(0).SetPacketLogCallback([this](const uint8_t*, size_t length, int received) {
      // Received packets are ignored, so only what the node sends is counted.
      if (received) return;
      ++datagrams;
      bytes += length;
    });
    auto guard = std::make_shared<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
        io.get_executor());
    thread = std::thread([this, guard] { io.run(); });
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until && state() != -2) std::this_thread::sleep_for(200ms);
  }
  // Blocks until the io thread has answered, so it must not be called from the io thread itself.
  int state() {
    std::promise<int> p;
    boost::asio::post(io, [&] { p.set_value(node->BootstrapStates()[0]); });
    return p.get_future().get();
  }
  ~counting_node() {
    boost::asio::post(io, [this] { node->Stop(); });
    io.stop();
    thread.join();
  }
  // Runs one put with `callback` on the node's thread; datagrams and bytes it sent.
  std::pair<uint64_t, uint64_t> put(const std::array<uint8_t, 32>& key, const DhtSecretKey& secret,
                                    DhtPutCallback callback) {
    std::promise<void> done;
    const uint64_t d0 = datagrams, b0 = bytes;
    boost::asio::post(io, [&] {
      node->Node(0).Put(key, secret, callback, [&] { done.set_value(); }, kDhtTwoInFlight);
    });
    done.get_future().wait();
    return {datagrams - d0, bytes - b0};
  }
};

struct silent_host final : presence_host {
  key_pair own;
  std::optional<key_pair> local_keys(const std::string&) override { return own; }
  bool has_connection_table() const override { return true; }
  own_addresses addresses() override {
    own_addresses a;
    a.external = udp_endpoint(boost::asio::ip::make_address("203.0.113.9"), 40000);
    a.local = udp_endpoint(boost::asio::ip::make_address("10.201.0.2"), 40000);
    return a;
  }
  void presence_changed(subscription&) override {}
  void send_presence_notification(subscription&, device&, bool) override {}
  void deliver_undelivered(subscription&) override {}
  void connect_device(subscription&, device&) override {}
};

// Each iteration publishes one presence item for a fresh own key and contact through the counting
// node, then, as reference, puts an item of the same size under the reverse key pair, so both are
// separate items.
void BM_AnnounceCost(benchmark::State& state) {
  swarm();
  counting_node node;
  std::vector<double> presence_datagrams, presence_bytes, plain_datagrams, plain_bytes;
  for (auto _ : state) {
    silent_host host;
    host.own = generate_key_pair();
    const key_pair contact = generate_key_pair();
    // The hook set two lines below does nothing, so the table starts no announce of its own and
    // only the put driven here is counted.
    subscription_table table([] { return steady_ticks(); });
    presence_publisher publisher(table, host, nullptr);
    table.set_announce_hook([](subscription&, std::function<void()>, int) {});
    subscription request;
    request.contact_key = contact.public_key;
    request.contact_name = key_to_text(contact.public_key);
    // The subscription expires an hour from now in steady ticks.
    request.expiry = int64_t(steady_ticks()) + 3600 * int64_t(ticks_per_second);
    request.device_id = 0xa1;
    table.AddOrUpdateSubscription(request);
    presence_publisher::put_context context;
    context.contact = contact.public_key;
    const auto [key, secret] = presence_publisher::item_keys(host.own.secret_key, contact.public_key);
    size_t value_size = 0;
    const auto [d, b] = node.put(key, secret, [&](std::vector<uint8_t>& value, int64_t seq) {
      publisher.PresencePutCallback(&context, value, seq);
      value_size = value.size();
    });
    presence_datagrams.push_back(double(d));
    presence_bytes.push_back(double(b));
    // The reference: a plain put of an item holding a value of the same size.
    const auto [plain_key, plain_secret] = presence_publisher::item_keys(contact.secret_key, host.own.public_key);
    const auto [pd, pb] = node.put(plain_key, plain_secret, [&](std::vector<uint8_t>& value, int64_t) {
      // A length-prefixed filler; with value_size 120 it is "116:" plus 116 x, which is 120 bytes,
      // the same size only while value_size − 4 has three digits.
      const std::string text = std::to_string(value_size - 4) + ":" + std::string(value_size - 4, 'x');
      value.assign(text.begin(), text.end());
    });
    plain_datagrams.push_back(double(pd));
    plain_bytes.push_back(double(pb));
  }
  state.counters["announce_datagrams"] = percentile(presence_datagrams, 0.5);
  state.counters["announce_bytes"] = percentile(presence_bytes, 0.5);
  state.counters["plain_put_datagrams"] = percentile(plain_datagrams, 0.5);
  state.counters["plain_put_bytes"] = percentile(plain_bytes, 0.5);
  // Ratio of the medians; the denominator is at least 1, so a put that sent nothing cannot divide
  // by zero.
  state.counters["bytes_ratio"] = percentile(presence_bytes, 0.5) / std::max(1.0, percentile(plain_bytes, 0.5));
}
BENCHMARK(BM_AnnounceCost)->Iterations(runs)->Unit(benchmark::kMillisecond);

// utime + stime in seconds and resident kB of a process.
std::pair<double, double> usage_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  double rss = 0;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) rss = std::stod(line.substr(6));
  return {(utime + stime) / double(sysconf(_SC_CLK_TCK)), rss};
}

void BM_IdleInstallation(benchmark::State& state) {
  swarm();
  // A value that is not a number gives 0 from atoi and is raised to 1 second.
  const char* configured = std::getenv("TSY_IDLE_SECONDS");
  const int idle_seconds = configured ? std::max(1, std::atoi(configured)) : 60;
  const fs::path root = fs::temp_directory_path() / "tessary-presence-bench-idle";
  fs::remove_all(root);
  fs::create_directories(root);
  // Picked once, before the loop, and passed to the node as its SIP port.
  const uint16_t sip_port = free_port();
  for (auto _ : state) {
    const std::string exe = TSY_BINARY_DIR "/tools/tessary-node/tessary-node";
    const std::string data = (root / "node").string(), log = (root / "node.log").string();
    const std::string router = "127.0.0.1:" + std::to_string(swarm().router_port);
    const std::string sip = std::to_string(sip_port);
    std::vector<std::string> args = {exe, "--data-dir", data, "--sip-port", sip, "--router", router};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only stdout goes to node.log, truncated on each start; stderr stays the benchmark's.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("tessary-node did not start");
      return;
    }
    posix_spawn_file_actions_destroy(&actions);
    std::this_thread::sleep_for(1s);  // the node binds its SIP socket; the REGISTER is repeated until answered
    user_agent ua(sip_port);
    bool registered = false;
    // Up to 20 REGISTERs with 1 s waits; the run goes on even without an answer, and the outcome
    // is reported as the registered counter.
    for (int i = 0; i < 20 && !registered; ++i) {
      ua.send(register_request("idle", ua.port()));
      registered = !ua.wait_for("SIP/2.0 200", "", 1s).empty();
    }
    for (int i = 0; i < 100; ++i) {
      // Each subscription is to a newly generated key, and the loop waits up to 2 s for a NOTIFY
      // before the next one.
      ua.send(subscribe_request(key_to_text(generate_key_pair().public_key), "idle", ua.port()));
      ua.wait_for("NOTIFY", "", 2s);
    }
    std::this_thread::sleep_for(20s);  // the first announces and their second looks settle
    const auto [cpu_before, rss_before] = usage_of(pid);
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    const auto [cpu_after, rss_after] = usage_of(pid);
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Scales the CPU time of the idle window to 10 minutes: 0.3 s used in 60 s gives 0.3 × 600 /
    // 60 = 3 s.
    state.counters["cpu_s_per_10min"] = (cpu_after - cpu_before) * 600.0 / idle_seconds;
    state.counters["rss_kb"] = rss_after;
    state.counters["registered"] = registered;
  }
  // The folder is kept whenever TSY_BENCH_KEEP is set, whatever its value.
  if (!std::getenv("TSY_BENCH_KEEP")) fs::remove_all(root);
}
BENCHMARK(BM_IdleInstallation)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  // Must come first, before any benchmark creates the swarm or a socket.
  if (!enter_private_network()) {
    std::fprintf(stderr, "presence_bench: needs a private network namespace (run as root)\n");
    return 1;
  }
  // TSY_BENCH_LOG=1 shows the installations' log lines with milliseconds since the start.
  if (const char* wanted = std::getenv("TSY_BENCH_LOG"); wanted && *wanted == '1') {
    const auto started = std::chrono::steady_clock::now();
    tsy::set_log_sink([started](std::string_view line) {
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
      std::fprintf(stderr, "%8lld %.*s\n", static_cast<long long>(ms), static_cast<int>(line.size()), line.data());
    });
  } else {
    // Without TSY_BENCH_LOG starting with '1', log lines are discarded; only the first character
    // is checked, so "10" also turns logging on.
    tsy::set_log_sink([](std::string_view) {});
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
