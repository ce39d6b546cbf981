// The relay client's and TURN client's handling of datagrams, with a socket that records
// what is sent.
#include "transport/relay_client.h"
#include "transport/relay_messages.h"
#include "transport/stun_message.h"
#include "transport/turn_client.h"

#include <gtest/gtest.h>

#include <sodium.h>

namespace {

using namespace libcommunicator;
using boost::asio::ip::make_address;

// Records each datagram instead of sending it and always reports success with the full length; its
// local port is fixed at 40000.
struct recording_socket final : socket_wrapper {
  struct sent {
    udp_endpoint to;
    std::vector<uint8_t> bytes;
  };
  std::vector<sent> datagrams;
  size_t send_to(const udp_endpoint& to, const void* data, size_t length, boost::system::error_code& error) override {
    const auto* p = static_cast<const uint8_t*>(data);
    datagrams.push_back({to, {p, p + length}});
    error = {};
    return length;
  }
  uint16_t local_port() const override { return 40000; }
};

const udp_endpoint relay_server_at(make_address("203.0.113.11"), 12000);
const udp_endpoint turn_server_at(make_address("203.0.113.12"), 3478);

std::vector<uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// ---- relay client ----

class RelayClient : public ::testing::Test {
 protected:
  recording_socket socket;
  // Built for relay_server_at; the refusal cases show that only datagrams from exactly that
  // address and port are unwrapped.
  relay_client client{socket, relay_server_at};

