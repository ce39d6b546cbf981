// The loopback endpoint as a standard SIP client meets it: RFC 3261 registration with its
// expiry forms, compact and multi-valued headers, Route handling, key text in either case
// and the error answers for what is not supported; the SIP value helpers beneath.
#include "gateway/peer_rewrite.h"
#include "../communicator/log_capture.h"
#include "platform/deployment.h"
#include "router_fixture.h"
#include "sip/sip_values.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace {

using namespace fixture;
using libcommunicator::sip::packet;
namespace sip = libcommunicator::sip;

// Substring test used to check fragments of an answer without fixing its header order; an empty
// part always counts as contained, because find returns 0 for it.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Returns an upper-cased copy; the cast to unsigned char keeps std::toupper defined for bytes
// above 127. Digits pass through unchanged, so "ab12" becomes "AB12"; the tests use this to write
// hexadecimal key text in upper case.
std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// A REGISTER as baresip writes it: the address of record in To, a Contact user of its own
// and the expiry, when given, in `contact_params` or `expires_line`.
std::string client_register(const std::string& aor_user, const std::string& contact_params,
                            const std::string& expires_line = "", const std::string& port = "17200",
                            const std::string& call_id = "9063e23a") {
  return "REGISTER sip:127.0.0.1 SIP/2.0\r\n"
         "Via: SIP/2.0/UDP 127.0.0.1:" + port + ";branch=z9hG4bKfa63;rport\r\n"
         "Contact: <sip:" + aor_user + "-0x5619@127.0.0.1:" + port + ">" + contact_params + "\r\n"
         "Max-Forwards: 70\r\nRoute: <sip:127.0.0.1:7013;lr>\r\n"
         "To: <sip:" + aor_user + "@127.0.0.1>\r\nFrom: <sip:" + aor_user + "@127.0.0.1>;tag=019d\r\n"
         "Call-ID: " + call_id + "\r\nCSeq: 47907 REGISTER\r\nUser-Agent: baresip v1.0.0 (x86_64/linux)\r\n"
         "Allow: INVITE,ACK,BYE,CANCEL,OPTIONS,NOTIFY,SUBSCRIBE,INFO,MESSAGE,REFER\r\nSupported:\r\n" +
         expires_line + "Content-Length: 0\r\n\r\n";
}

class StandardClient : public ::testing::Test, protected router_fixture {
 protected:
  // Restores the default deployment after every test, so a test that turns
  // register_creates_identity off does not carry that setting into the next test.
  void TearDown() override { tsy::set_deployment(tsy::default_deployment()); }
  // Takes everything queued for the client and expects exactly one packet. On an empty queue it
  // returns an empty string, so the callers' prefix checks fail cleanly instead of reading past
  // the end.
  std::string only_answer() {
    auto out = take_sip();
    EXPECT_EQ(out.size(), 1u);
    return out.empty() ? std::string() : out.front();
  }
  // Records log output so a test can count how often a given line was written.
  log_capture log;
};

TEST_F(StandardClient, RegisterTakesTheNameFromTheAddressOfRecordAndTheExpiryInEachForm) {
  // One way of giving the expiry, with the fragment the 200 answer must contain and whether alice
  // ends up as the local user.
  struct form {
    const char* name;
    std::string params, expires_line;
    bool registers;
    std::string granted;  // in the answer
  };
  // A Contact expires=0 with "Expires: 120" still registers, because the header's 120 is what the
  // answer grants. With no expiry at all the answer names 3600. A Contact expires=0 on its own
  // still gets 200, but it leaves no local user and no tagged To.
  const form forms[] = {
      {"contact parameter", ";expires=60", "", true, "Contact: <sip:alice-0x5619@127.0.0.1:17200>;expires=60\r\n"},
      {"Expires header wins", ";expires=0", "Expires: 120\r\n", true, "Expires: 120\r\n"},
      {"registrar default", "", "", true, "Expires: 3600\r\n"},
      {"contact parameter 0", ";expires=0", "", false, "Contact: <sip:alice-0x5619@127.0.0.1:17200>;expires=0\r\n"},
  };
  for (const form& f : forms) {
    SCOPED_TRACE(f.name);
    // Clears the registered user before each form, so each row's outcome is seen on its own and
    // not left over from the previous row.
    router.subscriptions().local_user.clear();
    from_ua(client_register("alice", f.params, f.expires_line));
    const std::string answer = only_answer();
    // rfind with position 0 only matches at the start, so this checks that the answer begins with
    // the 200 status line.
    EXPECT_EQ(answer.rfind("SIP/2.0 200 OK\r\n", 0), 0u) << answer;
    EXPECT_TRUE(contains(answer, f.granted)) << answer;
    EXPECT_EQ(router.subscriptions().local_user, f.registers ? "alice" : "");
    EXPECT_EQ(contains(answer, "to: <sip:alice@127.0.0.1>;tag="), f.registers) << answer;
    // No identity may appear under the Contact user "alice-0x5619". The name must come from the
    // address of record in To.
    EXPECT_FALSE(identities.find_keys("alice-0x5619"));
  }
  // The default is named once only: the request's own Expires is not repeated.
  from_ua(client_register("alice", "", "Expires: 90\r\n"));
  // The request's "Expires: 90" must appear in the answer and the 3600 default must not, so the
  // granted expiry is stated only once.
  const std::string answer = only_answer();
  EXPECT_TRUE(contains(answer, "Expires: 90\r\n") && !contains(answer, "Expires: 3600")) << answer;
}

