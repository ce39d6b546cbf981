// The SIP engine on a fake clock: exact texts of the answers and NOTIFY/MESSAGE
// templates, the endpoint's edge cases, peer routing decisions and the retransmission
// schedule of ONLINE/OFFLINE notifications.
#include "gateway/peer_rewrite.h"
#include "gateway/text_printf.h"
#include "../communicator/log_capture.h"
#include "router_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace fixture;
using libcommunicator::sip::packet;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Expected texts show build_response copies the request headers and empties the body, writes To
// and Content-Length in lower case, and adds a To tag and a Sip-etag line only for a non-zero tag.
// A non-zero device id, as 0xab12, replaces X-Device-Id with its hex under a lower-case name; a
// zero id leaves the header as it was.
TEST(BuildResponse, FollowsTheTemplate) {
  const std::string request =
      "MESSAGE sip:x SIP/2.0\r\nVia: a\r\nTo: <sip:bob@h>\r\nContent-Length: 5\r\nX-Device-Id: 1\r\n\r\nhello";
  packet p(request, false);
  EXPECT_EQ(build_response(p, 200, "OK", 0, 0),
            "SIP/2.0 200 OK\r\nVia: a\r\nto: <sip:bob@h>\r\ncontent-length: 0\r\nX-Device-Id: 1\r\n\r\n");
  EXPECT_EQ(build_response(p, 200, "OK", 1234, 0xab12),
            "SIP/2.0 200 OK\r\nSip-etag: 1234\r\nVia: a\r\nto: <sip:bob@h>;tag=1234\r\ncontent-length: 0\r\n"
            "x-device-id: ab12\r\n\r\n");
  // Headers missing from the request, such as To and Content-Length, are not added.
  packet bare("OPTIONS sip:x SIP/2.0\r\nVia: a\r\n\r\n", false);
  EXPECT_EQ(build_response(bare, 480, "Temporarily Unavailable", 0, 0),
            "SIP/2.0 480 Temporarily Unavailable\r\nVia: a\r\n\r\n");
}

TEST(Rewrite, HelpersReplaceTheRightPart) {
  // The expected outputs show the user part ending at a ';' that comes before any '@', and
  // otherwise running up to the last '@': "a@b@c" becomes "KEY@c". Without an '@' it runs to the
  // '>'.
  struct { const char* in; const char* out; } users[] = {
      {"<sip:alice@127.0.0.1>;tag=1", "<sip:KEY@127.0.0.1>;tag=1"},
      {"sip:alice@host", "sip:KEY@host"},
      {"<sip:alice>", "<sip:KEY>"},
      {"<sip:alice;x=1@h>", "<sip:KEY;x=1@h>"},
      {"\"Al\" <sip:a@b@c>", "\"Al\" <sip:KEY@c>"},
      {"", ""},
  };
  for (const auto& c : users) EXPECT_EQ(replace_user(c.in, "KEY"), c.out) << c.in;
  EXPECT_EQ(replace_host_port("<sip:k@10.0.0.5:6000;ob>", 7013), "<sip:k@127.0.0.1:7013;ob>");
  EXPECT_EQ(replace_host_port("<sip:k>", 7013), "<sip:k>");
  EXPECT_EQ(replace_sent_by("SIP/2.0/UDP 10.1.1.1:5060;branch=z", 7013), "SIP/2.0/UDP 127.0.0.1:7013;branch=z");
  // Leading spaces before the protocol are kept, and a sent-by with no port gains one.
  EXPECT_EQ(replace_sent_by("  SIP/2.0/UDP h", 9), "  SIP/2.0/UDP 127.0.0.1:9");
}

