/*
 * Drives connection managers end to end over loopback UDP with a fake clock: the ManagerPair
 * fixture's peers a and b, the packets each has sent as recorded, the events their listeners were
 * told, and a shared now that tests advance before calling tick. Packets are told apart by the
 * type byte at offset 5 (Q REQUEST, K CHALLENGE, R RESPONSE, D DATA, X RESET), with a 16-bit
 * counter at offsets 6 and 7 and a 32-byte connection key from offset 8. The tests follow the
 * handshake, queueing before establishment, retransmission over flagged slots, the RESET grace
 * period, idle sweeps, cookie age, relay sending and listener order, and check that garbage,
 * truncations, replays, floods and forgeries leave every record as it was.
 */
#include "manager_fixture.h"

#include "platform/deployment.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>

namespace libcommunicator::testing {
namespace {

// One second in clock ticks, the unit in which now is advanced.
constexpr uint64_t second = ticks_per_second;

// Reads the 16-bit counter big-endian from offsets 6 and 7. Worked: bytes 0x01 and 0x02 give
// 0x0102 = 258.
uint16_t n_of(const std::string& packet) {
  return static_cast<uint16_t>(static_cast<uint8_t>(packet[6]) << 8 | static_cast<uint8_t>(packet[7]));
}

// First recorded packet with the given type byte, in send order, or an empty string if none was
// sent.
std::string first_of(const std::vector<std::string>& packets, char type) {
  for (const auto& p : packets)
    if (p[5] == type) return p;
  return {};
}

// connect returns a nonzero id at once and leaves the record pending until pump has carried the
// handshake through.
TEST_F(ManagerPair, HandshakeThenDataBothWaysWithTheAgreedCounters) {
  const uint32_t id = a.manager->connect(b.reach(), b.keys.public_key);
  ASSERT_NE(id, 0u);
  EXPECT_TRUE(a.manager->has_pending());
  pump();
  EXPECT_FALSE(a.manager->has_pending());

  // The initiator is told once, with the CHALLENGE's source; the responder not yet.
  ASSERT_EQ(a.events.size(), 1u);
  EXPECT_EQ(a.events[0].error, 0);
  EXPECT_TRUE(a.events[0].null_data);
  EXPECT_EQ(a.events[0].id, id);
  EXPECT_EQ(a.events[0].peer, b.keys.public_key);
  EXPECT_EQ(a.events[0].endpoint.slots[0], b.address());
  EXPECT_TRUE(b.events.empty());

  ASSERT_TRUE(a.manager->send(id, "hello b", 7, b.keys.public_key));
  pump();
  ASSERT_EQ(b.events.size(), 1u);
  const event got = b.events[0];
  EXPECT_EQ(got.data, "hello b");
  EXPECT_EQ(got.peer, a.keys.public_key);
  EXPECT_EQ(got.endpoint.slots[0], a.address());
  EXPECT_EQ(got.category, "system");

  ASSERT_TRUE(b.manager->send(got.id, "hello a", 7, a.keys.public_key));
  pump();
  ASSERT_EQ(a.events.size(), 2u);
  EXPECT_EQ(a.events[1].data, "hello a");
  EXPECT_EQ(a.events[1].id, id);

  // x = n of the RESPONSE: the initiator's first DATA carries x, the responder's x + 1.
  const uint16_t x = n_of(first_of(a.recorder.sent, 'R'));
  EXPECT_EQ(n_of(first_of(a.recorder.sent, 'D')), x);
  EXPECT_EQ(n_of(first_of(b.recorder.sent, 'D')), static_cast<uint16_t>(x + 1));
  // Wire sizes.
  EXPECT_EQ(first_of(a.recorder.sent, 'Q').size(), 243u);
  EXPECT_EQ(first_of(b.recorder.sent, 'K').size(), 243u);
  EXPECT_EQ(first_of(a.recorder.sent, 'R').size(), 291u);
  // Worked: a DATA with a 7-byte payload is 40 + 17 + 7 = 64 bytes on the wire.
  EXPECT_EQ(first_of(a.recorder.sent, 'D').size(), 40u + 17 + 7);
}

TEST_F(ManagerPair, BothSidesConnectingGiveTwoIndependentConnections) {
  const uint32_t ab = a.manager->connect(b.reach(), b.keys.public_key);
  const uint32_t ba = b.manager->connect(a.reach(), a.keys.public_key);
  pump();
  EXPECT_EQ(a.manager->established_count(), 2u);
  EXPECT_EQ(b.manager->established_count(), 2u);
  a.manager->send(ab, "via ab", 6, b.keys.public_key);
  b.manager->send(ba, "via ba", 6, a.keys.public_key);
  pump();
  ASSERT_EQ(b.data_events().size(), 1u);
  ASSERT_EQ(a.data_events().size(), 1u);
  EXPECT_EQ(b.data_events()[0].data, "via ab");
  EXPECT_EQ(a.data_events()[0].data, "via ba");
  // Each side holds an initiator record and a responder record, two connections each; B's message
  // arrives on A's responder record, whose id differs from ab.
  EXPECT_NE(a.data_events()[0].id, ab);  // B's data arrives on A's responder-side record
}

TEST_F(ManagerPair, MessagesQueuedWhilePendingArriveInOrderBeforeLaterOnes) {
  const uint32_t id = a.manager->connect(b.reach(), b.keys.public_key);
  for (const char* m : {"one", "two", "three"}) ASSERT_TRUE(a.manager->send(id, m, std::strlen(m), b.keys.public_key));
  // Sends made before the handshake ends wait on the record; three are queued here.
  ASSERT_EQ(a.manager->queued_data(id)->size(), 3u);
  b.drain();  // REQUEST -> CHALLENGE
  // The queued DATA leaves right behind the RESPONSE, so "four", sent afterwards, still arrives
  // fourth.
  a.drain();  // CHALLENGE -> RESPONSE + queued DATA
  a.manager->send(id, "four", 4, b.keys.public_key);
  pump();
  const auto got = b.data_events();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].data, "one");
  EXPECT_EQ(got[1].data, "two");
  EXPECT_EQ(got[2].data, "three");
  EXPECT_EQ(got[3].data, "four");
  EXPECT_TRUE(a.manager->queued_data(id)->empty());
}

