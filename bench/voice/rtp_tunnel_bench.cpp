// The voice tunnel against direct RTP, both between two user-agent sockets on loopback:
//   latency:  one RTP datagram from the caller's user agent to the callee's, through the
//             two tunnels and their secure connection vs. straight from socket to socket;
//             p50 and p99 of each, and the p99 the tunnel adds (target <= 1 ms)
//   CPU:      both ends of one call at the real packet rate (50 datagrams a second each
//             way) as a share of one core (target <= 3 %)
//   loss:     datagrams lost or reordered in the tunnel (target 0)
// Each end runs on its own event loop thread, as in two communicators.
#include "platform/log.h"
#include "transport/connection_manager.h"
#include "voice/rtp_tunnel_manager.h"

#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace {

using namespace libcommunicator;
using boost::asio::ip::udp;
using namespace std::chrono_literals;

constexpr size_t rtp_size = 172;  // 12-byte header and a 160-byte payload
constexpr auto call_packet_interval = 20ms;

uint64_t now_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

double cpu_seconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

udp::endpoint loopback(uint16_t port) { return udp::endpoint(boost::asio::ip::address_v4::loopback(), port); }

// One datagram within a second; 0 when none came.
size_t receive_within_a_second(udp::socket& socket, std::array<char, 2048>& buffer) {
  pollfd ready{socket.native_handle(), POLLIN, 0};
  if (::poll(&ready, 1, 1000) <= 0) return 0;
  udp::endpoint source;
  boost::system::error_code error;
  const size_t n = socket.receive_from(boost::asio::buffer(buffer), source, 0, error);
  return error ? 0 : n;
}

// One device: an event loop with its external socket, connection table and tunnel.
struct device {
  device()
      : external(io, loopback(0)), sender(external), keys(generate_key_pair()),
        connections(std::make_unique<connection_manager>(sender, keys.public_key, keys.secret_key)),
        tunnel(std::make_unique<rtp_tunnel_manager>(io, *connections)) {
    connections->add_listener([this](const boost::system::error_code& e, const char* data, int length, unsigned id,
                                     const public_key_t& peer, const chat_endpoint& from) {
      tunnel->on_connection_event(e, data, length, id, peer, from);
    });
    receive();
    thread = std::thread([this] { io.run(); });
  }
  ~device() {
    work.reset();
    boost::asio::post(io, [this] {
      tunnel->close_socket();
      external.close();
    });
    thread.join();
  }
  void receive() {
    external.async_receive_from(boost::asio::buffer(buffer), from, [this](const boost::system::error_code& e, size_t n) {
      if (e == boost::asio::error::operation_aborted) return;
      if (!e) connections->incoming(buffer.data(), n, direct_source_endpoint(from));
      receive();
    });
  }
  template <typename F>
  auto on_loop(F f) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    boost::asio::post(io, [&task] { task(); });
    return result.get();
  }
  chat_endpoint reach() const {
    chat_endpoint e;
    e.slots[0] = external.local_endpoint();
    e.flags = 1;
    return e;
  }

  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{io.get_executor()};
  udp::socket external;
  udp_socket_sender sender;
  key_pair keys;
  std::unique_ptr<connection_manager> connections;
  std::unique_ptr<rtp_tunnel_manager> tunnel;
  std::array<char, 4096> buffer{};
  udp::endpoint from;
  std::thread thread;
};