TEST(Rewrite, LooksLikeSip) {
  // Per these cases, a response line needs more than "SIP/2.0 ", a request line counts only with
  // its CRLF, and a control byte or a fourth token on the first line disqualifies.
  struct { std::string data; bool sip; } cases[] = {
      {"SIP/2.0 200", true},       {"SIP/2.0 ", false},          {"MESSAGE sip:a SIP/2.0\r\n", true},
      {"MESSAGE sip:a SIP/2.0", false}, {"A B C D\n", false},   {std::string("A\x01 B C\n"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(looks_like_sip(c.data.data(), c.data.size()), c.sip) << c.data;
}

TEST(KeyText, ExtractUserAndDecode) {
  // The scheme matches in either case, and the user ends at '@', at ';' or at the end of the text.
  EXPECT_EQ(extract_user("\"A\" <SIP:alice@127.0.0.1;ob>"), "alice");
  EXPECT_EQ(extract_user("sip:bob;tag=1"), "bob");
  EXPECT_EQ(extract_user("<sip:carol"), "carol");
  const std::string key(64, 'a');
  EXPECT_TRUE(decode_key_text(key));
  EXPECT_FALSE(decode_key_text(key.substr(1)));
  EXPECT_EQ(decode_key_text(std::string(64, 'A')), decode_key_text(key));  // either case, one key
  EXPECT_FALSE(decode_key_text(std::string(63, 'a') + "g"));
  EXPECT_EQ(lenient_key_hex("abc"), "ab00");
}

// The device id is the first four bytes, big-endian, of SHA-256 over 52 bytes: the installation id
// cut or zero-padded to 20 bytes, then the 32-byte contact key.
TEST(KeyText, DeviceIdIsTheSha256PrefixOfInstallationAndContact) {
  public_key_t contact{};
  contact.fill(7);
  uint8_t input[52] = {};
  std::memcpy(input, "0123456789", 10);  // a short installation id is padded with zeros
  std::memcpy(input + 20, contact.data(), 32);
  uint8_t digest[32];
  crypto_hash_sha256(digest, input, sizeof input);
  EXPECT_EQ(device_id_for("0123456789", contact),
            uint32_t(digest[0]) << 24 | uint32_t(digest[1]) << 16 | uint32_t(digest[2]) << 8 | digest[3]);
  // Only the first 20 characters of the installation id count, so two ids that differ after them
  // give the same device id.
  EXPECT_EQ(device_id_for("0123456789abcdefghijXXX", contact), device_id_for("0123456789abcdefghijYY", contact));
}

class Endpoint : public ::testing::Test, protected router_fixture {
 protected:
  log_capture log;
};

TEST_F(Endpoint, RegisterAnswersWithTagAndDeregisterWithout) {
  from_ua(register_request("alice", "500"));
  auto out = take_sip();
  ASSERT_EQ(out.size(), 1u);
  // A lasting registration is answered with a Sip-etag line and a tagged To.
  EXPECT_EQ(out[0].rfind("SIP/2.0 200 OK\r\nSip-etag: ", 0), 0u) << out[0];
  EXPECT_TRUE(contains(out[0], "to: <sip:alice@127.0.0.1>;tag=")) << out[0];
  EXPECT_EQ(router.subscriptions().local_user, "alice");
  EXPECT_TRUE(identities.find_keys("alice"));

  from_ua(register_request("alice", "0"));
  out = take_sip();
  ASSERT_EQ(out.size(), 1u);
  // Expires 0 is answered with the request echoed and no tag, and local_user stays "alice".
  EXPECT_EQ(out[0],
            "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK1\r\nFrom: <sip:alice@127.0.0.1>;tag=1\r\n"
            "to: <sip:alice@127.0.0.1>\r\nCall-ID: reg1\r\nCSeq: 1 REGISTER\r\nContact: <sip:alice@127.0.0.1:5060>\r\n"
            "Expires: 0\r\ncontent-length: 0\r\n\r\n");
  EXPECT_EQ(router.subscriptions().local_user, "alice");
}

TEST_F(Endpoint, SelfSubscriptionGetsOpenNotifyAndPublishReusesTheTag) {
  from_ua(register_request("alice", "500"));
  from_ua(subscribe_request("alice", "alice", "500"));
  auto out = take_sip();
  // Three datagrams: the REGISTER answer, the SUBSCRIBE answer and the first NOTIFY.
  ASSERT_EQ(out.size(), 3u);
  const int tag = router.own_presence().tag;
  EXPECT_EQ(out[1].rfind("SIP/2.0 200 OK\r\nSip-etag: " + std::to_string(tag) + "\r\n", 0), 0u) << out[1];
  // Ten seconds after a 500-second subscription, the NOTIFY reports expires=490.
  now += 10 * second;
  router.send_notify(router.own_presence(), "open");
  out = take_sip();
  ASSERT_EQ(out.size(), 1u);
  const std::string entity = "sip:alice@127.0.0.1";
  const std::string body =
      "<impp:presence xmlns:impp=\"urn:ietf:params:xml:ns:pidf\" entity=\"" + entity +
      "\"><impp:tuple id=\"Orvanta Communicator\"><impp:status><impp:basic>open</impp:basic></impp:status>"
      "<impp:contact priority=\"1.0\">" + entity + "</impp:contact></impp:tuple></impp:presence>";
  packet n(out[0], false);
  const std::string branch = n.header("via").substr(std::string("SIP/2.0/UDP 127.0.0.1:7013;branch=").size());
  // The branch is "noforward" plus six generated characters, 15 in all.
  EXPECT_EQ(branch.size(), 15u);
  EXPECT_EQ(branch.rfind("noforward", 0), 0u);
  EXPECT_EQ(out[0],
            "NOTIFY " + entity + " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:7013;branch=" + branch +
                "\r\nFrom: <sip:alice@127.0.0.1>;tag=" + std::to_string(tag) + "\r\nSip-etag: " + std::to_string(tag) +
                "\r\nContact: <sip:alice@127.0.0.1>;methods=\"MESSAGE, SUBSCRIBE, NOTIFY\"\r\nTo: <sip:alice@127.0.0.1>;tag=77"
                "\r\nUser-Agent: Orvanta Chat/0.1\r\nCall-ID:  sub-alice\r\nEvent: presence\r\n"
                "Subscription-State: active;expires=490\r\nMax-Forwards: 10\r\nCSeq: 2 NOTIFY\r\n"
                "Content-Type: application/pidf+xml\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);

  from_ua("PUBLISH sip:alice@127.0.0.1 SIP/2.0\r\nVia: v\r\nTo: <sip:alice@127.0.0.1>\r\nContent-Length: 0\r\n\r\n");
  out = take_sip();
  ASSERT_EQ(out.size(), 1u);  // connectivity unknown: no NOTIFY
  EXPECT_EQ(out[0], "SIP/2.0 200 OK\r\nSip-etag: " + std::to_string(tag) + "\r\nVia: v\r\nto: <sip:alice@127.0.0.1>;tag=" +
                        std::to_string(tag) + "\r\ncontent-length: 0\r\n\r\n");

  // Now 610 seconds after a 500-second subscription, the remaining time is 500 - 610 = -110, and
  // the CSeq moves on to 3.
  now += 600 * second;  // past the expiry: the number goes negative
  router.send_notify(router.own_presence(), "closed");
  EXPECT_TRUE(contains(take_sip()[0], "Subscription-State: active;expires=-110\r\nMax-Forwards: 10\r\nCSeq: 3 NOTIFY"));
}

TEST_F(Endpoint, SubscribeCases) {
  const std::string contact = key_to_text(generate_key_pair().public_key);
  struct step {
    const char* name;
    std::string request;
    std::vector<std::string> starts;  // expected datagrams, by their first bytes
  };
  // Each step lists its expected datagrams by their first bytes. Before registering nothing is
  // answered, a non-presence event gets 489 and an unknown From user gets 404. A 63-character
  // target is answered but its NOTIFY says closed.
  const std::vector<step> steps = {
      {"before registering", subscribe_request(contact, "alice", "500"), {}},
      {"register", register_request("alice", "500"), {"SIP/2.0 200 OK\r\nSip-etag:"}},
      {"no presence event", subscribe_request(contact, "alice", "500", "message-summary"), {"SIP/2.0 489 Bad Event"}},
      {"63 characters", subscribe_request(contact.substr(1), "alice", "500"), {"SIP/2.0 200 OK", "NOTIFY "}},
      {"unknown from user", subscribe_request(contact, "mallory", "500"), {"SIP/2.0 404 No such user"}},
      {"contact", subscribe_request(contact, "alice", "30"), {"SIP/2.0 200 OK", "NOTIFY "}},
  };
  for (const auto& s : steps) {
    from_ua(s.request);
    const auto out = take_sip();
    ASSERT_EQ(out.size(), s.starts.size()) << s.name;
    for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].rfind(s.starts[i], 0), 0u) << s.name << "\n" << out[i];
    if (std::string(s.name) == "63 characters") {
      EXPECT_TRUE(contains(out[1], "<impp:basic>closed</impp:basic>"));
    }
  }
  EXPECT_EQ(log.count("not registered!"), 1);
  EXPECT_EQ(log.count("don't know what to do with this subscription"), 1);
  // Of all the steps, only one subscription remains stored.
  EXPECT_EQ(router.subscriptions().size(), 1u);
  auto& s = *router.subscriptions().all().front();
  // The 30-second request was stored as 60 seconds from now.
  EXPECT_EQ(s.expiry, static_cast<int64_t>(now + 60 * second));
  EXPECT_EQ(s.device_id, device_id_for(identities.installation, s.contact_key));

  from_ua(subscribe_request(contact, "alice", ""));
  // Without an Expires header, the subscription lasts 300 seconds.
  EXPECT_EQ(s.expiry, static_cast<int64_t>(now + 300 * second));
}

TEST_F(Endpoint, UndeliverableRequestsAndIgnoredPackets) {
  from_ua(register_request("alice", "500"));
  take_sip();
  const std::string unknown = key_to_text(generate_key_pair().public_key);
  from_ua(message_request(unknown));
  auto out = take_sip();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].rfind("SIP/2.0 404 Not Found\r\n", 0), 0u);
  // A 404 carries no body; the message text is not echoed.
  EXPECT_TRUE(contains(out[0], "content-length: 0\r\n\r\n") && !contains(out[0], "hello"));

  // None of these five packets may produce an answer: an ACK for an unknown target, a response
  // whose branch starts with "noforward", bare line ends (logged as a keepalive), a first line
  // without three tokens, and a packet from a non-loopback source.
  from_ua("ACK sip:" + unknown + "@h SIP/2.0\r\nVia: v\r\nTo: <sip:" + unknown + "@h>\r\n\r\n");
  from_ua("SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 127.0.0.1:7013;branch=noforwardabcdef\r\nTo: x\r\n\r\n");
  from_ua("\r\n\r\n");
  from_ua("BAD\r\n");
  router.incoming_sip_packet(reinterpret_cast<const uint8_t*>("hello world"), 11,
                             udp_endpoint(boost::asio::ip::make_address("192.0.2.1"), 5060));
  EXPECT_TRUE(take_sip().empty());
  EXPECT_EQ(log.count("keepalive from UAC"), 1);
  EXPECT_EQ(log.count("incoming_sip_packet: unknown packet from: 127.0.0.1:5060 the first row of the packet does not have 3 tokens"), 1);
  EXPECT_EQ(log.count("packet originating from non-loopback on local socket: 192.0.2.1:5060"), 1);
}

