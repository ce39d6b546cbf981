// The user agent (real pjsua) against a scripted communicator on a loopback socket: the
// requests it sends, header by header, how it reports the answers, its time-outs and ping
// retry, and how it answers what the communicator sends it.
#include "sip/sip_packet.h"
#include "ua_test_support.h"
#include "useragent/pjsip_client.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <memory>

namespace {

using namespace ua_test;
using boost::asio::ip::udp;
using libcommunicator::sip::packet;

// 64 'c' characters, used as the user part of the contact's URIs.
const std::string contact_key(64, 'c');

// The communicator's side of the loopback link, scripted.
class scripted_communicator {
 public:
  // Binding to loopback port 0 lets the system pick a free port; port() reports which one.
  scripted_communicator() : socket_(io_, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {}
  uint16_t port() const { return socket_.local_endpoint().port(); }

  // The next datagram whose first line starts with `start`; empty on timeout.
  std::string next(const std::string& start, std::chrono::milliseconds timeout = 15s) {
    // Waiting is done in 50 ms polls until the deadline, so receive_from never blocks past the
    // timeout.
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{socket_.native_handle(), POLLIN, 0};
      // poll returns 1 only when a datagram is ready; a timeout (0) or an error (-1) just goes
      // round again.
      if (::poll(&p, 1, 50) != 1) continue;
      char buffer[8000];
      udp::endpoint from;
      const size_t n = socket_.receive_from(boost::asio::buffer(buffer), from);
      std::string text(buffer, n);
      // A prefix test. Datagrams that do not match are thrown away, and an empty start accepts the
      // first datagram that arrives.
      if (text.rfind(start, 0) == 0) return text;
    }
    return {};
  }
  void send_to(uint16_t port, const std::string& text) {
    socket_.send_to(boost::asio::buffer(text), udp::endpoint(boost::asio::ip::address_v4::loopback(), port));
  }
  // An answer that carries the request's dialog headers and `extra` header lines.
  void answer(const std::string& request_text, uint16_t ua_port, int status, const std::string& extra = {}) {
    // The answer copies Via, From, To, Call-ID and CSeq from the request so the user agent can
    // match it to its transaction. Each line in `extra` must end in CRLF, because the
    // Content-Length line and the blank line follow it directly.
    packet request(request_text, true);
    std::string out = "SIP/2.0 " + std::to_string(status) + " Whatever\r\n";
    for (const char* name : {"Via", "From", "To", "Call-ID", "CSeq"})
      out += std::string(name) + ": " + request.header(name) + "\r\n";
    send_to(ua_port, out + extra + "Content-Length: 0\r\n\r\n");
  }

 private:
  boost::asio::io_context io_;
  udp::socket socket_;
};

// Every test starts with alice registered, and register_request holds the REGISTER that was
// answered with 200.
class UaDialect : public ::testing::Test {
 protected:
  void SetUp() override {
    // The null sound device keeps these tests off any audio hardware.
    use_null_sound();
    settings.own_port = free_udp_port();
    settings.communicator_port = communicator.port();
    settings.media_port = free_udp_port();
    settings.notifier = &events;
    settings.clock = &clock;
    thread = std::make_unique<tsycore::sip_thread>(settings);
    register_alice();
  }
  void TearDown() override { thread.reset(); }

  // Posts REGISTER with flag 1, captures the request, answers 200 and waits for the user agent to
  // report 200.
  void register_alice() {
    ASSERT_TRUE(thread->post(tsycore::WM_UA_REGISTER, command("", "alice", "", 1)));
    const std::string request = communicator.next("REGISTER");
    ASSERT_FALSE(request.empty());
    register_request = request;
    communicator.answer(request, settings.own_port, 200);
    ASSERT_TRUE(events.wait([&] { return !events.registers.empty(); }));
    ASSERT_EQ(events.registers.back(), 200);
  }

  // Port numbers as decimal text, for building the expected URIs.
  std::string own() const { return std::to_string(settings.own_port); }
  std::string comm() const { return std::to_string(settings.communicator_port); }

