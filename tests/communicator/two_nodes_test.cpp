// Two communicators in one process, each with its own data folder, ports and identity:
// text messages travel from one scripted user agent to the other over the secure
// transport and their answers come back; ONLINE notifications are exchanged; forged
// senders, offline contacts and unreachable devices are handled.
#include "gateway/key_text.h"
#include "sip/sip_packet.h"
#include "log_capture.h"
#include "platform/deployment.h"
#include "scripted_ua.h"
#include "../platform/private_logind.h"
#include "transport/connection_manager.h"

#include <gtest/gtest.h>

namespace {

using namespace scripted;
using namespace libcommunicator;
namespace fs = std::filesystem;

std::string strprintf_hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", value);
  return text;
}

chat_endpoint endpoint_at(uint16_t port) {
  chat_endpoint e;
  // Loopback is a local-network address: datagrams from it arrive in the local slot.
  e.slots[chat_endpoint::local_slot] = udp::endpoint(boost::asio::ip::address_v4::loopback(), port);
  e.flags = 1u << chat_endpoint::local_slot;
  return e;
}

class TwoNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = tsy::default_deployment();
    d.routers = {{"127.0.0.1", 9}};
    d.power_bus = power_bus;
    tsy::set_deployment(d);
    root = fs::temp_directory_path() / ("tessary-two-nodes-" + std::to_string(::getpid()));
    fs::remove_all(root);
    a = std::make_unique<node>(root / "a");
    // A test's own logind serves a only.
    d.power_bus.clear();
    tsy::set_deployment(d);
    b = std::make_unique<node>(root / "b");
    a->start();
    b->start();
    ua_a = std::make_unique<user_agent>(a->comm.sip_port());
    ua_b = std::make_unique<user_agent>(b->comm.sip_port());
    ua_a->send(register_request("alice", ua_a->port()));
    ASSERT_FALSE(ua_a->wait_for("SIP/2.0 200 OK").empty());
    ua_b->send(register_request("bob", ua_b->port()));
    ASSERT_FALSE(ua_b->wait_for("SIP/2.0 200 OK").empty());
    alice = a->keys("alice").public_key;
    bob = b->keys("bob").public_key;
    ua_a->send(subscribe_request(key_to_text(bob), "alice", ua_a->port()));
    ASSERT_FALSE(ua_a->wait_for("NOTIFY").empty());
    ua_b->send(subscribe_request(key_to_text(alice), "bob", ua_b->port()));
    ASSERT_FALSE(ua_b->wait_for("NOTIFY").empty());
  }
  void TearDown() override {
    if (HasFailure())
      for (const auto& line : log.lines()) std::printf("%s\n", line.c_str());
    ua_a.reset();
    ua_b.reset();
    a.reset();
    b.reset();
    fs::remove_all(root);
  }
  // Each side learns the other's device, as the presence record would teach it.
  void introduce() {
    a->comm.add_contact_device(bob, device_id_for(b->installation_id(), alice), endpoint_at(b->comm.dht_port()));
    b->comm.add_contact_device(alice, device_id_for(a->installation_id(), bob), endpoint_at(a->comm.dht_port()));
  }

  log_capture log;
  std::string power_bus;  // where the nodes ask logind for their sleep lock; empty: the system bus
  fs::path root;
  std::unique_ptr<node> a, b;
  std::unique_ptr<user_agent> ua_a, ua_b;
  public_key_t alice{}, bob{};
};