TEST_F(StandardClient, UnknownIdentityIsCreatedOnlyWhenTheDeploymentAllows) {
  auto d = tsy::default_deployment();
  // Confirms that the default allows creation before turning it off, so the 404 below comes from
  // the changed setting alone.
  EXPECT_TRUE(d.register_creates_identity);
  d.register_creates_identity = false;
  tsy::set_deployment(d);
  // "mallory" has no keys, so with creation off the REGISTER gets 404. No identity is made and no
  // local user is set.
  from_ua(client_register("mallory", ";expires=60"));
  EXPECT_EQ(only_answer().rfind("SIP/2.0 404 Not Found\r\n", 0), 0u);
  EXPECT_FALSE(identities.find_keys("mallory"));
  EXPECT_EQ(router.subscriptions().local_user, "");

  // An identity that already exists still registers while creation is off.
  identities.get_or_create_keys("alice");
  from_ua(client_register("alice", ";expires=60"));
  EXPECT_EQ(only_answer().rfind("SIP/2.0 200 OK\r\n", 0), 0u);
  EXPECT_EQ(router.subscriptions().local_user, "alice");
}

TEST_F(StandardClient, CompactAndMultiValuedHeadersRegister) {
  // Only compact names are used: v Via, f From, t To, i Call-ID, m Contact, l Content-Length. The
  // Contact holds two comma-separated values with different expiries. The registration must still
  // bind bob, and the answer writes the full header names in lower case.
  from_ua("REGISTER sip:127.0.0.1 SIP/2.0\r\nv: SIP/2.0/UDP 127.0.0.1:5062;branch=z9hG4bKc\r\n"
          "f: <sip:bob@127.0.0.1>;tag=3\r\nt: <sip:bob@127.0.0.1>\r\ni: compact-1\r\nCSeq: 1 REGISTER\r\n"
          "m: <sip:bob@127.0.0.1:5062>;expires=30, <sip:bob@192.0.2.9:5062>;expires=90\r\nl: 0\r\n\r\n");
  const std::string answer = only_answer();
  EXPECT_EQ(router.subscriptions().local_user, "bob");
  EXPECT_TRUE(contains(answer, "\r\nto: <sip:bob@127.0.0.1>;tag=")) << answer;
  EXPECT_TRUE(contains(answer, "\r\ncall-id: compact-1\r\n")) << answer;
  EXPECT_TRUE(contains(answer, "\r\ncontent-length: 0\r\n\r\n")) << answer;
}