  scripted_communicator communicator;
  recorder events;
  test_clock clock;
  tsycore::ua_settings settings;
  std::unique_ptr<tsycore::sip_thread> thread;
  std::string register_request;
};

TEST_F(UaDialect, RegisterCarriesThePortsExpiresAndNoRportAndSignOutSendsExpiresZero) {
  packet r(register_request, true);
  EXPECT_EQ(r.uri(), "sip:127.0.0.1:" + comm());
  EXPECT_NE(r.header("From").find("<sip:alice@127.0.0.1:" + own() + ">;tag="), std::string::npos) << register_request;
  EXPECT_EQ(r.header("To"), "<sip:alice@127.0.0.1:" + comm() + ">");
  EXPECT_EQ(r.header("Contact"), "<sip:alice@127.0.0.1:" + own() + ">");
  EXPECT_EQ(r.header("CSeq"), "1 REGISTER");
  // Registration asks for 500 seconds; signing out below sends 0.
  EXPECT_EQ(r.header("Expires"), "500");
  EXPECT_NE(r.header("Allow").find("MESSAGE"), std::string::npos);
  const std::string via = r.header("Via");
  EXPECT_EQ(via.rfind("SIP/2.0/UDP 127.0.0.1:" + own() + ";", 0), 0u) << via;
  // Via names the user agent's own port and no rport, so answers go back to that port.
  EXPECT_EQ(via.find("rport"), std::string::npos) << via;
  EXPECT_TRUE(r.body().empty());

  // Opus, at its RTP clock of 48 kHz, is offered first where the calls negotiate their codecs.
  pj_thread_desc descriptor{};
  pj_thread_t* test_thread = nullptr;
  // pjlib requires a thread it did not create to register itself before that thread calls the
  // pjsua API.
  ASSERT_EQ(pj_thread_register("test", descriptor, &test_thread), PJ_SUCCESS);
  // count goes in as the array's capacity and comes back as the number of codecs filled in.
  pjsua_codec_info codecs[32];
  unsigned count = 32;
  ASSERT_EQ(pjsua_enum_codecs(codecs, &count), PJ_SUCCESS);
  ASSERT_GE(count, 2u);
  // Codecs are listed in priority order, so opus must be first and rank strictly above the second.
  EXPECT_EQ(std::string(codecs[0].codec_id.ptr, codecs[0].codec_id.slen), "opus/48000/1");
  EXPECT_GT(codecs[0].priority, codecs[1].priority);

  // A second REGISTER reuses the one instance.
  tsycore::CPJSipClient* first = tsycore::CPJSipClient::Instance();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->initialised());
  // Flag 0 means sign out: the same instance sends a REGISTER with Expires 0.
  ASSERT_TRUE(thread->post(tsycore::WM_UA_REGISTER, command("", "alice", "", 0)));
  const std::string sign_out = communicator.next("REGISTER");
  ASSERT_FALSE(sign_out.empty());
  EXPECT_EQ(packet(sign_out, true).header("Expires"), "0");
  EXPECT_EQ(tsycore::CPJSipClient::Instance(), first);
  // A failed sign-out is reported with its status as it is (403).
  communicator.answer(sign_out, settings.own_port, 403);
  EXPECT_TRUE(events.wait([&] { return events.registers.size() == 2; }));
  EXPECT_EQ(events.registers.back(), 403);
}

// The user name is copied into From without escaping, so a colon stays in the user part.
TEST_F(UaDialect, AUserNameWithAColonGoesIntoTheUrisUnchanged) {
  ASSERT_TRUE(thread->post(tsycore::WM_UA_SEND_MESSAGE, command(contact_key, "a:b", "x", 5, 1)));
  const std::string request = communicator.next("MESSAGE");
  ASSERT_FALSE(request.empty());
  EXPECT_NE(packet(request, true).header("From").find("<sip:a:b@127.0.0.1:" + own() + ">"), std::string::npos);
}