TEST_F(TwoNodes, MessageTravelsRewrittenAndItsAnswerReturns) {
  introduce();
  // Each side answers the other's ONLINE (CSeq 3: the NOTIFYs after SUBSCRIBE took 1 and 2).
  EXPECT_TRUE(log.wait_for("ACKed request: 3 ONLINE"));
  EXPECT_TRUE(log.wait_for("online notification received from " + key_to_text(alice)));
  EXPECT_TRUE(log.wait_for("online notification received from " + key_to_text(bob)));

  ua_a->send(message_request(key_to_text(bob), "alice", ua_a->port(), "m1", "hello bob"));
  const std::string received = ua_b->wait_for("MESSAGE");
  ASSERT_FALSE(received.empty());
  sip::packet p(received, false);
  const std::string b_port = std::to_string(b->comm.sip_port());
  EXPECT_EQ(p.uri(), "sip:bob@127.0.0.1:" + std::to_string(ua_b->port()));  // bob's registered Contact
  EXPECT_EQ(p.header("to"), "<sip:bob@127.0.0.1>");
  EXPECT_EQ(p.header("from"), "<sip:" + key_to_text(alice) + "@127.0.0.1>;tag=5");
  EXPECT_EQ(p.header("contact"), "<sip:" + key_to_text(alice) + "@127.0.0.1:" + b_port + ">");
  EXPECT_EQ(p.header("via"), "SIP/2.0/UDP 127.0.0.1:" + b_port + ";branch=z9hG4bKm1");
  EXPECT_EQ(p.header("x-device-id"), strprintf_hex(device_id_for(a->installation_id(), bob)));
  EXPECT_EQ(p.body(), "hello bob");

  ua_b->send(answer_to(received));
  const std::string answer = ua_a->wait_for("SIP/2.0 200 OK");
  ASSERT_FALSE(answer.empty());
  sip::packet r(answer, false);
  EXPECT_EQ(r.header("call-id"), "m1");
  EXPECT_EQ(r.header("from"), "<sip:alice@127.0.0.1>;tag=5");
}

TEST_F(TwoNodes, UsageCountsFollowMessagesAndDevicesOnline) {
  introduce();
  ASSERT_TRUE(log.wait_for("online notification received from " + key_to_text(alice)));
  ASSERT_TRUE(log.wait_for("online notification received from " + key_to_text(bob)));
  ASSERT_TRUE(log.wait_for_count("ACKed request: 3 ONLINE", 2));  // both sides: nothing left to resend
  const core_usage before = a->host.take_usage();
  EXPECT_GE(before.messages_sent, 1u);  // the ONLINE notification
  EXPECT_EQ(before.devices_online, 1);

  ua_a->send(message_request(key_to_text(bob), "alice", ua_a->port(), "m1", "hello bob"));
  const std::string received = ua_b->wait_for("MESSAGE");
  ASSERT_FALSE(received.empty());
  ua_b->send(answer_to(received));
  ASSERT_FALSE(ua_a->wait_for("SIP/2.0 200 OK").empty());

  // Only what came after the last take: one MESSAGE out of a, its answer out of b; each
  // handed the other's request or answer to its user agent.
  const core_usage at_a = a->host.take_usage();
  const core_usage at_b = b->host.take_usage();
  EXPECT_EQ(at_a.messages_sent, 1u);
  EXPECT_GE(at_a.messages_forwarded, 1u);
  EXPECT_GE(at_b.messages_forwarded, 1u);
  EXPECT_GE(at_b.messages_sent, 1u);
  EXPECT_EQ(at_a.devices_online, 1);  // still online: the new period starts at the present count
  EXPECT_EQ(at_b.devices_online, 1);
  EXPECT_EQ(at_a.relay_packets_sent + at_a.relay_packets_received + at_a.tunnel_attempts, 0u);
}

TEST_F(TwoNodes, UnsubscribingSendsOfflineAndThePeerShowsTheContactClosed) {
  introduce();
  ASSERT_TRUE(log.wait_for("online notification received from " + key_to_text(alice)));
  ua_b->received.clear();
  std::string unsubscribe = subscribe_request(key_to_text(bob), "alice", ua_a->port());
  unsubscribe.replace(unsubscribe.find("Expires: 600"), 12, "Expires: 0");
  ua_a->send(unsubscribe);
  EXPECT_TRUE(log.wait_for("OFFLINE notification sent to : " + key_to_text(bob)));
  EXPECT_TRUE(log.wait_for("offline notification received from " + key_to_text(alice)));
  // Earlier messages from alice's device showed her open; the last word is "closed".
  std::string notify;
  bool closed = false;
  while (!closed && !(notify = ua_b->wait_for("NOTIFY", 2s)).empty())
    closed = notify.find("<impp:basic>closed</impp:basic>") != std::string::npos;
  EXPECT_TRUE(closed);
}