TEST_F(StandardClient, UnsupportedRequestsGetTheirErrorAnswers) {
  // Registers alice first and discards the 200, so each only_answer below sees just the error
  // answer to its own request.
  from_ua(client_register("alice", ";expires=60"));
  take_sip();
  const std::string key = key_to_text(generate_key_pair().public_key);
  const std::string via = "Via: SIP/2.0/UDP 127.0.0.1:17200;branch=z9hG4bKx;rport\r\n";
  // Ends with "CSeq: 1 " so each request appends its own method name and the CSeq matches the
  // request line.
  const std::string parties = "From: <sip:alice@127.0.0.1>;tag=1\r\nTo: <sip:" + key + "@127.0.0.1>\r\n"
                              "Call-ID: e1\r\nCSeq: 1 ";
  // Builds a minimal SDP body with fixed session lines and exactly one media line.
  const auto sdp_with = [](const std::string& media) {
    return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n" + media + "\r\n";
  };
  // The Content-Length is computed from the body, so every INVITE body is framed exactly.
  const auto invite_with = [&](const std::string& body) {
    return "INVITE sip:" + key + "@127.0.0.1 SIP/2.0\r\n" + via + parties + "INVITE\r\n" +
           "Contact: <sip:alice-0x5619@127.0.0.1:17200>\r\nContent-Type: application/sdp\r\n" +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  struct error_case {
    const char* name;
    std::string request, status, header;
  };
  // The expected answers are these. 405 lists the allowed methods. 415 names text/plain as
  // acceptable. 420 echoes the unsupported extensions, from Require or Proxy-Require, in the order
  // written. 483 is sent when Max-Forwards is 0. 489 goes with Allow-Events: presence for any
  // event other than exactly "presence", including presence.winfo and a missing Event. 488 is for
  // SDP with no usable audio: video only, port 0, TCP, or unparseable. Audio with codecs 0 8 101
  // passes the media check and gets 404. OPTIONS gets 200.
  const error_case cases[] = {
      {"unknown method", "FROB sip:" + key + "@127.0.0.1 SIP/2.0\r\n" + via + parties + "FROB\r\n\r\n",
       "405 Method Not Allowed", "Allow: REGISTER, SUBSCRIBE, PUBLISH, MESSAGE"},
      {"message body type", "MESSAGE sip:" + key + "@127.0.0.1 SIP/2.0\r\n" + via + parties +
           "MESSAGE\r\nContent-Type: application/vnd.frob\r\nContent-Length: 2\r\n\r\nhi",
       "415 Unsupported Media Type", "Accept: text/plain"},
      {"required extension", "SUBSCRIBE sip:" + key + "@127.0.0.1 SIP/2.0\r\n" + via + parties +
           "SUBSCRIBE\r\nEvent: presence\r\nRequire: frob, 100rel\r\n\r\n",
       "420 Bad Extension", "Unsupported: frob, 100rel"},
      {"proxy extension", "MESSAGE sip:" + key + "@127.0.0.1 SIP/2.0\r\n" + via + parties +
           "MESSAGE\r\nProxy-Require: frob\r\nContent-Type: text/plain\r\n\r\nhi",
       "420 Bad Extension", "Unsupported: frob"},
      {"no hops left", "MESSAGE sip:" + key + "@127.0.0.1 SIP/2.0\r\n" + via + parties +
           "MESSAGE\r\nMax-Forwards: 0\r\nContent-Type: text/plain\r\n\r\nhi",
       "483 Too Many Hops", "Max-Forwards: 0"},
      {"event other than presence", "SUBSCRIBE sip:" + key + "@127.0.0.1 SIP/2.0\r\n" + via + parties +
           "SUBSCRIBE\r\nEvent: message-summary\r\nExpires: 600\r\n\r\n",
       "489 Bad Event", "Allow-Events: presence\r\n"},
      {"presence watcher info is another event", "SUBSCRIBE sip:" + key + "@127.0.0.1 SIP/2.0\r\n" + via + parties +
           "SUBSCRIBE\r\nEvent: presence.winfo\r\n\r\n",
       "489 Bad Event", "Allow-Events: presence\r\n"},
      {"no event at all", "SUBSCRIBE sip:" + key + "@127.0.0.1 SIP/2.0\r\n" + via + parties + "SUBSCRIBE\r\n\r\n",
       "489 Bad Event", "Allow-Events: presence\r\n"},
      {"video only", invite_with("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                                 "m=video 5000 RTP/AVP 96\r\n"),
       "488 Not Acceptable Here", "CSeq: 1 INVITE"},
      {"audio turned off", invite_with(sdp_with("m=audio 0 RTP/AVP 0")), "488 Not Acceptable Here", "CSeq: 1 INVITE"},
      {"audio over TCP", invite_with(sdp_with("m=audio 5000 TCP/RTP/AVP 0")), "488 Not Acceptable Here", "CSeq: 1 INVITE"},
      {"unparseable", invite_with("hello there\r\n"), "488 Not Acceptable Here", "CSeq: 1 INVITE"},
      {"audio we carry", invite_with(sdp_with("m=audio 5000 RTP/AVP 0 8 101")), "404 Not Found", "CSeq: 1 INVITE"},
      {"options of the communicator", "OPTIONS sip:127.0.0.1 SIP/2.0\r\n" + via +
           "From: <sip:alice@127.0.0.1>;tag=1\r\nTo: <sip:127.0.0.1>\r\nCall-ID: o1\r\nCSeq: 1 OPTIONS\r\n\r\n",
       "200 OK", "Allow-Events: presence"},
  };
  for (const error_case& c : cases) {
    SCOPED_TRACE(c.name);
    from_ua(c.request);
    const std::string answer = only_answer();
    EXPECT_EQ(answer.rfind("SIP/2.0 " + c.status + "\r\n", 0), 0u) << answer;
    EXPECT_TRUE(contains(answer, c.header)) << answer;
    // No case may be forwarded to a peer connection; every request is only answered.
    EXPECT_TRUE(connections.sent.empty());
  }
}

TEST_F(StandardClient, MessageToAnUpperCaseKeyReachesTheDeviceWithoutOurRoute) {
  // register_and_subscribe gives a subscribed contact's key. Setting device 7 gives that
  // subscription a device, so the MESSAGE can be sent on rather than answered.
  const public_key_t contact = register_and_subscribe();
  subscription* s = router.subscriptions().find_by_key(contact);
  s->devices[7].id = 7;
  const std::string key = key_to_text(contact);
  // The request URI and the compact To carry the key in upper case with no host. The Route starts
  // with our own entry, followed by one for another host.
  from_ua("MESSAGE sip:" + upper(key) + " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:17200;branch=z9hG4bKm;rport\r\n"
          "Route: <sip:127.0.0.1:7013;lr>, <sip:peer.example;lr>\r\nRecord-Route: <sip:127.0.0.1:7013;lr>\r\n"
          "Max-Forwards: 70\r\nt: <sip:" + upper(key) + ">\r\nFrom: <sip:alice@127.0.0.1>;tag=1\r\n"
          "Call-ID: up1\r\nCSeq: 2 MESSAGE\r\nSupported: replaces, norefersub\r\n"
          "Content-Type: text/plain;charset=utf-8\r\nContent-Length: 2\r\n\r\nhi");
  // Success means no SIP answer goes back to the client and exactly one packet goes out on a
  // connection.
  EXPECT_TRUE(take_sip().empty());
  ASSERT_EQ(connections.sent.size(), 1u);
  const std::string sent = connections.sent[0].text;
  packet p(sent, false);
  // In the forwarded copy, To holds the lower-case key text and only our own Route entry is gone.
  // Record-Route and Supported stay as written, and the From user is replaced by alice's public
  // key text.
  EXPECT_EQ(p.header("to"), "<sip:" + key + ">");
  EXPECT_EQ(p.header("route"), "<sip:peer.example;lr>");
  EXPECT_EQ(p.header("record-route"), "<sip:127.0.0.1:7013;lr>");
  EXPECT_EQ(p.header("supported"), "replaces, norefersub");
  EXPECT_EQ(extract_user(p.header("from")), key_to_text(identities.find_keys("alice")->public_key));
  EXPECT_EQ(p.body(), "hi");

  // A Route that names only us disappears; one that names another host stays whole.
  connections.sent.clear();
  from_ua("MESSAGE sip:" + key + "@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:17200;branch=z9hG4bKn\r\n"
          "Route: <sip:localhost;lr>\r\nTo: <sip:" + key + "@127.0.0.1>\r\nFrom: <sip:alice@127.0.0.1>;tag=1\r\n"
          "Call-ID: up2\r\nCSeq: 3 MESSAGE\r\nContent-Type: text/plain\r\n\r\nho");
  ASSERT_EQ(connections.sent.size(), 1u);
  // A Route naming localhost counts as naming us, so the header is removed entirely.
  EXPECT_FALSE(packet(connections.sent[0].text, false).has_header("route"));
}

TEST_F(StandardClient, SubscriptionRefreshInTheDialogKeepsTheContact) {
  const public_key_t contact = register_and_subscribe();
  // Gives the watched contact a device, which the open status in the NOTIFY below reflects.
  router.subscriptions().find_by_key(contact)->devices[7].id = 7;
  const std::string key = key_to_text(contact);
  // The refresh goes to the subscriber's own contact; To names the watched key.
  from_ua("SUBSCRIBE sip:alice-0x5619@127.0.0.1:17200 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bKr\r\n"
          "From: <sip:alice@127.0.0.1>;tag=77\r\nTo: <sip:" + key + "@127.0.0.1>;tag=1000\r\n"
          "Call-ID: sub-" + key.substr(0, 8) + "\r\nCSeq: 2 SUBSCRIBE\r\nEvent: presence\r\nExpires: 600\r\n\r\n");
  const auto out = take_sip();
  // The refresh gets a 200 and then a NOTIFY. There is still only one subscription afterwards, so
  // the refresh did not create a second one.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].rfind("SIP/2.0 200 OK\r\n", 0), 0u);
  EXPECT_TRUE(contains(out[1], "<impp:basic>open</impp:basic>")) << out[1];
  EXPECT_EQ(router.subscriptions().all().size(), 1u);
}

TEST_F(StandardClient, SubscriberWithAUserInItsContactGetsAStandardDialog) {
  from_ua(client_register("alice", ";expires=60"));
  take_sip();
  const public_key_t contact = generate_key_pair().public_key;
  const std::string key = key_to_text(contact);
  // Shared start of the first SUBSCRIBE without an Expires line; the following line appends
  // Expires, Supported and Content-Length.
  const std::string subscribe = "SUBSCRIBE sip:" + key + "@127.0.0.1 SIP/2.0\r\n"
                                "Via: SIP/2.0/UDP 127.0.0.1:17200;branch=z9hG4bKs;rport\r\n"
                                "Contact: <sip:alice-0x5619@127.0.0.1:17200>\r\nRoute: <sip:127.0.0.1:7013;lr>\r\n"
                                "To: <sip:" + key + "@127.0.0.1>\r\nFrom: <sip:alice@127.0.0.1>;tag=2a5e\r\n"
                                "Call-ID: 9e02\r\nCSeq: 39000 SUBSCRIBE\r\nEvent: presence\r\n";
  from_ua(subscribe + "Expires: 600\r\nSupported:\r\nContent-Length: 0\r\n\r\n");
  auto out = take_sip();
  ASSERT_EQ(out.size(), 2u);
  packet accepted(out[0], false), notify(out[1], false);
  // The SIP-ETag of the 200 is the tag that the NOTIFY's From and the later unsubscribe's To must
  // carry.
  const std::string tag = accepted.header("sip-etag");
  // The NOTIFY goes to the client's registered Contact; requests within the dialog come
  // back to us; the status is told with the namespace prefix and again in the default
  // namespace.
  EXPECT_EQ(out[1].rfind("NOTIFY sip:alice-0x5619@127.0.0.1:17200 SIP/2.0\r\n", 0), 0u) << out[1];
  EXPECT_EQ(notify.header("contact"), "<sip:" + key + "@127.0.0.1:7013>;methods=\"MESSAGE, SUBSCRIBE, NOTIFY\"");
  EXPECT_EQ(notify.header("from"), "<sip:" + key + "@127.0.0.1>;tag=" + tag);
  EXPECT_TRUE(contains(notify.body(), "<impp:presence xmlns:impp=\"urn:ietf:params:xml:ns:pidf\" "
                                      "xmlns=\"urn:ietf:params:xml:ns:pidf\" entity=\"sip:" + key + "@127.0.0.1\">"));
  // The contact has no device here, so the status is closed in both the prefixed and the
  // default-namespace form.
  EXPECT_TRUE(contains(notify.body(), "<impp:basic>closed</impp:basic>"));
  EXPECT_TRUE(contains(notify.body(), "<tuple id=\"tessary\"><status><basic>closed</basic></status></tuple>"));

  // The unsubscribe within the dialog keeps our tag and ends the subscription.
  from_ua("SUBSCRIBE sip:" + key + "@127.0.0.1:7013 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:17200;branch=z9hG4bKu\r\n"
          "Contact: <sip:alice-0x5619@127.0.0.1:17200>\r\nTo: <sip:" + key + "@127.0.0.1>;tag=" + tag + "\r\n"
          "From: <sip:alice@127.0.0.1>;tag=2a5e\r\nCall-ID: 9e02\r\nCSeq: 39001 SUBSCRIBE\r\nEvent: presence\r\n"
          "Expires: 0\r\n\r\n");
  out = take_sip();
  ASSERT_EQ(out.size(), 2u);
  // The answer to the unsubscribe repeats our tag in To, and the NOTIFY that follows reports the
  // subscription as terminated.
  EXPECT_TRUE(contains(out[0], "\r\nto: <sip:" + key + "@127.0.0.1>;tag=" + tag + "\r\n")) << out[0];
  EXPECT_EQ(packet(out[1], false).header("subscription-state"), "terminated;reason=timeout");

  // Our own user agent's subscription (a Contact without a user) keeps its documents.
  from_ua(subscribe_request(key, "alice", "500"));
  out = take_sip();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(contains(out[1], "<impp:basic>closed</impp:basic>"));
  EXPECT_TRUE(contains(out[1], "\r\nContact: <sip:" + key + "@127.0.0.1>;methods="));
}

// A contact written in any form the README offers, in the SUBSCRIBE and in the
// MESSAGE: one subscription under the lower-case key text, messages reach the contact's
// device, and the contact's requests reach the client at its registered Contact URI.
TEST_F(StandardClient, EveryFormOfTheContactKeyFollowsAndMessages) {
  const public_key_t contact = generate_key_pair().public_key;
  const std::string key = key_to_text(contact);
  // Each form pairs a request URI with a To. The To is written bare, in angle brackets, or with a
  // display name, and the key and scheme are in either case.
  const struct {
    const char* name;
    std::string uri, to;
  } forms[] = {
      {"with host", "sip:" + key + "@127.0.0.1", "<sip:" + key + "@127.0.0.1>"},
      {"without host", "sip:" + key, "<sip:" + key + ">"},
      {"upper case with host", "sip:" + upper(key) + "@127.0.0.1", "<sip:" + upper(key) + "@127.0.0.1>"},
      {"upper case without host", "sip:" + upper(key), "sip:" + upper(key)},
      {"upper-case scheme", "SIP:" + key, "\"Bob\" <SIP:" + key + ">"},
  };
  from_ua(client_register("alice", ";expires=600"));
  take_sip();
  const std::string own = key_to_text(identities.find_keys("alice")->public_key);
  // Numbers the forms, so each round uses its own Call-IDs and branches.
  int n = 0;
  for (const auto& f : forms) {
    SCOPED_TRACE(f.name);
    const std::string call = std::to_string(++n);
    from_ua("SUBSCRIBE " + f.uri + " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:17200;branch=z9hG4bKs" + call +
            "\r\nContact: <sip:alice-0x5619@127.0.0.1:17200>\r\nTo: " + f.to +
            "\r\nFrom: <sip:alice@127.0.0.1>;tag=2a5e\r\nCall-ID: sub-" + call +
            "\r\nCSeq: 1 SUBSCRIBE\r\nEvent: presence\r\nExpires: 600\r\n\r\n");
    auto out = take_sip();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].rfind("SIP/2.0 200 OK\r\n", 0), 0u) << out[0];
    // Every form must land in the same single subscription, named by the lower-case key text and
    // holding the parsed key.
    ASSERT_EQ(router.subscriptions().size(), 1u);
    subscription& s = *router.subscriptions().all().front();
    EXPECT_EQ(s.contact_name, key);
    EXPECT_EQ(s.contact_key, contact);
    // Resets the devices each round, so exactly one device, 7, receives the message.
    s.devices.clear();
    s.devices[7].id = 7;

    // Empties the sent list, so the count below covers only this round's MESSAGE.
    connections.sent.clear();
    from_ua("MESSAGE " + f.uri + " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:17200;branch=z9hG4bKm" + call +
            "\r\nTo: " + f.to + "\r\nFrom: <sip:alice@127.0.0.1>;tag=1\r\nCall-ID: msg-" + call +
            "\r\nCSeq: 2 MESSAGE\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nhi");
    EXPECT_TRUE(take_sip().empty()) << "answered instead of sent";
    ASSERT_EQ(connections.sent.size(), 1u);
    // Whatever form the key was written in, the forwarded To user is the lower-case key text.
    EXPECT_EQ(extract_user(packet(connections.sent[0].text, false).header("to")), key);

    // The contact answers in the same form; the client gets it at its Contact URI.
    const std::string text = "MESSAGE sip:127.0.0.1:7013 SIP/2.0\r\nvia: SIP/2.0/UDP 127.0.0.1:5072;branch=z9hG4bKp" +
                             call + "\r\nto: " + replace_user(f.to, upper(own)) + "\r\nfrom: " +
                             replace_user(f.to, upper(key)) + ";tag=4\r\ncall-id: back-" + call +
                             "\r\ncseq: 1 MESSAGE\r\ncontent-type: text/plain\r\ncontent-length: 2\r\n\r\nho";
    // The reply enters as a packet from the contact's key, not from the client, so it must be
    // mapped back to the registered client.
    router.on_packet({}, text.data(), static_cast<int>(text.size()), 9, contact, {});
    out = take_sip();
    ASSERT_EQ(out.size(), 2u);  // the contact is open, then its message
    const packet delivered(out[1], false);
    EXPECT_EQ(delivered.method(), "message");
    // The message is delivered to the Contact URI that alice registered, not to the address it was
    // sent to.
    EXPECT_EQ(delivered.uri(), "sip:alice-0x5619@127.0.0.1:17200");
    EXPECT_EQ(delivered.body(), "ho");
  }
}