TEST_F(UaDialect, MessageHeadersFollowTheRelayFlagAndAnswersReportTheirStatus) {
  struct message_case {
    uint32_t id;
    uint32_t relay_allowed;
    int answer;
    int reported;
  };
  // Each case is id, relay flag, answer and reported status. A 200 is reported as 0 and any other
  // answer as its status; for example, {12, 1, 404, 404} sends with relay allowed and gets 404
  // back.
  const message_case cases[] = {{11, 0, 200, 0}, {12, 1, 404, 404}, {13, 0, 480, 480}, {14, 1, 200, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_TRUE(thread->post(tsycore::WM_UA_SEND_MESSAGE,
                             command(contact_key, "alice", "hello " + std::to_string(c.id), c.id, c.relay_allowed)));
    const std::string request = communicator.next("MESSAGE");
    ASSERT_FALSE(request.empty());
    packet m(request, true);
    EXPECT_EQ(m.uri(), "sip:127.0.0.1:" + comm());
    EXPECT_NE(m.header("From").find("<sip:alice@127.0.0.1:" + own() + ">"), std::string::npos);
    EXPECT_EQ(m.header("To"), "<sip:" + contact_key + "@127.0.0.1:" + comm() + ">");
    EXPECT_EQ(m.header("CSeq"), "1 MESSAGE");
    // X-Relay appears, with the value "no", only when relay is not allowed.
    EXPECT_EQ(m.has_header("X-Relay"), c.relay_allowed == 0);
    if (c.relay_allowed == 0) {
      EXPECT_EQ(m.header("X-Relay"), "no");
    }
    EXPECT_EQ(m.header("messageid"), std::to_string(c.id));
    // The timestamp is the test clock's current value.
    EXPECT_EQ(m.header("messageTS"), std::to_string(clock.now.load()));
    EXPECT_EQ(m.header("Content-Type"), "text/plain");
    EXPECT_EQ(m.body(), "hello " + std::to_string(c.id));
    communicator.answer(request, settings.own_port, c.answer, "messageid: " + std::to_string(c.id) + "\r\n");
    // Cases run one at a time, so the last status must belong to this case's id.
    ASSERT_TRUE(events.wait([&] { return !events.statuses.empty() && events.statuses.back().first == c.id; }));
    EXPECT_EQ(events.statuses.back().second, c.reported);
  }
  EXPECT_EQ(tsycore::CPJSipClient::Instance()->pending_messages(), 0u);
}

// Moving the test clock ahead by 5 is enough to expire the unanswered message, which is then
// reported as 480.
TEST_F(UaDialect, UnansweredMessageTimesOutWith480AndALateOrUnknownAnswerIsIgnored) {
  ASSERT_TRUE(thread->post(tsycore::WM_UA_SEND_MESSAGE, command(contact_key, "alice", "anyone?", 21, 1)));
  const std::string request = communicator.next("MESSAGE");
  ASSERT_FALSE(request.empty());
  // Two messages with the same id: the second replaces the first's record.
  ASSERT_TRUE(thread->post(tsycore::WM_UA_SEND_MESSAGE, command(contact_key, "alice", "again", 21, 1)));
  ASSERT_FALSE(communicator.next("MESSAGE").empty());
  clock.now += 5;
  ASSERT_TRUE(events.wait([&] { return !events.statuses.empty(); }, 5s));
  EXPECT_EQ(events.read([&] { return events.statuses; }), (std::vector<std::pair<uint32_t, int>>{{21, 480}}));

  // None of these three answers adds a status: one names id 21 after it expired, one names 999,
  // and one carries no messageid at all.
  communicator.answer(request, settings.own_port, 200, "messageid: 21\r\n");
  communicator.answer(request, settings.own_port, 200, "messageid: 999\r\n");
  communicator.answer(request, settings.own_port, 200);
  // An OPTIONS answer afterwards shows the three answers were processed before it.
  ASSERT_TRUE(thread->post(tsycore::WM_UA_PING, command(contact_key, "alice", "", 1)));
  const std::string ping = communicator.next("OPTIONS");
  // The ping's own answer arrives after the three above, so its result shows they have been
  // handled.
  communicator.answer(ping, settings.own_port, 200);
  ASSERT_TRUE(events.wait([&] { return !events.pings.empty(); }));
  EXPECT_EQ(events.read([&] { return events.statuses.size(); }), 1u);
}

TEST_F(UaDialect, PingIsRetriedWithoutXRelayAndReportsWhichAttemptWasAnswered) {
  struct ping_case {
    uint32_t transaction;
    bool answer_first;
    bool answer_retry;
    int status;
    bool retried;
  };
  // In case 31 the first attempt is answered (0, not retried). In 32 only the retry is answered
  // (0, retried). In 33 neither is answered (480, retried).
  const ping_case cases[] = {{31, true, false, 0, false}, {32, false, true, 0, true}, {33, false, false, 480, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.transaction);
    const size_t before = events.read([&] { return events.pings.size(); });
    ASSERT_TRUE(thread->post(tsycore::WM_UA_PING, command(contact_key, "alice", "", c.transaction)));
    const std::string first = communicator.next("OPTIONS");
    ASSERT_FALSE(first.empty());
    packet f(first, true);
    EXPECT_EQ(f.uri(), "sip:127.0.0.1:" + comm());
    EXPECT_EQ(f.header("To"), "<sip:" + contact_key + "@127.0.0.1:" + comm() + ">");
    EXPECT_EQ(f.header("X-Relay"), "no");
    if (c.answer_first) {
      communicator.answer(first, settings.own_port, 200);
    } else {
      // Moving the clock ahead expires the first attempt, and a retry without X-Relay follows.
      clock.now += 5;
      const std::string retry = communicator.next("OPTIONS");
      ASSERT_FALSE(retry.empty());
      EXPECT_FALSE(packet(retry, true).has_header("X-Relay"));
      if (c.answer_retry) {
        communicator.answer(retry, settings.own_port, 200);
      } else {
        // A second advance expires the retry as well, which ends in 480.
        clock.now += 5;
      }
    }
    ASSERT_TRUE(events.wait([&] { return events.pings.size() > before; }));
    const ping_result r = events.read([&] { return events.pings.back(); });
    EXPECT_EQ(r.key, contact_key);
    EXPECT_EQ(r.source, "alice");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.transaction_id, c.transaction);
    EXPECT_EQ(r.retried, c.retried);
  }
  // Answered and expired pings both leave nothing pending.
  EXPECT_EQ(tsycore::CPJSipClient::Instance()->pending_pings(), 0u);
}

