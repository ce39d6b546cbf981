// The voice tunnel against a recording connection table, a clock the test sets and real
// UDP sockets on loopback standing in for the user agent's RTP endpoint.
#include "transport/connection_manager.h"
#include "voice/rtp_tunnel_manager.h"
#include "voice/sdp_rewrite.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace libcommunicator {
namespace {

using boost::asio::ip::udp;
using namespace std::chrono_literals;

// name becomes the suffix of the generated test name.
struct sdp_case {
  const char* name;
  std::string body;
  std::string expected;
};

class SdpRewrite : public ::testing::TestWithParam<sdp_case> {};

// Every case is rewritten for tunnel port 5555. Across the cases, audio ports and c=/o= addresses
// change while video lines stay as they are, blank lines and runs of spaces collapse, and every
// output line ends in CRLF.
TEST_P(SdpRewrite, PointsAudioAtTheTunnel) { EXPECT_EQ(rewrite_sdp(GetParam().body, 5555), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Lines, SdpRewrite,
    ::testing::Values(
        sdp_case{"AudioPortReplacedProfileAndFormatsKept", "m=audio 4000 RTP/AVP 0 8\r\n",
                 "m=audio 5555 RTP/AVP 0 8\r\n"},
        sdp_case{"ConnectionAddressBecomesLoopback", "c=IN IP4 10.0.0.7", "c=IN IP4 127.0.0.1\r\n"},
        sdp_case{"OriginAddressBecomesLoopback", "o=- 3 4 IN IP4 192.168.1.9", "o=- 3 4 IN IP4 127.0.0.1\r\n"},
        sdp_case{"ShortLinesCopied", "o=- 3 4\r\nc=IN IP4\r\nm=audio", "o=- 3 4\r\nc=IN IP4\r\nm=audio\r\n"},
        sdp_case{"RunsOfSpacesAndLineEndsCollapse", "v=0\r\n\r\n\nm=audio   4000  RTP/AVP 96\n\na=rtpmap:96 opus/48000",
                 "v=0\r\nm=audio 5555 RTP/AVP 96\r\na=rtpmap:96 opus/48000\r\n"},
        sdp_case{"VideoLineUntouched", "m=video 4002 RTP/AVP 31", "m=video 4002 RTP/AVP 31\r\n"},
        // pjsua names its RTCP port and address; RTCP must not go past the tunnel.
        sdp_case{"RtcpPortAndAddressBecomeTheTunnels", "a=rtcp:4001 IN IP4 10.0.0.7\r\na=rtcp:4003\r\na=rtcp-mux\r\n",
                 "a=rtcp:5555 IN IP4 127.0.0.1\r\na=rtcp:5555\r\na=rtcp-mux\r\n"},
        // As pjsua answers: a client that reads SDP strictly (baresip) needs the last line
        // ended too.
        sdp_case{"EveryLineEndsWithCrLf",
                 "v=0\r\no=- 4006279588 4006279589 IN IP4 127.0.0.1\r\ns=pjmedia\r\nt=0 0\r\n"
                 "m=audio 4000 RTP/AVP 0 101\r\nc=IN IP4 127.0.0.1\r\na=rtpmap:0 PCMU/8000\r\na=fmtp:101 0-16",
                 "v=0\r\no=- 4006279588 4006279589 IN IP4 127.0.0.1\r\ns=pjmedia\r\nt=0 0\r\n"
                 "m=audio 5555 RTP/AVP 0 101\r\nc=IN IP4 127.0.0.1\r\na=rtpmap:0 PCMU/8000\r\na=fmtp:101 0-16\r\n"},
        sdp_case{"EmptyBody", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Only the first m=audio line is read, so 6000 is ignored. No port is returned when the value is
// not a number, is 0, is 70000 (beyond 16 bits), or is missing, or when the line is for video.
TEST(SdpAudioPort, ReadsTheFirstAudioLineOnly) {
  EXPECT_EQ(sdp_audio_port("v=0\r\nm=audio 4000 RTP/AVP 0\r\nm=audio 6000 RTP/AVP 0"), 4000);
  EXPECT_FALSE(sdp_audio_port("m=audio x RTP/AVP 0"));
  EXPECT_FALSE(sdp_audio_port("m=audio 0 RTP/AVP 0"));
  EXPECT_FALSE(sdp_audio_port("m=audio 70000 RTP/AVP 0"));
  EXPECT_FALSE(sdp_audio_port("m=video 4000 RTP/AVP 0"));
  EXPECT_FALSE(sdp_audio_port("m=audio"));
}

// A body counts as carrying audio only if it starts with v=, has an m=audio line with a non-zero
// port, and names one of the RTP-over-UDP profiles shown. TCP, a missing protocol, or any text
// before v= makes it false.
TEST(SdpCarriesAudio, OnlyAWellFormedBodyWithAudioOverUdp) {
  const std::string head = "v=0\r\no=- 1 2 IN IP4 10.0.0.7\r\ns=-\r\nc=IN IP4 10.0.0.7\r\nt=0 0\r\n";
  const struct {
    const char* name;
    std::string body;
    bool carried;
  } cases[] = {
      {"audio over RTP", head + "m=audio 4000 RTP/AVP 0 8\r\na=rtpmap:0 PCMU/8000\r\n", true},
      {"audio over SRTP with DTLS", head + "m=audio 4000 UDP/TLS/RTP/SAVPF 111", true},
      {"video before audio", head + "m=video 4002 RTP/AVP 31\r\nm=audio 4000 RTP/AVPF 96", true},
      {"video only", head + "m=video 4002 RTP/AVP 31", false},
      {"audio port 0", head + "m=audio 0 RTP/AVP 0", false},
      {"audio over TCP", head + "m=audio 4000 TCP/RTP/AVP 0", false},
      {"no protocol", head + "m=audio 4000", false},
      {"not SDP", "hello\r\nm=audio 4000 RTP/AVP 0", false},
      {"no version line first", "m=audio 4000 RTP/AVP 0\r\nv=0", false},
      {"empty", "", false},
  };
  // The case name is streamed in so that a failure says which case broke.
  for (const auto& c : cases) EXPECT_EQ(sdp_carries_audio(c.body), c.carried) << c.name;
}

// The connection table as the tunnel sees it: connects get ids from 100 up, sends and
// closes are recorded.
class recording_table : public connection_manager_interface {
 public:
  struct sent {
    uint32_t id;
    std::string data;
    public_key_t peer;
  };
  std::vector<sent> sends;
  std::vector<std::pair<chat_endpoint, public_key_t>> connects;
  std::vector<uint32_t> closes;
  public_key_t own{};

  const public_key_t& long_term_public_key() const override { return own; }
  // Every send succeeds and is kept, so tests can check both the payload and the connection id
  // used.
  bool send(uint32_t id, const char* bytes, int length, const public_key_t& peer) override {
    sends.push_back({id, std::string(bytes, static_cast<size_t>(length)), peer});
    return true;
  }
  // Ids are 100 plus the number of earlier connects: the first is 100, the second 101, the third
  // 102, which RefusedCall checks.
  uint32_t connect(const chat_endpoint& endpoint, const public_key_t& peer) override {
    connects.emplace_back(endpoint, peer);
    return 100 + static_cast<uint32_t>(connects.size()) - 1;
  }
  void close(uint32_t id) override { closes.push_back(id); }
  chat_endpoint endpoint_of(uint32_t) const override { return {}; }
  // Counts sends whose payload equals data exactly; this is how announcement repeats are counted.
  size_t count(const std::string& data) const {
    size_t n = 0;
    for (const auto& s : sends) n += s.data == data;
    return n;
  }
};

// Fills every byte with one value, which gives distinct peers such as 0xb0 for the called contact
// and 0xc0 for a stranger.
public_key_t key(uint8_t fill) {
  public_key_t k;
  k.fill(fill);
  return k;
}

// Text form of such a key, used where a SIP URI names the peer by its key.
std::string key_text(uint8_t fill) { return key_to_text(key(fill)); }

std::string sdp(uint16_t port) {
  return "v=0\r\no=- 1 2 IN IP4 10.0.0.7\r\ns=pjmedia\r\nc=IN IP4 10.0.0.7\r\nt=0 0\r\nm=audio " + std::to_string(port) +
         " RTP/AVP 96 0\r\na=rtpmap:96 opus/48000/2\r\n";
}

// The peer's key text goes in both the Request-URI and the To header. Content-Length is computed
// from the body so that the packet parses whole.
std::string invite(const std::string& call_id, const std::string& to_key, uint16_t rtp_port) {
  const std::string body = sdp(rtp_port);
  return "INVITE sip:" + to_key + "@127.0.0.1:7013 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK1\r\n" +
         "From: <sip:alice@127.0.0.1>;tag=1\r\nTo: <sip:" + to_key + "@127.0.0.1>\r\nCall-ID: " + call_id +
         "\r\nCSeq: 1 INVITE\r\nContent-Type: application/sdp\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// Only a non-zero rtp_port adds an SDP body and its Content-Type. The CSeq method tells the tunnel
// which request is being answered.
std::string response(const std::string& call_id, int status, const char* method, uint16_t rtp_port = 0) {
  const std::string body = rtp_port ? sdp(rtp_port) : "";
  return "SIP/2.0 " + std::to_string(status) + " Whatever\r\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK1\r\n" +
         "From: <sip:a@127.0.0.1>;tag=1\r\nTo: <sip:b@127.0.0.1>;tag=2\r\nCall-ID: " + call_id + "\r\nCSeq: 1 " +
         method + "\r\n" + (rtp_port ? "Content-Type: application/sdp\r\n" : "") +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// An in-dialog request with CSeq 2 and no body, used for BYE, CANCEL, ACK and MESSAGE.
std::string request(const std::string& method, const std::string& call_id) {
  return method + " sip:x@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK2\r\n" +
         "From: <sip:a@127.0.0.1>;tag=1\r\nTo: <sip:b@127.0.0.1>;tag=2\r\nCall-ID: " + call_id + "\r\nCSeq: 2 " +
         method + "\r\nContent-Length: 0\r\n\r\n";
}

class Tunnel : public ::testing::Test {
 protected:
  // The user_agent socket stands in for the user agent's RTP endpoint on loopback. The tunnel's
  // clock reads now, so only advance moves time.
  Tunnel() : user_agent(loop, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {
    tunnel = std::make_unique<rtp_tunnel_manager>(loop, table, [this] { return now; });
    // Non-blocking, so receive_from returns 0 with an error instead of waiting, which the polling
    // loop in RtpTravelsBothWays relies on.
    user_agent.non_blocking(true);
  }
  uint16_t ua_port() const { return user_agent.local_endpoint().port(); }
  // Converts milliseconds to ticks: 1 s adds 1000 × (ticks_per_second / 1000).
  void advance(std::chrono::milliseconds by) { now += static_cast<uint64_t>(by.count()) * (ticks_per_second / 1000); }
  // One tick per simulated second, so timeouts are observed at whole-second steps.
  void seconds_of_ticks(int seconds) {
    for (int i = 0; i < seconds; ++i) {
      advance(1s);
      tunnel->tick();
    }
  }
  rtp_tunnel_manager::verdict to_ua(const std::string& text, const public_key_t& peer, std::string& out) {
    sip::packet p(text, true);
    return tunnel->on_message_to_user_agent(p, peer, chat_endpoint{}, out);
  }
  void from_ua(const std::string& text) {
    sip::packet p(text, true);
    tunnel->on_message_from_user_agent(p);
  }
  void event(uint32_t id, const std::string& data, const public_key_t& peer) {
    tunnel->on_connection_event({}, data.data(), static_cast<int>(data.size()), id, peer, chat_endpoint{});
  }
  // Lets the loop deliver what arrived on the tunnel's socket.
  void run_loop() {
    loop.restart();
    loop.run_for(50ms);
  }
  // A called tunnel: bob's INVITE for `call` arrived and our user agent answered from ua_port().
  void called(const std::string& call) {
    std::string rewritten;
    ASSERT_EQ(to_ua(invite(call, "me", 4000), key(0xb0), rewritten), rtp_tunnel_manager::verdict::held);
    event(tunnel->connection_id(), "tunnel ok\n", key(0xb0));
    from_ua(response(call, 200, "INVITE", ua_port()));
  }

  boost::asio::io_context loop;
  recording_table table;
  // Time starts at 1000 seconds expressed in ticks.
  uint64_t now = 1'000 * ticks_per_second;
  std::unique_ptr<rtp_tunnel_manager> tunnel;
  udp::socket user_agent;
};

// The INVITE is held, a connection is opened to the caller's key (id 100), and "tunnel call-1" is
// sent over it. keep_connection(7) then tags the held INVITE, whose SDP now points at the tunnel
// port on loopback with a matching Content-Length. It can be taken only once.
TEST_F(Tunnel, CalledSideHoldsTheInviteWithRewrittenSdpAndAnnouncesTheCall) {
  std::string rewritten;
  EXPECT_EQ(to_ua(invite("call-1", "me", 4000), key(0xb0), rewritten), rtp_tunnel_manager::verdict::held);
  ASSERT_EQ(table.connects.size(), 1u);
  EXPECT_EQ(table.connects[0].second, key(0xb0));
  ASSERT_EQ(table.sends.size(), 1u);
  EXPECT_EQ(table.sends[0].data, "tunnel call-1\n");
  EXPECT_EQ(table.sends[0].id, 100u);
  tunnel->keep_connection(7);
  auto kept = tunnel->take_kept_invite();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->connection_id, 7u);
  const std::string port = std::to_string(tunnel->port());
  EXPECT_NE(kept->text.find("m=audio " + port + " RTP/AVP 96 0\r\n"), std::string::npos) << kept->text;
  EXPECT_NE(kept->text.find("c=IN IP4 127.0.0.1"), std::string::npos);
  sip::packet parsed(kept->text, true);
  EXPECT_EQ(parsed.header("content-length"), std::to_string(parsed.body_view().size()));
  EXPECT_FALSE(tunnel->take_kept_invite());
  EXPECT_EQ(tunnel->stats().attempts, 1u);
}

// A repeated INVITE for the held call is held again without a second connect. After it is taken,
// an SDP answer is only rewritten, and a message for another call is left unchanged.
TEST_F(Tunnel, RepeatedInviteWhileHeldIsHeldAndLaterSdpAnswersAreRewrittenOnly) {
  std::string rewritten;
  to_ua(invite("call-1", "me", 4000), key(0xb0), rewritten);
  EXPECT_EQ(to_ua(invite("call-1", "me", 4000), key(0xb0), rewritten), rtp_tunnel_manager::verdict::held);
  EXPECT_EQ(table.connects.size(), 1u);
  tunnel->take_kept_invite();
  EXPECT_EQ(to_ua(response("call-1", 200, "INVITE", 4000), key(0xb0), rewritten),
            rtp_tunnel_manager::verdict::rewritten);
  EXPECT_EQ(to_ua(request("MESSAGE", "other"), key(0xb0), rewritten), rtp_tunnel_manager::verdict::unchanged);
}

// The announcement goes out at once and again on each of the next five ticks, six in all. The
// sixth tick sends nothing more: it closes connection 100, clears the call and counts a failure.
TEST_F(Tunnel, SilentPeerGetsSixAnnouncementsOneSecondApartThenTheTunnelCloses) {
  std::string rewritten;
  to_ua(invite("call-1", "me", 4000), key(0xb0), rewritten);
  for (int second = 1; second <= 5; ++second) {
    advance(1s);
    tunnel->tick();
    EXPECT_EQ(table.count("tunnel call-1\n"), static_cast<size_t>(second + 1)) << "at " << second << " s";
  }
  advance(1s);
  tunnel->tick();
  EXPECT_EQ(table.count("tunnel call-1\n"), 6u);
  EXPECT_EQ(table.closes, std::vector<uint32_t>{100});
  EXPECT_EQ(tunnel->connection_id(), 0u);
  EXPECT_TRUE(tunnel->call_id().empty());
  EXPECT_EQ(tunnel->stats().failures, 1u);
}

// In the caller's role, the INVITE from our user agent names the peer. Announcements for another
// call, or from another key, are ignored. The right one is adopted and answered with "tunnel ok"
// on its own connection, and a later one on connection 8 replaces connection 7.
TEST_F(Tunnel, CallerAcceptsTheAnnouncementOnlyFromTheCallsPeerForTheCurrentCall) {
  from_ua(invite("call-9", key_text(0xb0), ua_port()));
  event(5, "tunnel other-call\n", key(0xb0));
  event(6, "tunnel call-9\n", key(0xc0));  // a contact who learned the Call-ID
  EXPECT_EQ(tunnel->connection_id(), 0u);
  EXPECT_TRUE(table.sends.empty());

  event(7, "tunnel call-9\n", key(0xb0));
  EXPECT_EQ(tunnel->connection_id(), 7u);
  EXPECT_TRUE(tunnel->acknowledged());
  ASSERT_EQ(table.sends.size(), 1u);
  EXPECT_EQ(table.sends[0].data, "tunnel ok\n");
  EXPECT_EQ(table.sends[0].id, 7u);

  event(8, "tunnel call-9\n", key(0xb0));
  EXPECT_EQ(tunnel->connection_id(), 8u);
}

// A datagram from the user agent's socket is sent to the call's peer; one from any other socket is
// dropped and counted as foreign. Data arriving from the peer reaches the user agent with the
// tunnel's port as its source.
TEST_F(Tunnel, RtpTravelsBothWaysAndOnlyTheUserAgentMayFeedTheTunnel) {
  from_ua(invite("call-9", key_text(0xb0), ua_port()));
  event(7, "tunnel call-9\n", key(0xb0));
  const udp::endpoint tunnel_end(boost::asio::ip::address_v4::loopback(), tunnel->port());

  user_agent.send_to(boost::asio::buffer(std::string("\x80rtp-out")), tunnel_end);
  udp::socket stranger(loop, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  stranger.send_to(boost::asio::buffer(std::string("\x80injected")), tunnel_end);
  run_loop();
  EXPECT_EQ(table.count("\x80rtp-out"), 1u);
  EXPECT_EQ(table.count("\x80injected"), 0u);
  EXPECT_EQ(tunnel->stats().foreign_datagrams, 1u);
  EXPECT_EQ(table.sends.back().peer, key(0xb0));

  event(7, "\x80rtp-in", key(0xb0));
  char buffer[100];
  udp::endpoint from;
  boost::system::error_code error;
  size_t n = 0;
  // Polls up to 50 times, 2 ms apart, since the socket is non-blocking.
  for (int i = 0; i < 50 && (n = user_agent.receive_from(boost::asio::buffer(buffer), from, 0, error)) == 0; ++i)
    std::this_thread::sleep_for(2ms);
  EXPECT_EQ(std::string(buffer, n), "\x80rtp-in");
  EXPECT_EQ(from.port(), tunnel->port());
}

// While only ringing, data from the peer is not forwarded to the user agent until "tunnel ok"
// acknowledges the tunnel.
TEST_F(Tunnel, CalledSideForwardsNothingBeforeTheAcknowledgement) {
  std::string rewritten;
  to_ua(invite("call-1", "me", 4000), key(0xb0), rewritten);
  from_ua(response("call-1", 180, "INVITE"));
  event(100, "\x80" "early", key(0xb0));
  EXPECT_EQ(tunnel->stats().to_user_agent, 0u);
  EXPECT_FALSE(tunnel->acknowledged());
  event(100, "tunnel ok\n", key(0xb0));
  EXPECT_TRUE(tunnel->acknowledged());
}

struct ending_case {
  const char* name;
  std::string message;
  bool closes;
};

class CallEnd : public Tunnel, public ::testing::WithParamInterface<ending_case> {};

// Each message is tried twice, once arriving from the peer and once from our user agent, with a
// fresh called() each round. Closes are counted as the difference from before. BYE, CANCEL, 486,
// 487 and 603 for the call close it; another call's messages and a 404 do not.
TEST_P(CallEnd, InEitherDirection) {
  for (bool from_peer : {true, false}) {
    called("call-1");
    const uint32_t closes = static_cast<uint32_t>(table.closes.size());
    std::string rewritten;
    if (from_peer) to_ua(GetParam().message, key(0xb0), rewritten);
    else from_ua(GetParam().message);
    EXPECT_EQ(table.closes.size() - closes, GetParam().closes ? 1u : 0u) << (from_peer ? "from the peer" : "from the UA");
    EXPECT_EQ(tunnel->call_id().empty(), GetParam().closes);
    if (!GetParam().closes) {
      // Leave the tunnel idle for the next round.
      from_ua(request("BYE", "call-1"));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Messages, CallEnd,
    ::testing::Values(ending_case{"ByeForTheCall", request("BYE", "call-1"), true},
                      ending_case{"CancelForTheCall", request("CANCEL", "call-1"), true},
                      ending_case{"Busy486", response("call-1", 486, "INVITE"), true},
                      ending_case{"Terminated487", response("call-1", 487, "INVITE"), true},
                      ending_case{"Declined603", response("call-1", 603, "INVITE"), true},
                      ending_case{"ByeForAnotherCall", request("BYE", "call-2"), false},
                      ending_case{"Busy486ForAnotherCall", response("call-2", 486, "INVITE"), false},
                      ending_case{"NotFound404ForTheCall", response("call-1", 404, "INVITE"), false}),
    [](const auto& info) { return std::string(info.param.name); });

// Trace: called at t=0, RTP at t=10 resets the silence, still open after 29 more ticks at t=39,
// closed on the 30th at t=40. That is 30 silent seconds, and call_seconds counts all 40 from the
// start.
TEST_F(Tunnel, AnsweredCallClosesAfterThirtySilentSecondsAndCountsItsTime) {
  called("call-1");
  advance(10s);
  event(100, "\x80rtp", key(0xb0));  // audio keeps the tunnel alive
  seconds_of_ticks(29);
  EXPECT_EQ(tunnel->call_id(), "call-1");
  seconds_of_ticks(1);
  EXPECT_TRUE(tunnel->call_id().empty());
  EXPECT_EQ(tunnel->stats().timeouts, 1u);
  EXPECT_EQ(tunnel->stats().call_seconds, 40u);
}

// While ringing, the tunnel outlives 45 seconds without traffic. Once answered with 200, 30 silent
// seconds close it: 29 ticks leave it open and the 30th closes it.
TEST_F(Tunnel, RingingCallKeepsItsTunnelUntilAnsweredLate) {
  std::string rewritten;
  to_ua(invite("call-1", "me", 4000), key(0xb0), rewritten);
  advance(500ms);
  event(100, "tunnel ok\n", key(0xb0));
  from_ua(response("call-1", 180, "INVITE"));
  seconds_of_ticks(45);
  EXPECT_EQ(tunnel->connection_id(), 100u);
  from_ua(response("call-1", 200, "INVITE", ua_port()));
  seconds_of_ticks(29);
  EXPECT_EQ(tunnel->connection_id(), 100u);
  seconds_of_ticks(1);
  EXPECT_EQ(tunnel->connection_id(), 0u);
}

// A ringing call turned down: every final answer ends the ringing, so the tunnel closes
// at once or after the idle limit, and the next call to the same contact gets a tunnel.
struct refusal_case {
  const char* name;
  int status;
  bool closes_at_once;
};

class RefusedCall : public Tunnel, public ::testing::WithParamInterface<refusal_case> {
 protected:
  // Ticks until the tunnel is gone; the seconds it took, or -1 after a minute.
  int seconds_until_closed() {
    for (int second = 0; second <= 60; ++second) {
      if (tunnel->call_id().empty() && tunnel->connection_id() == 0) return second;
      seconds_of_ticks(1);
    }
    return -1;
  }
};

// After ringing past the idle limit, 486, 487 and 603 close the tunnel at once, while 480, 404 and
// 500 leave it for another 30 seconds. A caller retrying right after a refusal still gets a new
// connect (id 102) and announcement for call-3, even if call-2's tunnel has not closed.
TEST_P(RefusedCall, CalledSideRefusesAndTheNextCallGetsItsTunnel) {
  const int status = GetParam().status;
  std::string rewritten;
  // Refused, then the idle limit: the tunnel goes.
  ASSERT_EQ(to_ua(invite("call-1", "me", 4000), key(0xb0), rewritten), rtp_tunnel_manager::verdict::held);
  event(100, "tunnel ok\n", key(0xb0));
  from_ua(response("call-1", 180, "INVITE"));
  seconds_of_ticks(40);  // rings past the idle limit
  EXPECT_EQ(tunnel->connection_id(), 100u);
  from_ua(response("call-1", status, "INVITE"));
  const int closed_after = seconds_until_closed();
  if (GetParam().closes_at_once)
    EXPECT_EQ(closed_after, 0);
  else
    EXPECT_EQ(closed_after, 30);

  // Refused, and the caller tries again at once: the second call has its own tunnel.
  ASSERT_EQ(to_ua(invite("call-2", "me", 4000), key(0xb0), rewritten), rtp_tunnel_manager::verdict::held);
  event(101, "tunnel ok\n", key(0xb0));
  from_ua(response("call-2", status, "INVITE"));
  EXPECT_EQ(to_ua(invite("call-3", "me", 4000), key(0xb0), rewritten), rtp_tunnel_manager::verdict::held);
  EXPECT_EQ(tunnel->call_id(), "call-3");
  ASSERT_EQ(table.connects.size(), 3u);
  EXPECT_EQ(table.sends.back().data, "tunnel call-3\n");
  EXPECT_EQ(table.sends.back().id, 102u);
}

// The same timing holds on the caller's side, where the refusal comes from the peer and our user
// agent sends the ACK. The next call's announcement on connection 8 is then adopted and
// acknowledged.
TEST_P(RefusedCall, CallerSeesTheRefusalAndTheNextCallGetsItsTunnel) {
  const int status = GetParam().status;
  std::string rewritten;
  from_ua(invite("call-9", key_text(0xb0), ua_port()));
  event(7, "tunnel call-9\n", key(0xb0));
  to_ua(response("call-9", 180, "INVITE"), key(0xb0), rewritten);
  seconds_of_ticks(40);
  EXPECT_EQ(tunnel->connection_id(), 7u);
  to_ua(response("call-9", status, "INVITE"), key(0xb0), rewritten);
  from_ua(request("ACK", "call-9"));
  EXPECT_EQ(seconds_until_closed(), GetParam().closes_at_once ? 0 : 30);

  from_ua(invite("call-10", key_text(0xb0), ua_port()));
  event(8, "tunnel call-10\n", key(0xb0));
  EXPECT_EQ(tunnel->connection_id(), 8u);
  EXPECT_TRUE(tunnel->acknowledged());
}

INSTANTIATE_TEST_SUITE_P(Answers, RefusedCall,
                         ::testing::Values(refusal_case{"Unavailable480", 480, false},
                                           refusal_case{"Busy486", 486, true},
                                           refusal_case{"Terminated487", 487, true},
                                           refusal_case{"Declined603", 603, true},
                                           refusal_case{"NotFound404", 404, false},
                                           refusal_case{"ServerError500", 500, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// With no announcement, the caller's call survives 29 ticks and is dropped on the 30th.
TEST_F(Tunnel, CallerWithoutAnAnnouncementGivesUpAfterTheIdleLimit) {
  from_ua(invite("call-9", key_text(0xb0), ua_port()));
  seconds_of_ticks(29);
  EXPECT_EQ(tunnel->call_id(), "call-9");
  seconds_of_ticks(1);
  EXPECT_TRUE(tunnel->call_id().empty());
}

// A reset on unrelated connection 55 leaves the tunnel alone; a reset on its own connection 100
// closes it and clears the call.
TEST_F(Tunnel, ErrorOnTheTunnelConnectionClosesItAndErrorsElsewhereDoNot) {
  called("call-1");
  tunnel->on_connection_event(make_error_code(transport_error::connection_reset),
                              nullptr, 0, 55, key(0xb0), chat_endpoint{});
  EXPECT_EQ(tunnel->connection_id(), 100u);
  tunnel->on_connection_event(make_error_code(transport_error::connection_reset),
                              nullptr, 0, 100, key(0xb0), chat_endpoint{});
  EXPECT_EQ(tunnel->connection_id(), 0u);
  EXPECT_TRUE(tunnel->call_id().empty());
}

TEST_F(Tunnel, UnparsableUserAgentPortLeavesNothingToForwardTo) {
  std::string text = invite("call-9", key_text(0xb0), 4000);
  // Replaces the 12 characters "m=audio 4000" so that the port is no longer a number. No attempt
  // is counted, and RTP after the announcement has nowhere to go.
  text.replace(text.find("m=audio 4000"), 12, "m=audio port");
  from_ua(text);
  EXPECT_EQ(tunnel->stats().attempts, 0u);
  event(7, "tunnel call-9\n", key(0xb0));
  event(7, "\x80rtp-in", key(0xb0));
  EXPECT_EQ(tunnel->stats().to_user_agent, 0u);
}

TEST_F(Tunnel, ClosedSocketStopsTheListener) {
  from_ua(invite("call-9", key_text(0xb0), ua_port()));
  // Once the socket is closed, a later announcement is not adopted.
  tunnel->close_socket();
  event(7, "tunnel call-9\n", key(0xb0));
  EXPECT_EQ(tunnel->connection_id(), 0u);
}

}  // namespace
}  // namespace libcommunicator