// A restarted client unsubscribes and deregisters, then registers with a new Call-ID and
// Contact and subscribes again while our entries are still being withdrawn: it is bound
// anew, its subscription stays, and messages flow both ways at its new address.
TEST_F(StandardClient, RestartedClientIsBoundAgainAndItsContactsMapAgain) {
  // Holds the done callbacks of presence puts, so each withdrawal stays pending until finish_puts
  // runs them.
  std::vector<DhtDoneCallback> puts;
  router.set_presence_put([&](const std::array<uint8_t, 32>&, const DhtSecretKey&, DhtPutCallback, DhtDoneCallback done,
                              int) { puts.push_back(std::move(done)); });
  // Moves the pending callbacks out before running them. Any put started by a callback lands in
  // the fresh vector, not the one being iterated.
  const auto finish_puts = [&] {
    auto running = std::move(puts);
    puts.clear();
    for (auto& done : running) done();
  };
  const public_key_t contact = generate_key_pair().public_key;
  const std::string key = key_to_text(contact);
  const auto client_at = [](const std::string& port) {
    return udp_endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(std::stoi(port)));
  };
  // Feeds raw bytes with an explicit source endpoint, so the router sees the restarted client
  // arriving from a new port.
  const auto send_from = [&](const std::string& port, const std::string& text) {
    router.incoming_sip_packet(reinterpret_cast<const uint8_t*>(text.data()), text.size(), client_at(port));
  };
  // The Call-ID doubles as From tag and branch, and the branch also ends in the expiry.
  // subscribe("17200", "sub-first", "0") thus has branch z9hG4bKsub-first0, which differs from the
  // first subscribe's branch.
  const auto subscribe = [&](const std::string& port, const std::string& call_id, const std::string& expires) {
    return "SUBSCRIBE sip:" + key + "@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + port +
           ";branch=z9hG4bK" + call_id + expires + "\r\nContact: <sip:alice-0x5619@127.0.0.1:" + port +
           ">\r\nTo: <sip:" + key + "@127.0.0.1>\r\nFrom: <sip:alice@127.0.0.1>;tag=" + call_id +
           "\r\nCall-ID: " + call_id + "\r\nCSeq: 1 SUBSCRIBE\r\nEvent: presence\r\nExpires: " + expires +
           "\r\n\r\n";
  };

  // The first run registers and subscribes, and its puts complete, so the client is bound at port
  // 17200.
  send_from("17200", client_register("alice", ";expires=600", "", "17200", "reg-first"));
  send_from("17200", subscribe("17200", "sub-first", "600"));
  finish_puts();
  router.subscriptions().find_by_key(contact)->devices[7].id = 7;
  EXPECT_EQ(router.registered_contact(), "sip:alice-0x5619@127.0.0.1:17200");

  // The client quits...
  send_from("17200", subscribe("17200", "sub-first", "0"));
  send_from("17200", client_register("alice", ";expires=0", "", "17200", "reg-first"));
  EXPECT_TRUE(router.registered_contact().empty());
  // ...and comes back on another port before the withdrawal is done.
  send_from("17210", client_register("alice", ";expires=600", "", "17210", "reg-second"));
  send_from("17210", subscribe("17210", "sub-second", "600"));
  // Completes the old withdrawal only after the second run has registered and subscribed; the new
  // binding and the one subscription must survive it.
  finish_puts();
  take_sip();
  EXPECT_EQ(router.registered_contact(), "sip:alice-0x5619@127.0.0.1:17210");
  ASSERT_EQ(router.subscriptions().size(), 1u);
  ASSERT_TRUE(router.subscriptions().find_by_key(contact));
  // The contact's key must never have been logged as an unknown user, red-highlighted line
  // included.
  EXPECT_EQ(log.count("   \33[41munknown user: " + key + "\33[0m"), 0);

  connections.sent.clear();
  send_from("17210", "MESSAGE sip:" + key + "@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:17210;branch=z9hG4bKm\r\n"
                     "To: <sip:" + key + "@127.0.0.1>\r\nFrom: <sip:alice@127.0.0.1>;tag=1\r\nCall-ID: m1\r\n"
                     "CSeq: 1 MESSAGE\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nhi");
  // A MESSAGE from the new port is forwarded to the contact, not answered with 404.
  EXPECT_TRUE(take_sip().empty()) << "answered 404 instead of sent";
  EXPECT_EQ(connections.sent.size(), 1u);

  const std::string own = key_to_text(identities.find_keys("alice")->public_key);
  const std::string text = "MESSAGE sip:" + own + "@127.0.0.1 SIP/2.0\r\nvia: SIP/2.0/UDP 127.0.0.1:5072;branch=z9hG4bKp\r\n"
                           "to: <sip:" + own + "@127.0.0.1>\r\nfrom: <sip:" + key + "@127.0.0.1>;tag=4\r\n"
                           "call-id: back\r\ncseq: 1 MESSAGE\r\ncontent-type: text/plain\r\n\r\nho";
  // The contact's reply must go to the new endpoint, port 17210, and to the newly registered
  // Contact URI.
  router.on_packet({}, text.data(), static_cast<int>(text.size()), 9, contact, {});
  ASSERT_FALSE(sip.sent.empty());
  EXPECT_EQ(sip.sent.back().to, client_at("17210"));
  EXPECT_EQ(packet(sip.sent.back().text, false).uri(), "sip:alice-0x5619@127.0.0.1:17210");
}