TEST_F(Endpoint, OfflineContactGets480AndQueueDropsOldEntries) {
  const public_key_t contact = register_and_subscribe();
  const std::string text = key_to_text(contact);
  from_ua(message_request(text));
  auto out = take_sip();
  ASSERT_EQ(out.size(), 1u);
  // With no devices known for the contact, the message gets 480 and is queued.
  EXPECT_EQ(out[0].rfind("SIP/2.0 480 Temporarily Unavailable\r\n", 0), 0u);
  auto& s = *router.subscriptions().find_by_key(contact);
  EXPECT_EQ(s.undelivered.size(), 1u);
  // Five hours later, the first queued copy is past the four-hour age and is dropped, while the
  // new one is queued.
  now += 5 * 3600 * second;
  from_ua(message_request(text, "Purple/2.14"));
  out = take_sip();
  // With the User-Agent "Purple/2.14", the 480 is followed by a MESSAGE to alice, from the
  // contact, saying delivery failed.
  ASSERT_EQ(out.size(), 2u);  // the answer, then the failure as a message from the contact
  EXPECT_EQ(out[1].rfind("MESSAGE sip:alice@127.0.0.1 SIP/2.0\r\nto: <sip:alice@127.0.0.1>;tag=77\r\n", 0), 0u) << out[1];
  EXPECT_TRUE(contains(out[1], "from: <sip:" + text + ">\r\n"));
  EXPECT_TRUE(contains(out[1], "\r\n\r\n*FAILED TO DELIVER MESSAGE*"));
  EXPECT_EQ(s.undelivered.size(), 1u);  // the first one was older than 4 hours
}