  // A reply to the last ping, with `t` replaced when given.
  std::vector<uint8_t> reply(std::optional<std::string> t = std::nullopt, std::string ip = "") {
    if (ip.empty()) ip = relay_compact_address(udp_endpoint(make_address("198.51.100.7"), 40001));
    std::string transaction = t ? *t : relay_transaction_id_bytes(client.transaction_id());
    // A bencoded dictionary with keys ip, q, t and token in that order, closed by the final e; the
    // token is abc.
    std::string text = "d2:ip" + std::to_string(ip.size()) + ":" + ip + "1:q4:ping1:t" +
                       std::to_string(transaction.size()) + ":" + transaction + "5:token3:abce";
    return bytes_of(text);
  }
  bool take(std::vector<uint8_t> datagram, const udp_endpoint& from, chat_endpoint& endpoint, size_t& length) {
    // Pads an empty datagram to one byte; length is the input size going in and, on return, what
    // the client left in buffer.
    datagram.resize(std::max<size_t>(datagram.size(), 1));
    length = datagram.size();
    // Copied into the member buffer so a test can read what incoming rewrote in place.
    buffer = datagram;
    return client.incoming(from, buffer.data(), length, endpoint);
  }
  std::vector<uint8_t> buffer;
};

TEST_F(RelayClient, PingIsTwentyFourBytesEndingWithTheTransactionId) {
  client.ping();
  ASSERT_EQ(socket.datagrams.size(), 1u);
  const auto& ping = socket.datagrams[0];
  EXPECT_EQ(ping.to, relay_server_at);
  ASSERT_EQ(ping.bytes.size(), relay_ping_size);
  EXPECT_NE(client.transaction_id(), 0u);
  // The 24 bytes are "d1:q4:ping1:t8:", the 8 id bytes and the closing e, so the id sits at bytes
  // 15 to 22.
  const std::string id(ping.bytes.end() - 9, ping.bytes.end() - 1);
  EXPECT_EQ(relay_transaction_id_value(id), client.transaction_id());
  EXPECT_EQ(ping.bytes.back(), 'e');
  EXPECT_EQ(std::string(ping.bytes.begin(), ping.bytes.begin() + 14), "d1:q4:ping1:t8");
}

TEST_F(RelayClient, ValidReplySetsTokenAndPublicEndpoint) {
  client.ping();
  chat_endpoint endpoint;
  size_t length = 0;
  ASSERT_TRUE(take(reply(), relay_server_at, endpoint, length));
  // The client consumes a ping reply, leaving a length of 0 for the caller.
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(client.token(), "abc");
  ASSERT_TRUE(client.public_endpoint());
  EXPECT_EQ(*client.public_endpoint(), udp_endpoint(make_address("198.51.100.7"), 40001));
}

TEST_F(RelayClient, ReplyWithIpv6AddressStoresIpv6Endpoint) {
  client.ping();
  const udp_endpoint v6(make_address("2001:db8::5"), 555);
  chat_endpoint endpoint;
  size_t length = 0;
  ASSERT_TRUE(take(reply(std::nullopt, relay_compact_address(v6)), relay_server_at, endpoint, length));
  EXPECT_EQ(*client.public_endpoint(), v6);
}

struct bad_reply {
  const char* name;
  int t_size;       // -1: right id
  bool other_id;
  // The source the reply is delivered from.
  udp_endpoint from;
};

class RelayClientRefuses : public RelayClient, public ::testing::WithParamInterface<bad_reply> {};

TEST_P(RelayClientRefuses, ChangesNeitherTokenNorEndpoint) {
  client.ping();
  const bad_reply& c = GetParam();
  std::optional<std::string> t;
  // Either a t of the given size filled with x, or the bytes of the id one past the client's.
  if (c.t_size >= 0) t = std::string(static_cast<size_t>(c.t_size), 'x');
  if (c.other_id) t = relay_transaction_id_bytes(client.transaction_id() + 1);
  chat_endpoint endpoint;
  size_t length = 0;
  const auto datagram = reply(t);
  EXPECT_FALSE(take(datagram, c.from, endpoint, length));
  // A refused datagram comes back with its length unchanged.
  EXPECT_EQ(length, datagram.size());
  EXPECT_TRUE(client.token().empty());
  EXPECT_FALSE(client.public_endpoint());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RelayClientRefuses,
    ::testing::Values(bad_reply{"SevenByteId", 7, false, relay_server_at},
                      bad_reply{"OtherId", -1, true, relay_server_at},
                      bad_reply{"OtherAddress", -1, false, udp_endpoint(make_address("203.0.113.99"), 12000)},
                      bad_reply{"OtherPort", -1, false, udp_endpoint(make_address("203.0.113.11"), 12001)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RelayClient, ForwardLeavesThePacketAndTheSendersRoute) {
  std::vector<uint8_t> packet(243);
  randombytes_buf(packet.data(), packet.size());
  auto datagram = build_relay_forward("sender-token", packet.data(), packet.size());
  chat_endpoint endpoint;
  size_t length = 0;
  ASSERT_TRUE(take(datagram, relay_server_at, endpoint, length));
  ASSERT_EQ(length, 243u);
  // The payload is moved to the start of the buffer.
  EXPECT_TRUE(std::equal(packet.begin(), packet.end(), buffer.begin()));
  EXPECT_EQ(endpoint.slots[chat_endpoint::relay_slot], relay_server_at);
  // Flags carry only the relay slot bit, and token holds the token the forward named.
  EXPECT_EQ(endpoint.flags, 1u << chat_endpoint::relay_slot);
  EXPECT_EQ(endpoint.token, "sender-token");
  EXPECT_EQ(client.stats().received_via_relay, 1u);
}

TEST_F(RelayClient, ForwardFromAnywhereButTheRelayServerIsNotUnwrapped) {
  const uint8_t packet[4] = {'T', 'S', 'Y', 'H'};
  auto datagram = build_relay_forward("forged", packet, sizeof packet);
  chat_endpoint endpoint;
  size_t length = 0;
  // Same layout from another address: incoming returns false and leaves both length and endpoint
  // as they were.
  EXPECT_FALSE(take(datagram, udp_endpoint(make_address("198.51.100.66"), 12000), endpoint, length));
  EXPECT_EQ(length, datagram.size());
  EXPECT_EQ(endpoint, chat_endpoint{});
}

TEST_F(RelayClient, EmptyTokenIsNotARelayMessage) {
  chat_endpoint endpoint;
  size_t length = 0;
  // A forward with an empty token, here before any ping, is refused, and so is a ping reply with
  // the right id but an empty token.
  EXPECT_FALSE(take(bytes_of("d1:q7:forward5:token0:eTSYH"), relay_server_at, endpoint, length));
  client.ping();
  EXPECT_FALSE(take(bytes_of("d1:q4:ping1:t8:" + relay_transaction_id_bytes(client.transaction_id()) + "5:token0:e"),
                    relay_server_at, endpoint, length));
  EXPECT_TRUE(client.token().empty());
}

TEST_F(RelayClient, SendViaRelayWrapsWithTheDestinationToken) {
  const uint8_t packet[3] = {1, 2, 3};
  // With no destination token nothing is sent.
  client.send_via_relay(socket, packet, sizeof packet, "", relay_server_at);
  EXPECT_TRUE(socket.datagrams.empty());
  client.send_via_relay(socket, packet, sizeof packet, "dest", relay_server_at);
  ASSERT_EQ(socket.datagrams.size(), 1u);
  EXPECT_EQ(socket.datagrams[0].bytes, build_relay_forward("dest", packet, sizeof packet));
  const auto parsed = parse_relay_message(socket.datagrams[0].bytes.data(), socket.datagrams[0].bytes.size());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->kind, relay_kind::forward);
  // The payload runs from payload_offset to the end: the 3 packet bytes.
  EXPECT_EQ(socket.datagrams[0].bytes.size() - parsed->payload_offset, 3u);
  EXPECT_EQ(client.stats().sent_via_relay, 1u);
}

// ---- STUN and TURN ----

TEST(Stun, Crc32MatchesTheStandardCheckValue) {
  const std::string check = "123456789";
  // 0xCBF43926 is the standard CRC-32 check value for the digits 1 to 9.
  EXPECT_EQ(stun::crc32(reinterpret_cast<const uint8_t*>(check.data()), check.size()), 0xCBF43926u);
}

TEST(Stun, MessageTypesInterleaveMethodAndClass) {
  // The class's low bit lands at bit 4 of the type and its high bit at bit 8: success adds 0x0100,
  // error 0x0110, and indication 0x0010, so send 0x0006 becomes 0x0016.
  EXPECT_EQ(stun::message_type(stun::method::allocate, stun::message_class::request), 0x0003);
  EXPECT_EQ(stun::message_type(stun::method::allocate, stun::message_class::success), 0x0103);
  EXPECT_EQ(stun::message_type(stun::method::allocate, stun::message_class::error), 0x0113);
  EXPECT_EQ(stun::message_type(stun::method::send, stun::message_class::indication), 0x0016);
  EXPECT_EQ(stun::message_type(stun::method::data, stun::message_class::indication), 0x0017);
}

TEST(TurnClient, AllocateAndRefreshHaveTheExactAttributesAndFingerprint) {
  recording_socket socket;
  turn_client client(socket, turn_server_at);
  client.allocate();
  client.refresh();
  ASSERT_EQ(socket.datagrams.size(), 2u);
  const auto& allocate = socket.datagrams[0].bytes;
  ASSERT_EQ(allocate.size(), 56u);
  // Byte 3 is the low byte of the header's length field, which counts the bytes after the 20-byte
  // header: 56 - 20 = 36.
  EXPECT_EQ(allocate[3], 36);
  const auto a = stun::parse(allocate.data(), allocate.size());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->type, 0x0003);
  std::vector<uint16_t> types;
  for (const auto& attr : a->attributes) types.push_back(attr.type);
  EXPECT_EQ(types, (std::vector<uint16_t>{0x0019, 0x000D, 0x001A, 0x0018, 0x8028}));
  EXPECT_EQ(a->attributes[0].value[0], 17);
  EXPECT_EQ(a->u32(0x000D), 300u);
  EXPECT_EQ(a->attributes[3].value[0], 0x80);
  // The closing fingerprint must agree with the message bytes before it.
  EXPECT_TRUE(stun::fingerprint_matches(allocate.data(), allocate.size()));

  const auto& refresh = socket.datagrams[1].bytes;
  // 20 header bytes plus 16 attribute bytes, two attributes of 8 bytes each.
  ASSERT_EQ(refresh.size(), 36u);
  EXPECT_EQ(refresh[3], 16);
  const auto r = stun::parse(refresh.data(), refresh.size());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->type, 0x0004);
  EXPECT_EQ(r->u32(0x000D), 600u);
  EXPECT_TRUE(stun::fingerprint_matches(refresh.data(), refresh.size()));