TEST_F(TwoNodes, MessagesFlowWhileAnotherProcessHoldsTheSettingsLock) {
  introduce();
  ASSERT_TRUE(log.wait_for("online notification received from " + key_to_text(alice)));
  // Another holder (tessary-settings, say) keeps both settings files locked for longer than
  // a lock wait lasts: routing and reception must not need the files.
  std::promise<void> locked, done;
  std::thread holder([&] {
    settings_file held_a(root / "a", 0), held_b(root / "b", 0);
    locked.set_value();
    done.get_future().wait_for(15s);
  });
  locked.get_future().wait();
  ua_a->send(message_request(key_to_text(bob), "alice", ua_a->port(), "locked", "still here"));
  const std::string received = ua_b->wait_for("MESSAGE", 3s);
  if (!received.empty()) ua_b->send(answer_to(received));
  const std::string answer = ua_a->wait_for("SIP/2.0 200 OK", 3s);
  done.set_value();
  holder.join();
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(sip::packet(received, false).body(), "still here");
  EXPECT_FALSE(answer.empty());
}

TEST_F(TwoNodes, OfflineContactGets480AndTheQueuedMessageIsDeliveredLater) {
  ua_a->send(message_request(key_to_text(bob), "alice", ua_a->port(), "early", "are you there"));
  ASSERT_FALSE(ua_a->wait_for("SIP/2.0 480 Temporarily Unavailable").empty());
  introduce();
  const std::string received = ua_b->wait_for("MESSAGE");
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(sip::packet(received, false).body(), "are you there");
  EXPECT_TRUE(log.wait_for("Found undelivered messages to deliver to " + key_to_text(bob) + ", delivering now..."));
}

TEST_F(TwoNodes, UnreachableDeviceAnswers480) {
  // Bob's device is known at a port where nothing answers.
  a->comm.add_contact_device(bob, 7, endpoint_at(free_udp_port()));
  ua_a->send(message_request(key_to_text(bob), "alice", ua_a->port(), "lost", "anyone"));
  const std::string answer = ua_a->wait_for("SIP/2.0 480 Temporarily Unavailable", 10s);
  ASSERT_FALSE(answer.empty());
  EXPECT_EQ(sip::packet(answer, false).header("call-id"), "lost");
  EXPECT_TRUE(log.wait_for("   ERROR: connection failed to user: " + key_to_text(bob)));
}

TEST_F(TwoNodes, ForgedSenderIsDroppedWithTheMismatchLine) {
  introduce();
  // Mallory connects to alice's communicator with her own key and claims to be bob.
  boost::asio::io_context io;
  udp::socket socket(io, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  udp_socket_sender sender(socket);
  const key_pair mallory = generate_key_pair();
  connection_manager manager(sender, mallory.public_key, mallory.secret_key);
  const uint32_t id = manager.connect(endpoint_at(a->comm.dht_port()), alice);
  const std::string forged = "MESSAGE sip:" + key_to_text(alice) + "@h SIP/2.0\r\nvia: SIP/2.0/UDP 127.0.0.1:1\r\n"
                             "from: <sip:" + key_to_text(bob) + "@h>\r\nto: <sip:" + key_to_text(alice) +
                             "@h>\r\ncall-id: forged\r\ncseq: 1 MESSAGE\r\ncontent-length: 2\r\n\r\nhi";
  ASSERT_TRUE(manager.send(id, forged.data(), static_cast<int>(forged.size()), alice));
  const std::string line = "   ERROR: from-field mismatched signing source (" + key_to_text(bob) + " != " +
                           key_to_text(mallory.public_key) + ")";
  for (int i = 0; i < 60 && log.count(line) == 0; ++i) {
    if (readable(socket, 50)) {
      char buffer[2000];
      udp::endpoint from;
      boost::system::error_code error;
      const size_t n = socket.receive_from(boost::asio::buffer(buffer), from, 0, error);
      if (!error) manager.incoming(buffer, n, direct_source_endpoint(from));
    }
    manager.tick();
  }
  EXPECT_EQ(log.count(line), 1);
  // Alice's communicator answers a request of her user agent only after the forged packet's
  // handling, so whatever that handling sent her arrives before the answer.
  ua_a->received.clear();
  ua_a->send(message_request(std::string(64, 'e'), "alice", ua_a->port(), "after-forged", "x"));
  ASSERT_FALSE(ua_a->wait_for("SIP/2.0 404 Not Found").empty());
  for (const auto& text : ua_a->received) EXPECT_NE(text.rfind("MESSAGE", 0), 0u) << text;
}

}  // namespace

