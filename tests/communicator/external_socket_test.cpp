// The external socket's sorting of datagrams: bencoded-looking ones longer than 20 bytes
// go to the DHT node, others to the secure transport; the node's state is saved to
// dht.dat when the communicator stops.
#include "log_capture.h"
#include "platform/deployment.h"
#include "scripted_ua.h"

#include <gtest/gtest.h>

namespace {

using namespace scripted;
namespace fs = std::filesystem;

TEST(ExternalSocket, DhtDatagramsGoToTheNodeAndItsStateIsSavedAtStop) {
  auto d = tsy::default_deployment();
  d.routers = {{"127.0.0.1", 9}};
  tsy::set_deployment(d);
  log_capture log;
  const fs::path folder = fs::temp_directory_path() / ("tessary-external-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  {
    node n(folder);
    n.start();
    ASSERT_TRUE(log.wait_for("listening on port " + std::to_string(n.comm.sip_port()) + " locally"));
    boost::asio::io_context io;
    udp::socket peer(io, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    const udp::endpoint to(boost::asio::ip::address_v4::loopback(), n.comm.dht_port());
    const std::string external = "<=== [external] 127.0.0.1:" + std::to_string(peer.local_endpoint().port());

    struct { std::string datagram; bool to_transport; } cases[] = {
        {"d1:ad2:id20:xxxxxxxxxxxxxxxxxxxxe1:q4:ping1:t2:aa1:y1:qe", false},
        {"d1:" + std::string(17, 'x') + "e", false},  // 21 bytes
        {"d1:" + std::string(16, 'x') + "e", true},   // 20 bytes
        {"d" + std::string(19, 'x') + "e", true},     // third byte not ':'
        {"hello", true},
    };
    int expected = 0;
    for (const auto& c : cases) {
      peer.send_to(boost::asio::buffer(c.datagram), to);
      if (c.to_transport) {
        ++expected;
        ASSERT_TRUE(log.wait_for(external)) << c.datagram;
      }
      // The next datagram's handling shows that this one was handled.
      const std::string probe = "probe";
      peer.send_to(boost::asio::buffer(probe), to);
      ++expected;
      EXPECT_TRUE(log.wait_for_count(external, expected)) << c.datagram;
      EXPECT_EQ(log.count(external), expected) << c.datagram;
    }
  }
  EXPECT_TRUE(fs::exists(folder / "dht.dat"));
  fs::remove_all(folder);
}

}  // namespace