TEST_F(Endpoint, ExpiredSubscriptionsArePurgedAndRefreshKeepsTheNotifyCount) {
  const public_key_t contact = register_and_subscribe("60");
  from_ua(subscribe_request("alice", "alice", "60"));
  auto& s = *router.subscriptions().find_by_key(contact);
  const int cseq = s.cseq;
  from_ua(subscribe_request(key_to_text(contact), "alice", "600"));  // refresh, same Call-ID
  // A refresh with the same Call-ID sends one more NOTIFY and continues its CSeq.
  EXPECT_EQ(s.cseq, cseq + 1);  // one more NOTIFY, counting on
  // After 120 seconds, the contact's subscription, refreshed to 600 seconds, survives, while
  // alice's own 60-second one has lapsed.
  now += 120 * second;
  router.purge_expired();
  EXPECT_EQ(router.subscriptions().size(), 1u);  // refreshed to 600 s
  EXPECT_FALSE(router.own_presence().active());  // 60 s have passed
  // At 720 seconds in total, the contact's 600-second subscription has also expired and is purged.
  now += 600 * second;
  router.purge_expired();
  EXPECT_EQ(router.subscriptions().size(), 0u);  // withdrawn; without presence records it leaves at once
  EXPECT_EQ(log.count("purged 1 subscriptions"), 1);
}