namespace {

// Node a holds its sleep lock from a stand-in logind on a private bus.
class TwoNodesAndLogind : public TwoNodes {
 protected:
  void SetUp() override {
    if (!private_logind::dbus_daemon_installed()) GTEST_SKIP() << "dbus-daemon is not installed (scripts/setup.sh)";
    bus = std::make_unique<private_logind::private_bus>();
    ASSERT_FALSE(bus->address().empty()) << "dbus-daemon did not start";
    logind = std::make_unique<private_logind::logind>(bus->address());
    ASSERT_TRUE(logind->serving());
    power_bus = bus->address();
    TwoNodes::SetUp();
  }
  void TearDown() override {
    if (!root.empty()) TwoNodes::TearDown();
    logind.reset();
    bus.reset();
  }

  std::unique_ptr<private_logind::private_bus> bus;
  std::unique_ptr<private_logind::logind> logind;
};

TEST_F(TwoNodesAndLogind, SleepLetsTheLockGoOnlyAfterWithdrawingAndWakingTakesItAgain) {
  using private_logind::inhibitors;
  introduce();
  ASSERT_TRUE(log.wait_for("online notification received from " + key_to_text(alice)));
  ASSERT_TRUE(logind->wait_until([](const inhibitors& s) { return s.taken == 1; })) << "a holds no lock";

  logind->prepare_for_sleep(true);
  ASSERT_TRUE(logind->wait_until([](const inhibitors& s) { return s.released == 1; },
                                 tsy::power_monitor::sleep_delay_bound + 2s));
  EXPECT_TRUE(log.wait_for("offline notification received from " + key_to_text(alice)));
  // The lock went because the withdrawal was over (not at the bound): after the sleep
  // handler told bob OFFLINE and the withdrawing put's record was written.
  const auto lines = log.lines();
  // The first line from `from` on that starts with `prefix`.
  const auto at = [&](const std::string& prefix, long from) {
    return std::find_if(lines.begin() + from, lines.end(),
                        [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }) -
           lines.begin();
  };
  const long asleep = at("in falling sleep handler", 0);
  const long offline = at("OFFLINE notification sent to : " + key_to_text(bob), asleep);
  const long put = at("put_callback: buffer_size", offline);
  const long released = at("sleep lock released", 0);
  ASSERT_LT(released, static_cast<long>(lines.size()));
  EXPECT_EQ(lines[released], "sleep lock released");
  EXPECT_LT(asleep, offline);
  EXPECT_LT(offline, put);
  EXPECT_LT(put, released);

  logind->prepare_for_sleep(false);
  EXPECT_TRUE(log.wait_for("in wakingup handler"));
  EXPECT_TRUE(logind->wait_until([](const inhibitors& s) { return s.taken == 2 && s.released == 1; }))
      << "no lock after waking";
}

}  // namespace
