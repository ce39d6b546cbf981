// The user agent (real pjsua, on its SIP thread) against a running communicator on
// loopback: registration, subscriptions and their NOTIFY documents, message and ping
// statuses (direct-only requests to an unreachable device fail with 430), and sign-out.
// The ping retry is shown against a scripted communicator (ua_dialect_test), where the
// moment of the answer is under the test's control.
#include "gateway/key_text.h"
#include "scripted_ua.h"
#include "ua_test_support.h"
#include "useragent/pjsip_client.h"

#include <gtest/gtest.h>

namespace {

using namespace ua_test;
using libcommunicator::key_to_text;
namespace fs = std::filesystem;

using presence_list = std::vector<tsycore::presence_entry>;

class UaWithCommunicator : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = tsy::default_deployment();
    d.routers = {{"127.0.0.1", 9}};
    d.sound = tsy::sound_choice::null_device;
    tsy::set_deployment(d);
    folder = fs::temp_directory_path() / ("tessary-ua-comm-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    node = std::make_unique<scripted::node>(folder);
    node->start();
    settings.own_port = free_udp_port();
    settings.communicator_port = node->comm.sip_port();
    settings.media_port = free_udp_port();
    settings.notifier = &events;
    settings.clock = &clock;
    thread = std::make_unique<tsycore::sip_thread>(settings);
  }
  void TearDown() override {
    thread.reset();
    node.reset();
    fs::remove_all(folder);
  }

  void register_user(const std::string& user, uint32_t flag) {
    const size_t before = events.read([&] { return events.registers.size(); });
    ASSERT_TRUE(thread->post(tsycore::WM_UA_REGISTER, command("", user, "", flag)));
    ASSERT_TRUE(events.wait([&] { return events.registers.size() > before; }));
    ASSERT_EQ(events.read([&] { return events.registers.back(); }), 200);
  }
  // Waits for a presence report holding exactly `expected`.
  bool presence_arrives(const presence_list& expected) {
    return events.wait([&] {
      return std::find(events.presence.begin(), events.presence.end(), expected) != events.presence.end();
    });
  }
  void subscribe(const std::string& key) {
    ASSERT_TRUE(thread->post(tsycore::WM_UA_SUBSCRIBE, command(key, "alice", "", 1)));
    ASSERT_TRUE(events.wait([&] {
      return std::find(events.subscribes.begin(), events.subscribes.end(), std::make_pair(key, 200)) !=
             events.subscribes.end();
    }));
  }
  int message_status(uint32_t id) {
    int status = -1;
    events.wait([&] {
      for (const auto& [i, s] : events.statuses)
        if (i == id) status = s;
      return status != -1;
    }, 20s);
    return status;
  }

  fs::path folder;
  std::unique_ptr<scripted::node> node;
  recorder events;
  test_clock clock;
  tsycore::ua_settings settings;
  std::unique_ptr<tsycore::sip_thread> thread;
};

TEST_F(UaWithCommunicator, RegistersSubscribesGetsMessageStatusesAndSignsOut) {
  register_user("alice", 1);
  const std::string alice = key_to_text(node->keys("alice").public_key);  // the identity was created

  // Our own presence: the communicator shows us open.
  subscribe("alice");
  EXPECT_TRUE(presence_arrives({{"alice", "open"}}));

  // A contact with no known device is closed, and a message to it cannot be delivered.
  const std::string contact = key_to_text(libcommunicator::generate_key_pair().public_key);
  subscribe(contact);
  EXPECT_TRUE(presence_arrives({{contact, "closed"}}));
  ASSERT_TRUE(thread->post(tsycore::WM_UA_SEND_MESSAGE, command(contact, "alice", "hello", 101, 1)));
  EXPECT_EQ(message_status(101), 480);

  // Nobody follows this key: not found.
  ASSERT_TRUE(thread->post(tsycore::WM_UA_SEND_MESSAGE, command(std::string(64, 'e'), "alice", "hi", 102, 0)));
  EXPECT_EQ(message_status(102), 404);

  // A ping to the contact without a device: answered at once.
  ASSERT_TRUE(thread->post(tsycore::WM_UA_PING, command(contact, "alice", "", 7)));
  ASSERT_TRUE(events.wait([&] { return !events.pings.empty(); }));
  const ping_result ping = events.read([&] { return events.pings.back(); });
  EXPECT_EQ(ping.key, contact);
  EXPECT_EQ(ping.source, "alice");
  EXPECT_EQ(ping.status, 480);
  EXPECT_EQ(ping.transaction_id, 7u);
  EXPECT_FALSE(ping.retried);

  register_user("alice", 0);
  EXPECT_EQ(events.read([&] { return events.registers; }), (std::vector<int>{200, 200}));
  EXPECT_EQ(tsycore::CPJSipClient::Instance()->pending_messages(), 0u);
  EXPECT_EQ(tsycore::CPJSipClient::Instance()->pending_pings(), 0u);
  (void)alice;
}

TEST_F(UaWithCommunicator, AnUnreachableDeviceFailsDirectOnlyRequestsWith430AndOthersWith480) {
  register_user("alice", 1);
  const std::string contact = key_to_text(libcommunicator::generate_key_pair().public_key);
  subscribe(contact);
  ASSERT_TRUE(presence_arrives({{contact, "closed"}}));

  // A device whose port is open but never answers: requests wait on the connection
  // attempt until it fails.
  boost::asio::io_context io;
  boost::asio::ip::udp::socket silent(io, {boost::asio::ip::address_v4::loopback(), 0});
  libcommunicator::chat_endpoint endpoint;
  endpoint.slots[libcommunicator::chat_endpoint::local_slot] = silent.local_endpoint();
  endpoint.flags = 1u << libcommunicator::chat_endpoint::local_slot;
  node->comm.add_contact_device(*libcommunicator::decode_key_text(contact), 7, endpoint);
  EXPECT_TRUE(presence_arrives({{contact, "open"}}));

  // The ping's first attempt and a message without the relay are direct only.
  ASSERT_TRUE(thread->post(tsycore::WM_UA_PING, command(contact, "alice", "", 9)));
  ASSERT_TRUE(thread->post(tsycore::WM_UA_SEND_MESSAGE, command(contact, "alice", "direct", 201, 0)));
  ASSERT_TRUE(thread->post(tsycore::WM_UA_SEND_MESSAGE, command(contact, "alice", "any way", 202, 1)));
  EXPECT_EQ(message_status(201), 430);
  EXPECT_EQ(message_status(202), 480);
  ASSERT_TRUE(events.wait([&] { return !events.pings.empty(); }, 30s));
  const ping_result ping = events.read([&] { return events.pings.front(); });
  EXPECT_EQ(ping.key, contact);
  EXPECT_EQ(ping.transaction_id, 9u);
  EXPECT_FALSE(ping.retried);
  EXPECT_EQ(ping.status, 430);
}

}  // namespace
