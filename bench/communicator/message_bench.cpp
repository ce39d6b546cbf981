// MESSAGE round trips between two communicators on loopback: user agent -> communicator
// -> secure transport -> communicator -> user agent, and the 200 back the same way.
// Each side's user agent is a scripted socket; devices are introduced directly.
#include "gateway/key_text.h"
#include "platform/deployment.h"
#include "platform/log.h"
#include "sip/sip_packet.h"
#include "tests/communicator/scripted_ua.h"

#include <benchmark/benchmark.h>

namespace {

using namespace scripted;
using namespace libcommunicator;
namespace fs = std::filesystem;

// Only the local slot is filled, with the loopback address at the given port, and only that slot's
// bit is set in flags.
chat_endpoint endpoint_at(uint16_t port) {
  chat_endpoint e;
  e.slots[chat_endpoint::local_slot] = udp::endpoint(boost::asio::ip::address_v4::loopback(), port);
  e.flags = 1u << chat_endpoint::local_slot;
  return e;
}

// Both nodes are set up and introduced before the timed loop, which then times one MESSAGE from
// alice to bob plus bob's 200 back per iteration; any setup step that fails skips the run with an
// error instead of timing.
void BM_MessageRoundTrip(benchmark::State& state) {
  tsy::set_log_sink([](std::string_view) {});
  auto d = tsy::default_deployment();
  d.routers = {{"127.0.0.1", 9}};
  // The deployment is set before either node is built, so both read the replaced router list.
  tsy::set_deployment(d);
  const fs::path root = fs::temp_directory_path() / ("tessary-message-bench-" + std::to_string(::getpid()));
  // Clears a folder left at the same path, which is named after this process id.
  fs::remove_all(root);
  {
    // The nodes live in this inner scope, so they are destroyed before their folders are removed
    // below.
    node a(root / "a"), b(root / "b");
    a.start();
    b.start();
    user_agent ua_a(a.comm.sip_port()), ua_b(b.comm.sip_port());
    ua_a.send(register_request("alice", ua_a.port()));
    ua_b.send(register_request("bob", ua_b.port()));
    // An empty result from wait_for means the expected text never arrived.
    if (ua_a.wait_for("SIP/2.0 200 OK").empty() || ua_b.wait_for("SIP/2.0 200 OK").empty()) {
      state.SkipWithError("registration failed");
      return;
    }
    const auto alice = a.keys("alice").public_key, bob = b.keys("bob").public_key;
    ua_a.send(subscribe_request(key_to_text(bob), "alice", ua_a.port()));
    ua_b.send(subscribe_request(key_to_text(alice), "bob", ua_b.port()));
    // The NOTIFY answers are not checked; waiting for them only lets both subscriptions be handled
    // before the devices are added.
    ua_a.wait_for("NOTIFY");
    ua_b.wait_for("NOTIFY");
    // Each side learns the other's device directly: its id is derived from the peer's installation
    // and the local user's key, and its endpoint is the peer's DHT port on loopback.
    a.comm.add_contact_device(bob, device_id_for(b.installation_id(), alice), endpoint_at(b.comm.dht_port()));
    b.comm.add_contact_device(alice, device_id_for(a.installation_id(), bob), endpoint_at(a.comm.dht_port()));

    // One round trip establishes the connection before timing starts.
    const std::string bob_text = key_to_text(bob);
    int n = 0;
    // Each call sends a new message id (m0, m1, ...) and returns false if bob's agent sees no
    // MESSAGE or alice's sees no 200.
    auto round_trip = [&] {
      const std::string id = "m" + std::to_string(n++);
      ua_a.send(message_request(bob_text, "alice", ua_a.port(), id, "hello"));
      const std::string received = ua_b.wait_for("MESSAGE");
      if (received.empty()) return false;
      ua_b.send(answer_to(received));
      return !ua_a.wait_for("SIP/2.0 200 OK").empty();
    };
    if (!round_trip()) {
      state.SkipWithError("no connection");
      return;
    }
    for (auto _ : state) {
      if (!round_trip()) {
        state.SkipWithError("a message was lost");
        break;
      }
      // Both agents' received text is cleared after each round trip, so the buffers start empty on
      // the next one.
      ua_a.received.clear();
      ua_b.received.clear();
    }
    state.SetItemsProcessed(state.iterations());
  }
  fs::remove_all(root);
  tsy::set_log_sink(nullptr);
}
// Real time is measured because the work happens on sockets and threads outside the timing thread.
BENCHMARK(BM_MessageRoundTrip)->UseRealTime()->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