TEST_F(ManagerPair, SendMisuse) {
  const uint32_t id = establish();
  // Id 0 is refused with false and a log line, not an exception.
  EXPECT_FALSE(a.manager->send(0, "x", 1, b.keys.public_key));
  EXPECT_TRUE(logged("cannot send packet to connid 0"));
  EXPECT_THROW(a.manager->send(id, "x", 1, a.keys.public_key), std::invalid_argument);
  EXPECT_TRUE(logged("trying to send packet to the wrong user. connection"));
  // A negative length throws invalid_argument before anything is sent.
  EXPECT_THROW(a.manager->send(id, "x", -1, b.keys.public_key), std::invalid_argument);
  std::string big(2048, 'b');
  EXPECT_THROW(a.manager->send(id, big.data(), 2048, b.keys.public_key), std::overflow_error);
  // 1968 throws length_error and 1967 is accepted, so 1967 bytes is the largest payload; 2048 is
  // refused earlier with overflow_error.
  EXPECT_THROW(a.manager->send(id, big.data(), 1968, b.keys.public_key), std::length_error);
  EXPECT_TRUE(a.manager->send(id, big.data(), 1967, b.keys.public_key));
  a.manager->close(id);
  // After close the id is unknown: send returns false and the log names the id as eight hex
  // digits.
  EXPECT_FALSE(a.manager->send(id, "x", 1, b.keys.public_key));
  char expected[64];
  std::snprintf(expected, sizeof expected, "connection %08x does not exist", id);
  EXPECT_TRUE(logged(expected));
  EXPECT_EQ(a.manager->endpoint_of(id), chat_endpoint{});
  EXPECT_FALSE(a.manager->queued_data(id));
  pump();
  // Only the 1967-byte send reached B; none of the throwing calls sent anything.
  ASSERT_EQ(b.data_events().size(), 1u);
  EXPECT_EQ(b.data_events()[0].data.size(), 1967u);
}

TEST_F(ManagerPair, ResetIsIgnoredWithinTwoSecondsAndAppliedAfter) {
  const uint32_t id = establish();
  const uint32_t b_id = [&] {
    a.manager->send(id, "hi", 2, b.keys.public_key);
    pump();
    return b.data_events().at(0).id;
  }();
  // B drops its record, so A's next DATA meets no connection at B and B answers with a RESET.
  b.manager->close(b_id);  // B forgets the connection

  const size_t resets_before = b.recorder.count_of('X');
  a.manager->send(id, "lost", 4, b.keys.public_key);
  pump();
  EXPECT_EQ(b.recorder.count_of('X'), resets_before + 1);
  EXPECT_EQ(first_of(b.recorder.sent, 'X').size(), 89u);
  // now has not moved since the handshake, so this RESET falls inside the two-second grace and A
  // keeps the connection.
  EXPECT_EQ(a.manager->established_count(), 1u) << "RESET within 2 s must be ignored";

  // Exactly two seconds later the next RESET is applied: A drops the record and tells its
  // listeners with connection_reset in the "transport" category.
  now += 2 * second;
  a.manager->send(id, "lost again", 10, b.keys.public_key);
  pump();
  EXPECT_EQ(a.manager->established_count(), 0u);
  ASSERT_FALSE(a.events.empty());
  const event& reset = a.events.back();
  EXPECT_EQ(reset.error, static_cast<int>(transport_error::connection_reset));
  EXPECT_EQ(reset.category, "transport");
  EXPECT_TRUE(reset.null_data);
  EXPECT_EQ(reset.id, id);
  EXPECT_EQ(reset.peer, b.keys.public_key);
  EXPECT_EQ(reset.endpoint.slots[0], b.address());
}

