// A scripted user agent on a real loopback socket against a running communicator: the
// answers and NOTIFYs it receives, as the templates write them.
#include "sip/sip_packet.h"
#include "log_capture.h"
#include "platform/deployment.h"
#include "scripted_ua.h"

#include <gtest/gtest.h>

namespace {

using namespace scripted;
using libcommunicator::sip::packet;
namespace fs = std::filesystem;

TEST(LoopbackDialect, RegisterSubscribePublishAndUndeliverableMessage) {
  auto d = tsy::default_deployment();
  d.routers = {{"127.0.0.1", 9}};
  tsy::set_deployment(d);
  log_capture log;
  const fs::path folder = fs::temp_directory_path() / ("tessary-dialect-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  {
    node n(folder);
    n.start();
    user_agent ua(n.comm.sip_port());
    const std::string port = std::to_string(ua.port()), sip_port = std::to_string(n.comm.sip_port());

    // Before REGISTER a SUBSCRIBE is not answered: the first answer is the REGISTER's.
    ua.send(subscribe_request("alice", "alice", ua.port()));
    ua.send(register_request("alice", ua.port()));
    const std::string registered = ua.wait_for("");
    packet r(registered, false);
    const std::string tag = r.header("sip-etag");
    EXPECT_EQ(registered, "SIP/2.0 200 OK\r\nSip-etag: " + tag + "\r\nVia: SIP/2.0/UDP 127.0.0.1:" + port +
                              ";branch=z9hG4bKr\r\nFrom: <sip:alice@127.0.0.1:" + port + ">;tag=1\r\nto: <sip:alice@127.0.0.1:" +
                              port + ">;tag=" + tag + "\r\nCall-ID: reg-alice\r\nCSeq: 1 REGISTER\r\nContact: <sip:alice@127.0.0.1:" +
                              port + ">\r\nExpires: 300\r\ncontent-length: 0\r\n\r\n");
    EXPECT_TRUE(fs::exists(folder / "settings.dat"));  // the identity was created and stored

    ua.send(subscribe_request("alice", "alice", ua.port()));
    const std::string accepted = ua.wait_for("SIP/2.0 200 OK");
    const std::string notify = ua.wait_for("NOTIFY");
    ASSERT_FALSE(notify.empty());
    packet a(accepted, false), nt(notify, false);
    EXPECT_EQ(nt.uri(), "sip:alice@127.0.0.1");
    EXPECT_EQ(nt.header("from"), "<sip:alice@127.0.0.1>;tag=" + a.header("sip-etag"));
    EXPECT_EQ(nt.header("via").rfind("SIP/2.0/UDP 127.0.0.1:" + sip_port + ";branch=noforward", 0), 0u);
    EXPECT_EQ(nt.header("call-id"), "sub-alice");
    const std::string state = nt.header("subscription-state");
    EXPECT_TRUE(state == "active;expires=600" || state == "active;expires=599") << state;
    EXPECT_NE(nt.body().find("<impp:basic>open</impp:basic>"), std::string::npos);

    // The user agent's answer to our NOTIFY carries our branch and is dropped.
    ua.send("SIP/2.0 200 OK\r\nVia: " + nt.header("via") + "\r\nTo: x\r\nCall-ID: sub-alice\r\nCSeq: 1 NOTIFY\r\n\r\n");
    ua.send(message_request(std::string(64, 'e'), "alice", ua.port(), "m404", "hi"));
    const std::string not_found = ua.wait_for("SIP/2.0 ");
    EXPECT_EQ(not_found.rfind("SIP/2.0 404 Not Found\r\n", 0), 0u) << not_found;
    EXPECT_EQ(packet(not_found, false).header("call-id"), "m404");
  }
  fs::remove_all(folder);
}

}  // namespace
