// The handshake and the data path across a forwarding socket pair that drops and swaps
// datagrams, as a lossy path between two devices would.
#include "manager_fixture.h"

#include <functional>
#include <optional>
#include <set>

namespace libcommunicator::testing {
namespace {

// Datagrams from A reach `toward_a` and leave `toward_b` for B, and back.
class lossy_forwarder {
 public:
  // Both sockets bind ephemeral loopback ports and are non-blocking, so drain stops once nothing
  // waits.
  lossy_forwarder(boost::asio::io_context& io, udp_endpoint b)
      : toward_a_(io, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)),
        toward_b_(io, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)),
        b_(b) {
    toward_a_.non_blocking(true);
    toward_b_.non_blocking(true);
  }
  udp_endpoint address_for_a() const { return toward_a_.local_endpoint(); }

  // Reads every waiting datagram from both sides and returns how many. A's address is learned from
  // the source of its datagrams, since B is the only fixed destination.
  int drain() {
    int n = 0;
    char buffer[4096];
    udp::endpoint from;
    boost::system::error_code error;
    for (size_t size; size = toward_a_.receive_from(boost::asio::buffer(buffer), from, 0, error), !error; ++n) {
      a_ = from;
      pass(std::string(buffer, size), a_to_b_, toward_b_, b_);
    }
    // B only ever sees the B-facing socket as sender, so its datagrams arrive there and go on to
    // the last address A used.
    for (size_t size; size = toward_b_.receive_from(boost::asio::buffer(buffer), from, 0, error), !error; ++n)
      pass(std::string(buffer, size), b_to_a_, toward_a_, a_);
    return n;
  }
  // Sends any DATA packet still held back waiting for a partner to swap with.
  void flush() {
    for (auto* d : {&a_to_b_, &b_to_a_})
      if (d->held) {
        (d == &a_to_b_ ? toward_b_ : toward_a_).send_to(boost::asio::buffer(*d->held), d == &a_to_b_ ? b_ : a_);
        d->held.reset();
      }
  }
  // Every DATA packet this forwarder threw away, kept by its exact bytes.
  std::set<std::string> dropped_data;

 private:
  struct direction {
    int handshakes = 0;
    int data = 0;
    std::optional<std::string> held;
  };

  // Drops the first handshake packet of each direction and every fifth DATA, swaps the
  // other DATA packets in pairs.
  void pass(const std::string& packet, direction& d, udp::socket& out, const udp_endpoint& to) {
    // Byte 5 carries the packet type; 'D' marks DATA and anything else counts as handshake.
    if (packet[5] != 'D') {
      if (d.handshakes++ == 0) return;
      out.send_to(boost::asio::buffer(packet), to);
      return;
    }
    // Per direction, DATA indices 4, 9, 14 and so on are dropped. Of the rest, 0 is sent after 1,
    // 2 after 3, 5 after 6, so a held packet can wait across a drop.
    if (d.data++ % 5 == 4) {
      dropped_data.insert(packet);
      return;
    }
    if (!d.held) {
      d.held = packet;
      return;
    }
    out.send_to(boost::asio::buffer(packet), to);
    out.send_to(boost::asio::buffer(*d.held), to);
    d.held.reset();
  }

  udp::socket toward_a_, toward_b_;
  udp_endpoint a_, b_;
  direction a_to_b_, b_to_a_;
};

class LossyLink : public ManagerPair {
 protected:
  void pump_all() {
    // Loops until a full pass over both peers and the forwarder moves no datagram.
    while (a.drain() + b.drain() + relay.drain() > 0) {
    }
  }
  // Declared after the base's peers, so b already exists when its address is taken.
  lossy_forwarder relay{io, b.address()};
};

TEST_F(LossyLink, HandshakeAndDataCompleteDespiteLossAndReordering) {
  chat_endpoint via;
  // A reaches B only through the forwarder's A-facing socket; flags 1 selects slot 0 alone.
  via.slots[0] = relay.address_for_a();
  via.flags = 1;
  const uint32_t id = a.manager->connect(via, b.keys.public_key);
  // Each round pumps, moves the fake clock half a second and ticks A, so lost handshake packets
  // get sent again; at most ten rounds.
  for (int step = 0; step < 10 && a.manager->has_pending(); ++step) {
    pump_all();
    now += ticks_per_second / 2;
    a.manager->tick();
  }
  pump_all();
  ASSERT_FALSE(a.manager->has_pending());
  ASSERT_EQ(a.manager->established_count(), 1u);
  ASSERT_EQ(b.manager->established_count(), 1u);
  EXPECT_GE(a.recorder.count_of('Q'), 3u);  // the first REQUEST and the first CHALLENGE were lost

  constexpr int messages = 40;
  for (int i = 0; i < messages; ++i) {
    const std::string text = "a->b " + std::to_string(i);
    a.manager->send(id, text.data(), static_cast<int>(text.size()), b.keys.public_key);
    pump_all();
  }
  relay.flush();
  pump_all();
  const auto at_b = b.data_events();
  ASSERT_FALSE(at_b.empty());
  // B's own id for this connection is taken from its first data event.
  const uint32_t b_id = at_b[0].id;
  for (int i = 0; i < messages; ++i) {
    const std::string text = "b->a " + std::to_string(i);
    b.manager->send(b_id, text.data(), static_cast<int>(text.size()), a.keys.public_key);
    pump_all();
  }
  relay.flush();
  pump_all();

  // Every DATA that was not dropped opened, out of order or not; none twice.
  std::multiset<std::string> got_b, got_a;
  for (const auto& e : b.data_events()) got_b.insert(e.data);
  for (const auto& e : a.data_events()) got_a.insert(e.data);
  EXPECT_EQ(got_b.size() + got_a.size() + relay.dropped_data.size(), 2u * messages);
  // Every fifth of the 40 packets per direction is dropped, leaving 32.
  EXPECT_EQ(got_b.size(), messages - messages / 5u);
  EXPECT_EQ(got_a.size(), messages - messages / 5u);
  EXPECT_EQ(std::set<std::string>(got_b.begin(), got_b.end()).size(), got_b.size());
  EXPECT_EQ(b.manager->stats().rejected + a.manager->stats().rejected, 0u);
  bool reordered = false;
  const auto in_b = b.data_events();
  // Texts compare as strings; any pair received in falling order sets the flag.
  for (size_t i = 1; i < in_b.size(); ++i) reordered |= in_b[i].data < in_b[i - 1].data;
  EXPECT_TRUE(reordered);
}

}  // namespace
}  // namespace libcommunicator::testing