TEST_F(ManagerPair, ForgedResetChangesNothing) {
  const uint32_t id = establish();
  // Ten seconds on, well past the grace, so a rejection can only come from the key check.
  now += 10 * second;
  // A RESET for A's connection, signed by someone other than B.
  const auto stranger = generate_key_pair();
  const auto& d = tsy::current_deployment();
  public_key_t reset_public;
  // The key is derived from the deployment's reset public key and the stranger's secret key rather
  // than B's.
  std::memcpy(reset_public.data(), d.reset_public_key.data(), 32);
  secret_key_t key;
  ASSERT_TRUE(box_shared_key(key, reset_public, stranger.secret_key));
  const std::string request = first_of(a.recorder.sent, 'Q');
  public_key_t connection_key;
  // Bytes 8 to 39 of A's REQUEST hold the connection key, so the forged RESET names the live
  // connection.
  std::memcpy(connection_key.data(), request.data() + 8, 32);
  uint8_t forged[halite::reset_size];
  halite::build_reset(forged, 1, connection_key, key);
  // incoming returns false; the connection stays, and A can still send on it.
  EXPECT_FALSE(a.manager->incoming(forged, sizeof forged, b.reach()));
  EXPECT_EQ(a.manager->established_count(), 1u);
  EXPECT_TRUE(a.manager->send(id, "still here", 10, b.keys.public_key));
}