class Routing : public Endpoint {
 protected:
  void SetUp() override {
    contact = register_and_subscribe();
    s = router.subscriptions().find_by_key(contact);
    // Two devices of the contact, 0x11 and 0x22, reachable in slot 1 at ports 40017 and 40034.
    for (uint32_t id : {0x11u, 0x22u}) {
      s->devices[id].id = id;
      s->devices[id].endpoint.slots[1] = udp_endpoint(boost::asio::ip::make_address("127.0.0.1"), 40000 + id);
    }
  }
  public_key_t contact;
  subscription* s = nullptr;
};

TEST_F(Routing, MessageGoesToEveryDeviceRewritten) {
  from_ua(message_request(key_to_text(contact)));
  // Nothing goes back to the user agent yet; one rewritten copy goes to each device.
  EXPECT_TRUE(take_sip().empty());
  ASSERT_EQ(connections.sent.size(), 2u);
  packet p(connections.sent[0].text, false);
  const std::string own = key_to_text(identities.keys["alice"].public_key);
  EXPECT_EQ(p.header("from"), "<sip:" + own + "@127.0.0.1>;tag=5");
  EXPECT_EQ(p.header("contact"), "<sip:" + own + "@127.0.0.1:5060>");
  EXPECT_EQ(p.header("x-device-id"), strprintf("%x", s->device_id));
  EXPECT_EQ(p.body(), "hello");
  // The first device got connection id 1, the first id the recording table hands out.
  EXPECT_EQ(s->devices[0x11].connection_id, 1u);
  EXPECT_EQ(s->devices[0x22].last_request, static_cast<int64_t>(now));
}

TEST_F(Routing, StaleConnectionIsReplacedAndRefusedCopiesQueued) {
  from_ua(message_request(key_to_text(contact)));
  // Eleven seconds with neither an answer nor an ack make connection 1 look stale: it is closed,
  // and the send still returns 1 on a new connection.
  now += 11 * second;  // no answer for 11 s after the request, connected 11 s ago
  EXPECT_EQ(router.send_to_device(*s, s->devices[0x11], "x", 1, true, true), 1);
  EXPECT_EQ(connections.closed, std::vector<uint32_t>{1});
  EXPECT_EQ(log.count("disconnecting suspected stale connection: (00000001) [req: 11 s] [ack: -1 s]"), 1);
  connections.accept = false;
  // A refused send returns -1 and the copy joins the undelivered queue.
  EXPECT_EQ(router.send_to_device(*s, s->devices[0x22], "y", 1, true, true), -1);
  EXPECT_EQ(s->undelivered.back().datagram, "y");
}