TEST(SipValues, CompactFormsAreFoundUnderTheirFullNames) {
  const std::string text = "MESSAGE sip:a SIP/2.0\r\nv: SIP/2.0/UDP h\r\nF: <sip:x@h>\r\ni: c1\r\nl: 2\r\n\r\nhi";
  packet p(text, false);
  // Lookup accepts the full name in any case, and the compact name too, so "v", "via", "From" and
  // "content-length" all find their headers.
  EXPECT_EQ(p.header("via"), "SIP/2.0/UDP h");
  EXPECT_EQ(p.header("From"), "<sip:x@h>");
  EXPECT_EQ(p.header("call-id"), "c1");
  EXPECT_EQ(p.header("content-length"), "2");
  EXPECT_EQ(p.header("v"), "SIP/2.0/UDP h");
  // Printed as written; a filter sees the full names.
  std::string from = "<sip:y@h>";
  char out[200];
  // The filter sees each header under its full lower-case name. It may replace the value through
  // the reference, and a false return drops the header. Here From is rewritten and Call-ID
  // removed, and the returned count is the number of bytes written.
  const size_t n = sip::print(p, out, sizeof out, [&](std::string_view name, std::string_view& value) {
    if (name == "from") value = from;
    return name != "call-id";
  });
  // Kept headers keep their compact names, with "F:" printed as "f:". The body follows the blank
  // line unchanged.
  EXPECT_EQ(std::string(out, n), "MESSAGE sip:a SIP/2.0\r\nv: SIP/2.0/UDP h\r\nf: <sip:y@h>\r\nl: 2\r\n\r\nhi");
}