TEST_F(ManagerPair, UnansweredHandshakeTriesEachFlaggedEndpointThenFails) {
  udp::socket silent0(io, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  udp::socket silent1(io, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  // Non-blocking, so receive_from in count stops with an error once the socket is empty instead of
  // waiting.
  silent0.non_blocking(true);
  silent1.non_blocking(true);
  chat_endpoint target;
  target.slots[0] = silent0.local_endpoint();
  target.slots[1] = silent1.local_endpoint();
  target.flags = 0b11;
  std::vector<std::vector<std::string>> queued_when_told;
  // Registered before connect: when the refusal is told, the queued "never" is still on the
  // record.
  a.manager->add_listener([&](const boost::system::error_code& e, const char*, int, unsigned id, const public_key_t&,
                              const chat_endpoint&) {
    if (e == transport_error::connection_refused) queued_when_told.push_back(*a.manager->queued_data(id));
  });
  const uint32_t id = a.manager->connect(target, b.keys.public_key);
  a.manager->send(id, "never", 5, b.keys.public_key);

  auto count = [](udp::socket& s) {
    int n = 0;
    char buffer[512];
    boost::system::error_code error;
    udp::endpoint from;
    while (s.receive_from(boost::asio::buffer(buffer), from, 0, error), !error) ++n;
    return n;
  };
  int to0 = 0, to1 = 0;
  // Half-second ticks, at most twenty, until the handshake gives up.
  for (int step = 0; step < 20 && a.manager->has_pending(); ++step) {
    now += second / 2;
    a.manager->tick();
    to0 += count(silent0);
    to1 += count(silent1);
  }
  to0 += count(silent0);
  EXPECT_FALSE(a.manager->has_pending());
  EXPECT_EQ(to0, 4);
  // Worked: four REQUESTs reached slot 0 and three reached slot 1, seven tries over both flagged
  // slots, before the connection was refused.
  EXPECT_EQ(to1, 3);
  ASSERT_EQ(a.events.size(), 1u);
  EXPECT_EQ(a.events[0].error, static_cast<int>(transport_error::connection_refused));
  EXPECT_EQ(a.events[0].id, id);
  // The refusal carries an empty endpoint, and the queue is gone once the listeners have been
  // told.
  EXPECT_EQ(a.events[0].endpoint, chat_endpoint{});
  ASSERT_EQ(queued_when_told.size(), 1u);
  EXPECT_EQ(queued_when_told[0], std::vector<std::string>{"never"});
  EXPECT_FALSE(a.manager->queued_data(id));
}

TEST_F(ManagerPair, IdleConnectionsExpireAtTheSweepWithEndOfFile) {
  const uint32_t id = establish();
  a.manager->send(id, "x", 1, b.keys.public_key);
  pump();
  // B keeps receiving; only sending counts as activity.
  now = 599 * second;
  a.manager->tick();
  b.manager->tick();
  EXPECT_EQ(a.manager->established_count(), 1u);
  now = 600 * second;
  a.manager->tick();
  b.manager->tick();
  EXPECT_EQ(a.manager->established_count(), 0u);
  EXPECT_EQ(b.manager->established_count(), 0u);
  const event& expired = a.events.back();
  EXPECT_EQ(expired.error, boost::asio::error::eof);
  // The idle end is reported as end of file in Boost.Asio's misc category, with an empty endpoint.
  EXPECT_EQ(expired.category, boost::asio::error::get_misc_category().name());
  EXPECT_EQ(expired.id, id);
  EXPECT_EQ(expired.endpoint, chat_endpoint{});
  EXPECT_EQ(b.events.back().error, boost::asio::error::eof);
}

TEST_F(ManagerPair, RecentSenderSurvivesTheSweep) {
  const uint32_t id = establish();
  now = 500 * second;
  a.manager->send(id, "x", 1, b.keys.public_key);
  pump();
  // Worked: the last send was at 500 s, so at the 600 s sweep the connection has been idle only
  // 100 s and stays. At 1199 s it has been idle 699 s but the next sweep is not due until 1200 s,
  // when it is ended.
  now = 600 * second;
  a.manager->tick();
  EXPECT_EQ(a.manager->established_count(), 1u);
  now = 1199 * second;  // next sweep not due yet
  a.manager->tick();
  EXPECT_EQ(a.manager->established_count(), 1u);
  now = 1200 * second;
  a.manager->tick();
  EXPECT_EQ(a.manager->established_count(), 0u);
}

TEST_F(ManagerPair, DataFromAnotherAddressIsDroppedAndLeavesTheChainAlone) {
  const uint32_t id = establish();
  a.manager->send(id, "first", 5, b.keys.public_key);
  // Hold the real datagram back and let a copy from another address arrive first.
  char held[256];
  udp::endpoint from;
  // Reads A's DATA straight off B's socket before B's manager can see it.
  const size_t size = b.socket.receive_from(boost::asio::buffer(held), from);
  const std::string packet(held, size);
  udp::socket intruder(io, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  // The copy comes from the intruder's port rather than from A's address, so B's manager drops it.
  intruder.send_to(boost::asio::buffer(packet), b.address());
  b.drain();
  EXPECT_TRUE(logged("incoming packet has incorrect source IP"));
  EXPECT_TRUE(b.data_events().empty());
  // The held original is still accepted from its real source, so the dropped copy did not move B's
  // counter chain.
  EXPECT_TRUE(b.manager->incoming(held, size, direct_source_endpoint(from)));
  ASSERT_EQ(b.data_events().size(), 1u);
  EXPECT_EQ(b.data_events()[0].data, "first");
}

TEST_F(ManagerPair, GarbageTruncatedAndReplayedPacketsChangeNoRecord) {
  const uint32_t id = establish();
  a.manager->send(id, "payload", 7, b.keys.public_key);
  pump();
  // Captures everything an accepted packet could change, to compare before and after the attack
  // packets.
  const auto snapshot = [&] {
    return std::make_tuple(a.manager->established_count(), b.manager->established_count(), a.manager->has_pending(),
                           b.manager->has_pending(), a.events.size(), b.events.size());
  };
  const auto before = snapshot();
  const size_t b_sent = b.recorder.sent.size();
  const chat_endpoint from_a = direct_source_endpoint(a.address());
  const std::string replayed_response = first_of(a.recorder.sent, 'R');
  // Replays.
  for (const auto& p : a.recorder.sent)  // only a REQUEST is answered, statelessly
    EXPECT_EQ(b.manager->incoming(p.data(), p.size(), from_a), p[5] == 'Q') << p[5];
  // The last packet replayed is A's DATA, and its refusal is recorded as a decryption failure.
  EXPECT_EQ(b.manager->stats().last_rejection, "failed to decrypt packet");
  EXPECT_FALSE(b.manager->incoming(replayed_response.data(), replayed_response.size(), from_a));
  EXPECT_EQ(b.manager->stats().last_rejection, "RESPONSE: connection already established");
  // Truncations of every packet seen so far.
  for (const auto& p : a.recorder.sent)
    for (size_t length : {size_t{0}, size_t{39}, size_t{40}, size_t{41}, p.size() / 2, p.size() - 1})
      b.manager->incoming(p.data(), length, from_a);
  // Garbage with a valid header of each type.
  const std::string live_request = first_of(a.recorder.sent, 'Q');
  for (char type : {'Q', 'K', 'R', 'D', 'X', 'Z'}) {
    // 300 filler bytes, overwritten with the five-byte prefix, a type byte (including the unknown
    // 'Z') and a live connection key at offset 8.
    std::string junk(300, '\x5a');
    std::memcpy(junk.data(), "TSYH\0", 5);
    junk[5] = type;
    junk.replace(8, 32, live_request, 8, 32);  // a live connection key
    b.manager->incoming(junk.data(), junk.size(), from_a);
  }
  EXPECT_EQ(snapshot(), before);
  // The replayed REQUEST was answered (no state kept); nothing else made B send, except
  // that garbage under a live key is not answered with a RESET.
  EXPECT_EQ(b.recorder.count_of('X'), 0u);
  // B may have sent CHALLENGEs for the replayed and junk REQUESTs, so its sent count can only have
  // grown.
  EXPECT_GE(b.recorder.sent.size(), b_sent);
  a.drain();  // stray CHALLENGEs are dropped by A
  // Those CHALLENGEs reach A, which has no pending record for them and drops each with this log
  // line.
  EXPECT_TRUE(logged("Connection not found for the receiving halite challenge"));
  // The connection still works both ways.
  a.manager->send(id, "after", 5, b.keys.public_key);
  pump();
  EXPECT_EQ(b.data_events().back().data, "after");
}

TEST_F(ManagerPair, ShortAndForeignDatagramsAreNotHalite) {
  std::string header(40, '\0');
  std::memcpy(header.data(), "TSYH\0D", 6);
  // A bare 40-byte header of type D is refused, and so is a short datagram of a different format.
  EXPECT_FALSE(b.manager->incoming(header.data(), header.size(), direct_source_endpoint(a.address())));
  EXPECT_FALSE(b.manager->incoming("d1:q4:pinge", 11, direct_source_endpoint(a.address())));
  EXPECT_EQ(b.recorder.sent.size(), 0u) << "a 40-byte DATA is answered by nothing";
}

TEST_F(ManagerPair, UnmatchedChallengeIsLoggedWithTheKeyPrefix) {
  uint8_t packet[halite::challenge_size]{};
  public_key_t key{};
  key[0] = 0x78;
  key[1] = 0x56;
  key[2] = 0x34;
  key[3] = 0x12;
  halite::write_header(packet, 'K', 1, key);
  EXPECT_FALSE(a.manager->incoming(packet, sizeof packet, b.reach()));
  // Worked: key bytes 78 56 34 12 are logged as [12345678], the first four bytes read as a
  // little-endian number in hex.
  EXPECT_TRUE(logged("[12345678] Connection not found for the receiving halite challenge"));
}

TEST_F(ManagerPair, RequestFloodFromManySourcesKeepsNoState) {
  const uint32_t id = a.manager->connect(b.reach(), b.keys.public_key);
  const std::string request = first_of(a.recorder.sent, 'Q');
  // Closing the initiator first leaves only B's handling of the copies to observe.
  a.manager->close(id);
  for (int i = 0; i < 2000; ++i) {
    const udp_endpoint spoofed(boost::asio::ip::address_v4(0x7F000000u | (1000u + i)), static_cast<uint16_t>(20000 + i));
    EXPECT_TRUE(b.manager->incoming(request.data(), request.size(), direct_source_endpoint(spoofed)));
  }
  EXPECT_EQ(b.recorder.count_of('K'), 2000u);
  EXPECT_FALSE(b.manager->has_pending());
  // Each copy got its own CHALLENGE, yet B holds no pending or established record, so the answer
  // keeps no state per source.
  EXPECT_EQ(b.manager->established_count(), 0u);
}

TEST_F(ManagerPair, ResponseWithAnOldCookieIsRejected) {
  a.manager->connect(b.reach(), b.keys.public_key);
  b.drain();
  a.drain();  // RESPONSE now waits at B
  // The RESPONSE sits undelivered for 121 s, so the cookie it carries has aged out and B refuses
  // it.
  now += 121 * second;
  b.drain();
  EXPECT_EQ(b.manager->established_count(), 0u);
  EXPECT_EQ(b.manager->stats().last_rejection, "COOKIE: invalid cookie");
}

TEST_F(ManagerPair, RelaySlotGoesThroughTheRelaySender) {
  chat_endpoint via_relay;
  via_relay.slots[3] = udp_endpoint(boost::asio::ip::make_address("127.0.0.1"), 12000);
  via_relay.token = "tok";
  via_relay.flags = 0b1000;
  a.manager->connect(via_relay, b.keys.public_key);
  // Without a relay sender the REQUEST for slot 3 is dropped with a log line, and nothing goes out
  // on the socket.
  EXPECT_TRUE(logged("no relay client: packet for relay 127.0.0.1:12000 dropped"));
  EXPECT_TRUE(a.recorder.sent.empty());

  std::vector<std::pair<std::string, size_t>> relayed;
  a.manager->set_relay_sender([&](socket_wrapper&, const uint8_t*, size_t length, const std::string& token,
                                  const udp_endpoint& relay) {
    EXPECT_EQ(relay.port(), 12000);
    relayed.emplace_back(token, length);
  });
  a.manager->connect(via_relay, b.keys.public_key);
  ASSERT_EQ(relayed.size(), 1u);
  // With a sender set, the REQUEST goes through it once, carrying the endpoint's token and the
  // REQUEST's full size.
  EXPECT_EQ(relayed[0], std::make_pair(std::string("tok"), halite::request_size));
}

TEST_F(ManagerPair, ListenersAreToldInRegistrationOrderAndMayCallBack) {
  std::vector<int> order;
  const uint32_t id = establish();
  // Added after the fixture's own listener, which fills b.events; this one and the next are told
  // second and third.
  b.manager->add_listener([&](auto&&, const char*, int, unsigned conn, auto&&, auto&&) {
    order.push_back(2);
    b.manager->close(conn);  // a listener may drop the connection while being told
  });
  b.manager->add_listener([&](auto&&...) { order.push_back(3); });
  a.manager->send(id, "x", 1, b.keys.public_key);
  pump();
  EXPECT_EQ(order, (std::vector<int>{2, 3}));
  EXPECT_EQ(b.events.size(), 1u);  // the fixture's listener came first
  // Closing the connection inside the first added listener does not stop the next one from being
  // told.
  EXPECT_EQ(b.manager->established_count(), 0u);
}

// ---- connection states and the key index ---------------------------------------------

using state = connection_manager::connection_state;

// Each way a connection ends: the state its listeners see while being told, the error,
// and that nothing of it is left afterwards.
enum class ending { reset, idle_sweep, handshake_failed, close_pending, close_established };

struct ending_case {
  const char* name;
  ending how;
  std::optional<int> error;  // nothing: no event
  // The record's state as seen from inside the listener; nothing when no event is expected.
  std::optional<state> state_while_told;
};

class ConnectionEnding : public ManagerPair, public ::testing::WithParamInterface<ending_case> {};

TEST_P(ConnectionEnding, StateWhileToldThenNothingLeft) {
  const ending_case& c = GetParam();
  // Reset, idle sweep and closing an established record start from a finished handshake; the other
  // two start pending, aimed at a socket that never answers.
  const bool completes = c.how != ending::handshake_failed && c.how != ending::close_pending;
  udp::socket silent(io, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  uint32_t id = 0;
  if (completes) {
    id = establish();
    EXPECT_EQ(a.manager->state_of(id), state::established);
    a.manager->send(id, "hi", 2, b.keys.public_key);
    pump();
  } else {
    chat_endpoint target;
    target.slots[0] = silent.local_endpoint();
    target.flags = 1;
    id = a.manager->connect(target, b.keys.public_key);
    EXPECT_EQ(a.manager->state_of(id), state::pending);
    EXPECT_TRUE(a.manager->has_pending());
  }
  std::vector<std::pair<int, std::optional<state>>> told;
  a.manager->add_listener([&](const boost::system::error_code& e, const char*, int, unsigned conn, auto&&, auto&&) {
    // Records the state at notification time, only for this id and only for error events.
    if (conn == id && e) told.emplace_back(e.value(), a.manager->state_of(conn));
  });
  const size_t events_before = a.events.size();
  switch (c.how) {
    case ending::reset:  // B forgets its side; A's next DATA after the grace period draws a RESET
      b.manager->close(b.data_events().at(0).id);
      // Three seconds puts the RESET past the two-second grace, so it is applied.
      now += 3 * second;
      a.manager->send(id, "lost", 4, b.keys.public_key);
      pump();
      break;
    case ending::idle_sweep:
      now = 600 * second;
      a.manager->tick();
      break;
    case ending::handshake_failed:
      // Up to eight half-second ticks, enough for the tries on the single flagged slot to run out.
      for (int step = 0; step < 8 && a.manager->has_pending(); ++step) {
        now += second / 2;
        a.manager->tick();
      }
      break;
    case ending::close_pending:
    case ending::close_established: a.manager->close(id); break;
  }
  if (c.error) {
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].first, *c.error);
    EXPECT_EQ(told[0].second, c.state_while_told);
  } else {
    EXPECT_TRUE(told.empty());
    EXPECT_EQ(a.events.size(), events_before);
  }
  // However it ended, the id is unknown afterwards, nothing is pending or established, and send on
  // it fails.
  EXPECT_EQ(a.manager->state_of(id), std::nullopt);
  EXPECT_FALSE(a.manager->has_pending());
  EXPECT_EQ(a.manager->established_count(), 0u);
  EXPECT_FALSE(a.manager->queued_data(id));
  EXPECT_FALSE(a.manager->send(id, "x", 1, b.keys.public_key));
}

// A reset is told while the record is still established; a sweep or a failed handshake is told
// with the record already ended; close tells no one.
INSTANTIATE_TEST_SUITE_P(
    Ways, ConnectionEnding,
    ::testing::Values(
        ending_case{"ResetRemovesAnEstablishedOne", ending::reset,
                    static_cast<int>(transport_error::connection_reset), state::established},
        ending_case{"IdleSweepEndsAnEstablishedOne", ending::idle_sweep, boost::asio::error::eof, state::ended},
        ending_case{"NoEndpointLeftEndsAPendingOne", ending::handshake_failed,
                    static_cast<int>(transport_error::connection_refused), state::ended},
        ending_case{"CloseRemovesAPendingOneSilently", ending::close_pending, std::nullopt, std::nullopt},
        ending_case{"CloseRemovesAnEstablishedOneSilently", ending::close_established, std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Many connections made, closed, expired and reset: every one left is still found by its
// connection key (DATA reaches its own record), every one gone is found by none, and a
// RESPONSE replayed for a closed record makes a new record instead of meeting a stale entry.
TEST_F(ManagerPair, KeyIndexFollowsEveryInsertionAndRemoval) {
  constexpr int count = 60;
  std::vector<uint32_t> ids;
  // Sixty handshakes toward B, all completed by one pump.
  for (int i = 0; i < count; ++i) ids.push_back(a.manager->connect(b.reach(), b.keys.public_key));
  pump();
  ASSERT_EQ(a.manager->established_count(), size_t{count});
  ASSERT_EQ(b.manager->established_count(), size_t{count});
  // B learns each connection's id from its first DATA, which names A's id.
  std::map<uint32_t, uint32_t> b_id_of;
  // Each DATA carries A's id as decimal text, so B's data events map A's ids to B's ids.
  for (uint32_t id : ids) a.manager->send(id, std::to_string(id).data(), std::to_string(id).size(), b.keys.public_key);
  pump();
  for (const auto& e : b.data_events()) b_id_of[static_cast<uint32_t>(std::stoul(e.data))] = e.id;
  ASSERT_EQ(b_id_of.size(), size_t{count});

  // B closes every third; A closes every third after the first; A lets every third after
  // the second go idle while the others keep sending.
  std::set<uint32_t> closed_by_b, closed_by_a, idle;
  // Worked: i % 3 splits the sixty ids into three sets of twenty: remainder 0 is closed by B, 1 is
  // closed by A, 2 is left idle; each side then counts 40.
  for (int i = 0; i < count; ++i) (i % 3 == 0 ? closed_by_b : i % 3 == 1 ? closed_by_a : idle).insert(ids[i]);
  for (uint32_t id : closed_by_b) b.manager->close(b_id_of[id]);
  for (uint32_t id : closed_by_a) a.manager->close(id);
  EXPECT_EQ(a.manager->established_count(), size_t{count} - closed_by_a.size());
  EXPECT_EQ(b.manager->established_count(), size_t{count} - closed_by_b.size());

  now = 400 * second;
  // At 400 s the grace has long passed, so the RESETs these sends draw from B remove the records
  // from A.
  for (uint32_t id : closed_by_b) a.manager->send(id, "keep", 4, b.keys.public_key);  // draws RESETs
  pump();
  for (uint32_t id : closed_by_b) EXPECT_EQ(a.manager->state_of(id), std::nullopt) << id;
  now = 600 * second;
  // Only A's tick runs, so B's records of the idle connections survive.
  a.manager->tick();  // the idle ones expire on A; B's sides of them stay
  for (uint32_t id : idle) EXPECT_EQ(a.manager->state_of(id), std::nullopt) << id;
  EXPECT_EQ(a.manager->established_count(), 0u);
  EXPECT_FALSE(a.manager->has_pending());

  // B still finds the connections it kept by key: A's side is gone, so B's DATA draws RESETs.
  const size_t a_resets = a.recorder.count_of('X');
  for (uint32_t id : idle) EXPECT_TRUE(b.manager->send(b_id_of[id], "late", 4, a.keys.public_key));
  pump();
  // Worked: each of the twenty idle ids sends once from B, and A answers each with one RESET.
  EXPECT_EQ(a.recorder.count_of('X'), a_resets + idle.size());

  // New connections take free places in the index and work.
  const size_t data_before = b.data_events().size();
  for (int i = 0; i < 10; ++i) {
    // Each new connection is sent on while still pending, so its DATA waits in the queue until its
    // handshake ends.
    const uint32_t id = a.manager->connect(b.reach(), b.keys.public_key);
    a.manager->send(id, "new", 3, b.keys.public_key);
  }
  pump();
  EXPECT_EQ(a.manager->established_count(), 10u);
  EXPECT_EQ(b.data_events().size(), data_before + 10);

  // A RESPONSE replayed for a record that B closed makes a new record: no stale entry.
  const uint32_t last = a.manager->connect(b.reach(), b.keys.public_key);
  pump();
  a.manager->send(last, "z", 1, b.keys.public_key);
  pump();
  b.manager->close(b.data_events().back().id);
  const size_t b_count = b.manager->established_count();
  // A's last two sent packets are this handshake's RESPONSE and then the DATA "z".
  const std::string response = a.recorder.sent[a.recorder.sent.size() - 2];  // RESPONSE, then the DATA "z"
  ASSERT_EQ(response[5], 'R');
  EXPECT_TRUE(b.manager->incoming(response.data(), response.size(), direct_source_endpoint(a.address())));
  // The replayed RESPONSE is accepted and adds a fresh record to B.
  EXPECT_EQ(b.manager->established_count(), b_count + 1);
}

TEST(ConnectionManagerIPv6, HandshakeAndDataOverIPv6Loopback) {
  boost::asio::io_context io;
  uint64_t now = 0;
  const monotonic_clock clock = [&] { return now; };
  // Two peers on ::1 with their own io_context and clock, outside the fixture.
  peer a(io, clock, "::1"), b(io, clock, "::1");
  const uint32_t id = a.manager->connect(b.reach(), b.keys.public_key);
  a.manager->send(id, "over v6", 7, b.keys.public_key);
  // Drains both sockets until neither handles another packet.
  while (a.drain() + b.drain() > 0) {
  }
  ASSERT_EQ(b.data_events().size(), 1u);
  EXPECT_EQ(b.data_events()[0].data, "over v6");
  EXPECT_EQ(b.data_events()[0].endpoint.slots[0], a.address());
  // ::1 is local, so the sender is filed in slot 0 with flag 1.
  EXPECT_EQ(b.data_events()[0].endpoint.flags, 1);
}

// A socket whose sends fail after the first one.
struct failing_socket final : socket_wrapper {
  // Counts every send; the first succeeds, and each later one reports network_unreachable while
  // still returning the whole length.
  size_t send_to(const udp_endpoint&, const void*, size_t length, boost::system::error_code& error) override {
    if (++sends > 1) error = boost::asio::error::network_unreachable;
    return length;
  }
  uint16_t local_port() const override { return 1; }
  int sends = 0;
};

TEST(ConnectionManagerSocketErrors, RetransmissionErrorsAreAbsorbedAndTheScheduleRunsOn) {
  failing_socket socket;
  uint64_t now = 0;
  const key_pair keys = generate_key_pair(), peer = generate_key_pair();
  connection_manager manager(socket, keys.public_key, keys.secret_key, [&] { return now; });
  std::vector<int> errors;
  manager.add_listener([&](const boost::system::error_code& e, auto&&...) { errors.push_back(e.value()); });
  chat_endpoint target;
  target.slots[0] = udp_endpoint(boost::asio::ip::make_address("127.0.0.1"), 9);
  target.flags = 1;
  const uint32_t id = manager.connect(target, peer.public_key);
  ASSERT_NE(id, 0u);
  for (int step = 0; step < 4; ++step) {
    now += second / 2;
    // tick must not throw even though each retry fails.
    EXPECT_NO_THROW(manager.tick());
  }
  // Worked: the REQUEST sent by connect plus three failed retries from the ticks make four sends,
  // after which the handshake is refused.
  EXPECT_EQ(socket.sends, 4);
  EXPECT_FALSE(manager.has_pending());
  // The only event is the refusal, since failed retries are told to no one. The next connect makes
  // a fifth send, which fails and throws.
  EXPECT_EQ(errors, std::vector<int>{static_cast<int>(transport_error::connection_refused)});
  // A send error on the application path reaches the caller.
  EXPECT_THROW(manager.connect(target, peer.public_key), boost::system::system_error);
}

}  // namespace
}  // namespace libcommunicator::testing