TEST_F(Routing, EveryDeviceRefusingGives480AndQueuesEachCopy) {
  connections.accept = false;
  from_ua(message_request(key_to_text(contact)));
  const auto out = take_sip();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].rfind("SIP/2.0 480 Temporarily Unavailable\r\n", 0), 0u);
  // The answer echoes the request as it was forwarded, with our device id.
  EXPECT_TRUE(contains(out[0], strprintf("x-device-id: %x\r\n", s->device_id))) << out[0];
  // Each device's refused copy is queued: two in all.
  EXPECT_EQ(s->undelivered.size(), 2u);
}

TEST_F(Routing, RelayForbiddenRequestIsNotSentThroughTheRelayServer) {
  auto& d = s->devices[0x11];
  d.endpoint = {};
  d.endpoint.slots[3] = udp_endpoint(boost::asio::ip::make_address("127.0.0.1"), 3478);
  d.endpoint.token = "t";
  // With only slot 3 and a token set, and false passed where the other calls pass true, the send
  // returns -1 without reaching the connection table.
  EXPECT_EQ(router.send_to_device(*s, d, "x", 1, false, true), -1);
  EXPECT_TRUE(connections.sent.empty());
}

TEST_F(Routing, NotificationIsResentAt2_6_12AndDroppedAt20) {
  router.send_presence_notification(*s, s->devices[0x11], true);
  std::vector<int> sent_at = {0};
  // One simulated second per step for 25 seconds records when a resend happens.
  for (int t = 1; t <= 25; ++t) {
    now += second;
    const size_t before = connections.sent.size();
    router.resend_pending();
    if (connections.sent.size() > before) sent_at.push_back(t);
  }
  // Resends at 2, 6 and 12 seconds after the first send, then the entry is dropped by second 20.
  EXPECT_EQ(sent_at, (std::vector<int>{0, 2, 6, 12}));
  EXPECT_TRUE(router.subscriptions().pending.empty());
  packet p(connections.sent[0].text, false);
  // The notification uses the method "online", and its URI is the contact's key text.
  EXPECT_EQ(p.method(), "online");
  EXPECT_EQ(p.uri(), key_to_text(contact));
}

TEST_F(Routing, AnswerToANotificationEndsItsRetransmission) {
  router.send_presence_notification(*s, s->devices[0x11], false);
  const std::string sent = connections.sent.at(0).text;
  packet request(sent, false);
  // The peer's answer: To names the sender (the contact), From names us.
  const std::string answer = "SIP/2.0 200 OK\r\nto: " + key_to_text(contact) + "\r\nfrom: " +
                             key_to_text(identities.keys["alice"].public_key) + "\r\ncseq: " + request.header("cseq") +
                             "\r\ncall-id: " + request.header("call-id") + "\r\n\r\n";
  // The answer arrives on connection 5, signed by the contact's key, with no error.
  router.on_packet({}, answer.data(), static_cast<int>(answer.size()), 5, contact, {});
  EXPECT_TRUE(router.subscriptions().pending.empty());
  EXPECT_EQ(log.count("ACKed request: " + request.header("cseq")), 1);
  // Only the presence change reaches the user agent, not the answer.
  const auto out = take_sip();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].rfind("NOTIFY ", 0), 0u);
}