TEST(SipValues, ValuesParametersAndHosts) {
  using list = std::vector<std::string_view>;
  // Commas inside angle brackets or quotes do not split values, and empty items and surrounding
  // spaces are dropped. A blank input gives no values at all.
  EXPECT_EQ(sip::split_values("<sip:a@h;x=1,2>;q=1, \"B, C\" <sip:b@h> ,,sip:c@h"),
            (list{"<sip:a@h;x=1,2>;q=1", "\"B, C\" <sip:b@h>", "sip:c@h"}));
  EXPECT_EQ(sip::split_values(" "), list{});
  EXPECT_EQ(sip::first_value("<sip:a@h>;expires=60, <sip:b@h>"), "<sip:a@h>;expires=60");
  // Only parameters after the closing bracket count, and names match in any case. A flag without a
  // value gives an empty string, a missing parameter gives no value, and a quoted value loses its
  // quotes.
  EXPECT_EQ(sip::header_param("<sip:a@h;expires=5>;Expires=60;lr", "expires"), "60");
  EXPECT_EQ(sip::header_param("<sip:a@h;expires=5>;lr", "lr"), "");
  EXPECT_FALSE(sip::header_param("<sip:a@h;expires=5>", "expires"));
  EXPECT_EQ(sip::header_param("sip:a@h;expires=\"7\"", "expires"), "7");
  // The host drops the port, the brackets of an IPv6 address and any user:password part.
  EXPECT_EQ(sip::uri_host("<sip:127.0.0.1:7013;lr>"), "127.0.0.1");
  EXPECT_EQ(sip::uri_host("\"X\" <sips:u@[::1]:5061>"), "::1");
  EXPECT_EQ(sip::uri_host("sip:u:pw@host.example;transport=udp"), "host.example");
}