  auto corrupted = refresh;
  // Byte 25 lies past the header, so flipping one of its bits must break the fingerprint.
  corrupted[25] ^= 1;
  EXPECT_FALSE(stun::fingerprint_matches(corrupted.data(), corrupted.size()));
}

// Builds a Data indication as the TURN server would send it, holding peer's address and the
// packet, closed by a fingerprint.
std::vector<uint8_t> data_indication(const udp_endpoint& peer, const std::vector<uint8_t>& packet) {
  stun::transaction_id id{};
  stun::builder b(stun::method::data, stun::message_class::indication, id);
  b.add_xor_address(stun::attribute::xor_peer_address, peer).add(stun::attribute::data, packet.data(), packet.size());
  return b.finish_with_fingerprint();
}

TEST(TurnClient, DataIndicationYieldsThePacketAndTheTurnRoute) {
  recording_socket socket;
  turn_client client(socket, turn_server_at);
  std::vector<uint8_t> packet(243);
  randombytes_buf(packet.data(), packet.size());
  const udp_endpoint peer(make_address("198.51.100.20"), 50000);
  auto datagram = data_indication(peer, packet);
  // The buffer has room past the message; only length tells the client where the message ends.
  datagram.resize(2048);
  size_t length = data_indication(peer, packet).size();
  chat_endpoint endpoint;
  // length goes in as the message size and comes back as the payload size.
  ASSERT_TRUE(client.incoming(turn_server_at, datagram.data(), length, endpoint));
  ASSERT_EQ(length, 243u);
  EXPECT_TRUE(std::equal(packet.begin(), packet.end(), datagram.begin()));
  EXPECT_EQ(endpoint.flags, 1u << chat_endpoint::turn_slot);
  EXPECT_EQ(endpoint.slots[chat_endpoint::turn_slot], peer);
  // A Data indication from a peer makes the client route later sends to that peer.
  EXPECT_TRUE(client.routes(peer));

  // The answer to that peer goes back as a Send indication through the server.
  turn_routing_socket routed(socket, [&] { return &client; });
  boost::system::error_code error;
  routed.send_to(peer, packet.data(), packet.size(), error);
  ASSERT_EQ(socket.datagrams.size(), 1u);
  // The reply goes to the TURN server, not the peer, as a Send indication of type 0x0016 with the
  // peer's address and the 243 data bytes.
  EXPECT_EQ(socket.datagrams[0].to, turn_server_at);
  const auto send = stun::parse(socket.datagrams[0].bytes.data(), socket.datagrams[0].bytes.size());
  ASSERT_TRUE(send);
  EXPECT_EQ(send->type, 0x0016);
  EXPECT_EQ(send->xor_address(stun::attribute::xor_peer_address), peer);
  ASSERT_TRUE(send->find(stun::attribute::data));
  EXPECT_EQ(send->find(stun::attribute::data)->length, 243u);
}

TEST(TurnClient, DatagramFromTheServersAddressButAnotherPortIsNotExamined) {
  recording_socket socket;
  turn_client client(socket, turn_server_at);
  auto datagram = data_indication(udp_endpoint(make_address("198.51.100.20"), 50000), {1, 2, 3});
  size_t length = datagram.size();
  chat_endpoint endpoint;
  // Port 3479 instead of 3478: the client refuses the datagram and leaves length alone.
  EXPECT_FALSE(client.incoming(udp_endpoint(turn_server_at.address(), 3479), datagram.data(), length, endpoint));
  EXPECT_EQ(length, datagram.size());
}

}  // namespace