TEST_F(UaDialect, SubscribeAddressesTheContactWithoutPortAndReportsTheAnswer) {
  ASSERT_TRUE(thread->post(tsycore::WM_UA_SUBSCRIBE, command(contact_key, "alice", "", 1)));
  const std::string request = communicator.next("SUBSCRIBE");
  ASSERT_FALSE(request.empty());
  packet s(request, true);
  // The request URI carries the communicator's port, but To names the contact with no port and
  // Contact has no user.
  EXPECT_EQ(s.uri(), "sip:" + contact_key + "@127.0.0.1:" + comm());
  EXPECT_NE(s.header("From").find("<sip:alice@127.0.0.1:" + own() + ">"), std::string::npos);
  EXPECT_EQ(s.header("To"), "<sip:" + contact_key + "@127.0.0.1>");
  EXPECT_EQ(s.header("Contact"), "<sip:127.0.0.1:" + own() + ">");
  EXPECT_EQ(s.header("Expires"), "500");
  EXPECT_EQ(s.header("Event"), "presence");
  EXPECT_EQ(s.header("Via").rfind("SIP/2.0/UDP 127.0.0.1:" + own() + ";", 0), 0u);
  communicator.answer(request, settings.own_port, 404);
  ASSERT_TRUE(events.wait([&] { return !events.subscribes.empty(); }));
  // A failed subscription is reported with the contact's key and the status.
  EXPECT_EQ(events.read([&] { return events.subscribes.back(); }), std::make_pair(contact_key, 404));

  // Flag 0 unsubscribes, which is sent as Expires 0.
  ASSERT_TRUE(thread->post(tsycore::WM_UA_SUBSCRIBE, command(contact_key, "alice", "", 0)));
  const std::string unsubscribe = communicator.next("SUBSCRIBE");
  EXPECT_EQ(packet(unsubscribe, true).header("Expires"), "0");
}