TEST_F(Routing, ForgedSenderIsDroppedAndOfflineNotificationClosesTheContact) {
  const std::string own = key_to_text(identities.keys["alice"].public_key);
  const auto offline = [&](const std::string& from) {
    return "OFFLINE " + own + " SIP/2.0\r\nto: <sip:" + own + "@h>\r\nfrom: " + from +
           "\r\ncseq: 3 OFFLINE\r\ncall-id: c\r\nx-device-id: 11\r\n\r\n";
  };
  const std::string forged = offline(key_to_text(generate_key_pair().public_key));
  // A From that does not match the signing key is dropped: both devices stay and an error is
  // logged.
  router.on_packet({}, forged.data(), static_cast<int>(forged.size()), 5, contact, {});
  EXPECT_EQ(s->devices.size(), 2u);
  EXPECT_EQ(log.lines().back().rfind("   ERROR: from-field mismatched signing source (", 0), 0u);

  s->devices.erase(0x22);
  const std::string real = offline(key_to_text(contact));
  router.on_packet({}, real.data(), static_cast<int>(real.size()), 5, contact, {});
  // A genuine OFFLINE from the contact's last device leaves no devices; the user agent gets a
  // closed NOTIFY and the peer a 200 carrying our device id.
  EXPECT_TRUE(s->devices.empty());
  const auto out = take_sip();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(contains(out[0], "<impp:basic>closed</impp:basic>"));
  ASSERT_EQ(connections.sent.size(), 1u);
  EXPECT_EQ(connections.sent[0].text.rfind("SIP/2.0 200 OK\r\n", 0), 0u);
  EXPECT_TRUE(contains(connections.sent[0].text, strprintf("x-device-id: %x\r\n", s->device_id)));
}

TEST_F(Routing, PeerOfferWithoutAudioWeCarryIsAnswered488) {
  const std::string own = key_to_text(identities.keys["alice"].public_key);
  const auto invite = [&](const std::string& media) {
    const std::string body = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n" + media + "\r\n";
    return "INVITE sip:" + own + "@127.0.0.1 SIP/2.0\r\nvia: SIP/2.0/UDP 127.0.0.1:5072;branch=z9hG4bKi\r\nto: <sip:" +
           own + "@127.0.0.1>\r\nfrom: <sip:" + key_to_text(contact) + "@127.0.0.1>;tag=4\r\ncall-id: c1\r\n" +
           "cseq: 1 INVITE\r\ncontent-type: application/sdp\r\ncontent-length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  };
  const std::string video = invite("m=video 5000 RTP/AVP 96");
  // An offer with only video is refused with 488 on connection 5, and nothing reaches the user
  // agent.
  router.on_packet({}, video.data(), static_cast<int>(video.size()), 5, contact, {});
  EXPECT_TRUE(take_sip().empty());
  ASSERT_EQ(connections.sent.size(), 1u);
  EXPECT_EQ(connections.sent[0].id, 5u);
  EXPECT_EQ(connections.sent[0].text.rfind("SIP/2.0 488 Not Acceptable Here\r\n", 0), 0u);

  const std::string audio = invite("m=audio 5000 RTP/AVP 0");
  // An audio offer is passed to the user agent as an INVITE, and nothing more is sent to the peer.
  router.on_packet({}, audio.data(), static_cast<int>(audio.size()), 5, contact, {});
  const auto out = take_sip();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back().rfind("INVITE ", 0), 0u);
  EXPECT_EQ(connections.sent.size(), 1u);
}

TEST_F(Routing, ConnectionErrorsUpdateTheDeviceAndAnswerWaitingMessages) {
  from_ua(message_request(key_to_text(contact)));
  auto& d = s->devices[0x11];
  const uint32_t id = d.connection_id;
  // Marks the forwarded message as still waiting on this connection, so the reset below must
  // answer it.
  connections.queued[id] = {connections.sent[0].text};
  take_sip();
  router.on_packet(make_error_code(transport_error::connection_reset), nullptr, 0,
                   id, contact, {});
  // A reset counts one reconnect, opens a new connection and answers the waiting message with 480.
  EXPECT_EQ(d.reconnect_count, 1);
  EXPECT_NE(d.connection_id, 0u);
  auto out = take_sip();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].rfind("SIP/2.0 480 Temporarily Unavailable\r\n", 0), 0u);

  router.on_packet(make_error_code(transport_error::connection_refused), nullptr, 0,
                   d.connection_id, contact, {});
  // A refused connection marks the device gone and clears its connection id.
  EXPECT_TRUE(d.gone);
  EXPECT_EQ(d.connection_id, 0u);
}

}  // namespace