// Every form in which a client or a peer may name a key.
TEST(KeyText, ContactKeyInEveryForm) {
  const public_key_t key = generate_key_pair().public_key;
  const std::string text = key_to_text(key);
  std::string mixed = text;
  // Upper-cases every second character, giving a key text in mixed case.
  for (size_t i = 0; i < mixed.size(); i += 2) mixed[i] = static_cast<char>(std::toupper(mixed[i]));
  const struct {
    const char* name;
    std::string written;
    bool is_key;
  } forms[] = {
      {"bare", text, true},
      {"bare upper case", upper(text), true},
      {"mixed case", mixed, true},
      {"sip URI", "sip:" + text, true},
      {"sip URI with host", "sip:" + text + "@127.0.0.1", true},
      {"upper-case scheme and key", "SIP:" + upper(text), true},
      {"name-addr with tag", "\"Bob\" <sip:" + mixed + "@127.0.0.1:7013;transport=udp>;tag=9", true},
      {"name-addr without scheme", "<" + upper(text) + "@127.0.0.1>", true},
      {"63 digits", "sip:" + text.substr(1), false},
      {"65 digits", "sip:" + text + "0", false},
      {"not hexadecimal", "sip:" + std::string(64, 'G'), false},
      {"a user name", "<sip:alice@127.0.0.1>", false},
  };
  // A key is recognised bare, in a URI or name-addr, and in any case. One digit too few or too
  // many, non-hexadecimal text or a user name is refused.
  for (const auto& f : forms) {
    const auto read = contact_key_of(f.written);
    EXPECT_EQ(read.has_value(), f.is_key) << f.name;
    // Every accepted form must read back to the same key, whose text is the lower-case original.
    if (read) EXPECT_EQ(key_to_text(*read), text) << f.name;
  }
}

}  // namespace