// Both carry the sender's port in Via: the answers go there.
std::string notify(uint16_t ua_port, uint16_t via_port, const std::string& content_type, const std::string& body) {
  // Content-Length is computed from body.size(), so the body is read exactly. The Via port says
  // where the 200 is sent.
  return "NOTIFY sip:alice@127.0.0.1:" + std::to_string(ua_port) +
         " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(via_port) + ";branch=z9hG4bKnoforwardn1\r\nFrom: <sip:" + contact_key +
         "@127.0.0.1>;tag=7\r\nTo: <sip:alice@127.0.0.1>\r\nCall-ID: sub1\r\nCSeq: 2 NOTIFY\r\n"
         "Event: presence\r\nMax-Forwards: 10\r\nContent-Type: " + content_type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string incoming_message(uint16_t ua_port, uint16_t via_port, const std::string& extra, const std::string& body) {
  // Header names are lower case and From has no tag. content-type is added only for a non-empty
  // body, and `extra` lines go before it.
  return "MESSAGE sip:alice@127.0.0.1:" + std::to_string(ua_port) +
         " SIP/2.0\r\nvia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(via_port) + ";branch=z9hG4bKm7\r\nfrom: <sip:" + contact_key +
         ">\r\nto: <sip:alice@127.0.0.1>\r\ncall-id: in1\r\ncseq: 3 MESSAGE\r\nmax-forwards: 10\r\n" + extra +
         (body.empty() ? std::string() : "content-type: text/plain\r\n") +
         "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_F(UaDialect, IncomingNotifyMessageAndOptionsAreAnsweredAndReported) {
  // A PIDF document whose single tuple is basic "open" for the contact.
  const std::string document =
      "<impp:presence xmlns:impp=\"urn:ietf:params:xml:ns:pidf\" entity=\"sip:" + contact_key +
      "@127.0.0.1\"><impp:tuple id=\"t\"><impp:status><impp:basic>open</impp:basic></impp:status>"
      "<impp:contact priority=\"1.0\">sip:" + contact_key + "@127.0.0.1</impp:contact></impp:tuple></impp:presence>";
  communicator.send_to(settings.own_port, notify(settings.own_port, communicator.port(), "application/pidf+xml", document));
  EXPECT_FALSE(communicator.next("SIP/2.0 200").empty());
  ASSERT_TRUE(events.wait([&] { return !events.presence.empty(); }));
  EXPECT_EQ(events.read([&] { return events.presence.back(); }),
            (std::vector<tsycore::presence_entry>{{contact_key, "open"}}));

  // The xpidf+xml NOTIFY still gets a 200.
  communicator.send_to(settings.own_port, notify(settings.own_port, communicator.port(), "application/xpidf+xml", document));
  EXPECT_FALSE(communicator.next("SIP/2.0 200").empty());

  communicator.send_to(settings.own_port, incoming_message(settings.own_port, communicator.port(), "messageid: 77\r\nmessageTS: 1234\r\n", "hi alice"));
  const std::string answer = communicator.next("SIP/2.0 200");
  ASSERT_FALSE(answer.empty());
  EXPECT_EQ(packet(answer, true).header("messageid"), "77");
  // With no messageid header and an empty body, the answer carries messageid 0, and the report has
  // id 0 and time stamp 0.
  communicator.send_to(settings.own_port, incoming_message(settings.own_port, communicator.port(), "", ""));
  const std::string answer0 = communicator.next("SIP/2.0 200");
  ASSERT_FALSE(answer0.empty());
  EXPECT_EQ(packet(answer0, true).header("messageid"), "0");
  ASSERT_TRUE(events.wait([&] { return events.messages.size() == 2; }));
  const auto messages = events.read([&] { return events.messages; });
  EXPECT_EQ(messages[0].text, "hi alice");
  EXPECT_EQ(messages[0].to, "alice");
  EXPECT_EQ(messages[0].from, contact_key);  // the host, as the From URI has no user
  EXPECT_EQ(messages[0].time_stamp, 1234u);
  EXPECT_EQ(messages[0].id, 77u);
  EXPECT_EQ(messages[1].text, "");
  EXPECT_EQ(messages[1].id, 0u);
  EXPECT_EQ(messages[1].time_stamp, 0u);

  // Swaps the method in the request line (the first 7 characters) and in CSeq ("3 MESSAGE", 9
  // characters) to make an OPTIONS request.
  std::string options = incoming_message(settings.own_port, communicator.port(), "", "");
  options.replace(0, 7, "OPTIONS");
  options.replace(options.find("3 MESSAGE"), 9, "3 OPTIONS");
  communicator.send_to(settings.own_port, options);
  EXPECT_FALSE(communicator.next("SIP/2.0 200").empty());
  // Only the pidf+xml NOTIFY produced presence.
  EXPECT_EQ(events.read([&] { return events.presence.size(); }), 1u);
}

TEST_F(UaDialect, RequestsAndAnswersFromAnyoneButTheCommunicatorAreDropped) {
  // A second socket on a different port plays the stranger.
  scripted_communicator stranger;
  stranger.send_to(settings.own_port, incoming_message(settings.own_port, stranger.port(), "messageid: 5\r\n", "forged"));
  // The stranger's request gets no answer within a second and produces no message report.
  EXPECT_TRUE(stranger.next("SIP/2.0", 1s).empty());

  ASSERT_TRUE(thread->post(tsycore::WM_UA_SEND_MESSAGE, command(contact_key, "alice", "x", 41, 1)));
  const std::string request = communicator.next("MESSAGE");
  // The stranger's forged 200 is dropped, so the later 404 from the communicator is the only
  // status reported.
  stranger.answer(request, settings.own_port, 200, "messageid: 41\r\n");
  // The genuine answer afterwards is the one reported.
  communicator.answer(request, settings.own_port, 404, "messageid: 41\r\n");
  ASSERT_TRUE(events.wait([&] { return !events.statuses.empty(); }));
  EXPECT_EQ(events.read([&] { return events.statuses; }), (std::vector<std::pair<uint32_t, int>>{{41, 404}}));
  EXPECT_TRUE(events.read([&] { return events.messages.empty(); }));
}

// No clock is set here: the test only checks that commands come before registration and that the
// instance's life follows the thread.
TEST(UaSipThread, CommandsBeforeTheFirstRegisterAreDroppedAndRegisterCreatesTheUserAgent) {
  use_null_sound();
  scripted_communicator communicator;
  recorder events;
  tsycore::ua_settings settings;
  settings.own_port = free_udp_port();
  settings.communicator_port = communicator.port();
  settings.notifier = &events;
  {
    tsycore::sip_thread thread(settings);
    ASSERT_TRUE(thread.post(tsycore::WM_UA_SEND_MESSAGE, command(contact_key, "alice", "early", 1, 1)));
    ASSERT_TRUE(thread.post(tsycore::WM_UA_PING, command(contact_key, "alice", "", 2)));
    // A value command without a user agent is dropped in the same way as the two before it.
    ASSERT_TRUE(thread.post_value(tsycore::WM_UA_MUTE_INPUT, 1));
    ASSERT_TRUE(thread.post(tsycore::WM_UA_REGISTER, command("", "alice", "", 1)));
    // The first request on the wire is the REGISTER: the earlier commands found no user agent.
    const std::string first = communicator.next("");
    EXPECT_EQ(first.rfind("REGISTER ", 0), 0u) << first;
    EXPECT_NE(tsycore::CPJSipClient::Instance(), nullptr);
    // Commands still queued when the thread quits are freed, not handled.
  }
  // When the thread ends, the client instance is gone again.
  EXPECT_EQ(tsycore::CPJSipClient::Instance(), nullptr);
  // Posting to a thread that has ended fails; the caller keeps its record.
  EXPECT_FALSE(tsycore::post_ua_command(0, tsycore::WM_UA_PING, command(contact_key, "alice")));
}

}  // namespace