std::string sdp_message(const std::string& first_line, const std::string& call_id, uint16_t port) {
  const std::string body = "v=0\r\nc=IN IP4 127.0.0.1\r\nm=audio " + std::to_string(port) + " RTP/AVP 19\r\n";
  return first_line + "\r\nVia: SIP/2.0/UDP 127.0.0.1:5060\r\nFrom: <sip:a@127.0.0.1>;tag=1\r\nTo: <sip:b@127.0.0.1>\r\n" +
         "Call-ID: " + call_id + "\r\nCSeq: 1 INVITE\r\nContent-Type: application/sdp\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Two user agents' RTP sockets and a call between them through two tunnels.
struct call {
  call() : caller_ua(io, loopback(0)), callee_ua(io, loopback(0)) {
    tsy::set_log_sink([](std::string_view) {});
    const std::string id = "bench-call";
    caller.on_loop([&] {
      sip::packet invite(sdp_message("INVITE sip:" + key_to_text(callee.keys.public_key) + "@127.0.0.1:7013 SIP/2.0",
                                     id, caller_ua.local_endpoint().port()),
                         true);
      caller.tunnel->on_message_from_user_agent(invite);
      return 0;
    });
    callee.on_loop([&] {
      sip::packet invite(sdp_message("INVITE sip:b@127.0.0.1 SIP/2.0", id, 4000), true);
      std::string rewritten;
      callee.tunnel->on_message_to_user_agent(invite, caller.keys.public_key, caller.reach(), rewritten);
      return 0;
    });
    for (int i = 0; i < 200 && !callee.on_loop([&] { return callee.tunnel->acknowledged(); }); ++i)
      std::this_thread::sleep_for(5ms);
    callee.on_loop([&] {
      sip::packet answer(sdp_message("SIP/2.0 200 OK", id, callee_ua.local_endpoint().port()), true);
      callee.tunnel->on_message_from_user_agent(answer);
      return 0;
    });
  }
  ~call() { tsy::set_log_sink({}); }

  device caller, callee;
  boost::asio::io_context io;
  udp::socket caller_ua, callee_ua;
};

// One datagram from `from` to `to` (directly or through the tunnel), timed to its arrival.
std::optional<uint64_t> one_way(udp::socket& from, const udp::endpoint& to, udp::socket& receiver, uint32_t seq) {
  std::array<char, rtp_size> packet{};
  packet[0] = static_cast<char>(0x80);
  std::memcpy(packet.data() + 2, &seq, sizeof seq);
  const uint64_t start = now_ns();
  from.send_to(boost::asio::buffer(packet), to);
  std::array<char, 2048> in;
  for (;;) {
    const size_t n = receive_within_a_second(receiver, in);
    if (n == 0) return std::nullopt;
    uint32_t got = 0;
    if (n >= 6) std::memcpy(&got, in.data() + 2, sizeof got);
    if (got == seq) return now_ns() - start;
  }
}

void report_latencies(benchmark::State& state, std::vector<uint64_t> ns, size_t lost) {
  std::sort(ns.begin(), ns.end());
  if (ns.empty()) return;
  state.counters["p50_us"] = static_cast<double>(ns[ns.size() / 2]) / 1000;
  state.counters["p99_us"] = static_cast<double>(ns[ns.size() * 99 / 100]) / 1000;
  state.counters["lost"] = static_cast<double>(lost);
}

void BM_RtpDirect(benchmark::State& state) {
  call c;
  std::vector<uint64_t> ns;
  size_t lost = 0;
  uint32_t seq = 0;
  for (auto _ : state) {
    const auto t = one_way(c.caller_ua, c.callee_ua.local_endpoint(), c.callee_ua, ++seq);
    if (t) ns.push_back(*t), state.SetIterationTime(static_cast<double>(*t) / 1e9);
    else ++lost, state.SetIterationTime(1);
  }
  report_latencies(state, ns, lost);
}
BENCHMARK(BM_RtpDirect)->UseManualTime()->Iterations(5000)->Unit(benchmark::kMicrosecond);

void BM_RtpTunnel(benchmark::State& state) {
  call c;
  const udp::endpoint tunnel_in = loopback(c.caller.tunnel->port());
  std::vector<uint64_t> ns;
  size_t lost = 0;
  uint32_t seq = 0;
  for (auto _ : state) {
    const auto t = one_way(c.caller_ua, tunnel_in, c.callee_ua, ++seq);
    if (t) ns.push_back(*t), state.SetIterationTime(static_cast<double>(*t) / 1e9);
    else ++lost, state.SetIterationTime(1);
  }
  report_latencies(state, ns, lost);
}
BENCHMARK(BM_RtpTunnel)->UseManualTime()->Iterations(5000)->Unit(benchmark::kMicrosecond);

// A call at its real rate, both ways at once: CPU share of one core for both ends, and
// what the tunnel lost or reordered of a burst sent without pause.
void BM_TunnelCallCpu(benchmark::State& state) {
  call c;
  const udp::endpoint caller_in = loopback(c.caller.tunnel->port()), callee_in = loopback(c.callee.tunnel->port());
  std::array<char, rtp_size> packet{};
  packet[0] = static_cast<char>(0x80);
  double share = 0;
  for (auto _ : state) {
    const double cpu_before = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    const int packets = 100;  // two seconds
    for (int i = 0; i < packets; ++i) {
      c.caller_ua.send_to(boost::asio::buffer(packet), caller_in);
      c.callee_ua.send_to(boost::asio::buffer(packet), callee_in);
      std::this_thread::sleep_until(start + (i + 1) * call_packet_interval);
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    share = (cpu_seconds() - cpu_before) / wall * 100;
  }
  state.counters["cpu_percent_of_core"] = share;

  // Loss and order: 2000 datagrams at twenty times a call's rate.
  std::array<char, 2048> in;
  while (receive_within_a_second(c.callee_ua, in) > 0) {  // what the call above delivered
  }
  const uint32_t burst = 2000;
  std::thread sender([&] {
    auto copy = packet;
    const auto begin = std::chrono::steady_clock::now();
    for (uint32_t seq = 1; seq <= burst; ++seq) {
      std::memcpy(copy.data() + 2, &seq, sizeof seq);
      c.caller_ua.send_to(boost::asio::buffer(copy), caller_in);
      std::this_thread::sleep_until(begin + seq * 1ms);
    }
  });
  uint32_t received = 0, reordered = 0, highest = 0;
  for (;;) {
    const size_t n = receive_within_a_second(c.callee_ua, in);
    if (n < 6) break;
    uint32_t seq = 0;
    std::memcpy(&seq, in.data() + 2, sizeof seq);
    ++received;
    if (seq < highest) ++reordered;
    highest = std::max(highest, seq);
    if (received == burst) break;
  }
  sender.join();
  state.counters["burst_lost"] = burst - received;
  state.counters["burst_reordered"] = reordered;
}
BENCHMARK(BM_TunnelCallCpu)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
