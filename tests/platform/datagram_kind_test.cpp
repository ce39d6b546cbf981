// The external socket's sorting rules, one datagram per row.
#include "platform/datagram_kind.h"

#include <gtest/gtest.h>

#include <string>

namespace libcommunicator {
namespace {

using namespace std::string_literals;

// One row of the table: a readable row name, the datagram's bytes, what the socket knows about who
// sent it, and the kind `classify_datagram` must return.
struct SortCase {
  const char* name;
  std::string bytes;
  datagram_sender sender;
  datagram_kind kind;
};

// The same bytes can sort differently by sender; `anyone` leaves every flag at its default, and
// each of the other two sets one flag.
const datagram_sender anyone{};
const datagram_sender relay_server{.relay_server = true};
const datagram_sender turn_server{.turn_server = true};

// 8 header bytes plus 12 padding bytes make 20; the row that cuts this to 19 bytes must fall
// through to halite. The `s` suffix keeps the embedded zero bytes, which a plain `const char*`
// would end at.
const std::string stun_success = "\x01\x01\x00\x00\x21\x12\xA4\x42"s + std::string(12, 'x');
// The literal is split after `\x01` so that the following `1` is not read into the hex escape.
const std::string dht_ping = "d1:ad2:id20:aaaaaaaaaaaaaaaaaaaae1:q4:ping1:t4:abcd1:v4:ct\x00\x01" "1:y1:qe"s;
const std::string dht_reply_with_ip =
    "d2:ip6:\x7f\x00\x00\x01\x1f\x90" "1:rd2:id20:bbbbbbbbbbbbbbbbbbbbe1:t4:abcd1:v4:ct\x00\x01" "1:y1:re"s;
// Dictionary-shaped: from anyone but the relay server it sorts as dht, from the relay server as
// relay.
const std::string relay_ping_reply = "d2:ip6:\x7f\x00\x00\x01\x1f\x90" "1:q4:ping1:t8:123456785:token4:wxyze"s;
// The `"TSYH\x00" "D..."` split stops `\x00D` from being read as a single hex escape. This
// datagram does not end in `e`, so from anyone else it is halite, not dht.
const std::string relay_forward = "d1:q7:forward5:token4:wxyze"s + "TSYH\x00" "Dpayload"s;
// 8 leading bytes plus 235 filler bytes make 243 bytes.
const std::string halite_request = "TSYH\x00Q\x00\x01"s + std::string(235, '\x05');

class DatagramSort : public ::testing::TestWithParam<SortCase> {};

TEST_P(DatagramSort, GoesToItsHandler) {
  const SortCase& c = GetParam();
  // `classify_datagram` is called a second time only so that a failure prints the kind it actually
  // got.
  EXPECT_EQ(classify_datagram(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), c.sender), c.kind)
      << to_string(classify_datagram(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), c.sender));
}

// The row's name becomes the test name, so names must stay unique and use only letters, digits and
// underscores. The three `dht_shape` rows pin the length limit: `d1:a` plus 16 bytes plus `e` is
// 21 bytes and sorts as dht, while 20 bytes sorts as halite.
INSTANTIATE_TEST_SUITE_P(
    Platform, DatagramSort,
    ::testing::Values(
        SortCase{"dht_query", dht_ping, anyone, datagram_kind::dht},
        SortCase{"dht_reply_with_ip", dht_reply_with_ip, anyone, datagram_kind::dht},
        SortCase{"dht_shape_of_21_bytes", "d1:a" + std::string(16, 'x') + "e", anyone, datagram_kind::dht},
        SortCase{"dht_shape_of_20_bytes_is_the_transports", "d1:a" + std::string(15, 'x') + "e", anyone,
                 datagram_kind::halite},
        SortCase{"two_digit_first_key_is_the_transports", "d10:" + std::string(20, 'x') + "e", anyone,
                 datagram_kind::halite},
        SortCase{"dictionary_without_final_e_is_the_transports", "d1:a" + std::string(20, 'x'), anyone,
                 datagram_kind::halite},
        SortCase{"relay_ping_reply_from_relay_server", relay_ping_reply, relay_server, datagram_kind::relay},
        SortCase{"relay_forward_from_relay_server", relay_forward, relay_server, datagram_kind::relay},
        SortCase{"relay_ping_reply_from_anyone_else_is_dht_shaped", relay_ping_reply, anyone, datagram_kind::dht},
        SortCase{"relay_forward_from_anyone_else", relay_forward, anyone, datagram_kind::halite},
        SortCase{"dht_reply_from_relay_server_goes_to_the_relay_client", dht_ping, relay_server,
                 datagram_kind::relay},
        SortCase{"halite_from_relay_server", halite_request, relay_server, datagram_kind::halite},
        SortCase{"stun_from_turn_server", stun_success, turn_server, datagram_kind::turn},
        SortCase{"stun_from_anyone_else", stun_success, anyone, datagram_kind::halite},
        SortCase{"stun_header_cut_short", stun_success.substr(0, 19), turn_server, datagram_kind::halite},
        SortCase{"stun_without_cookie", std::string(20, '\x01'), turn_server, datagram_kind::halite},
        SortCase{"channel_data_from_turn_server", "\x40\x00\x00\x04" "abcd"s + std::string(12, 'x'), turn_server,
                 datagram_kind::halite},
        SortCase{"halite_from_turn_server", halite_request, turn_server, datagram_kind::halite},
        SortCase{"halite_request", halite_request, anyone, datagram_kind::halite},
        SortCase{"d_and_e_without_colon_is_the_transports", "d" + std::string(19, 'x') + "e", anyone,
                 datagram_kind::halite},
        SortCase{"empty_from_relay_server", "", relay_server, datagram_kind::halite},
        SortCase{"hello", "hello", anyone, datagram_kind::halite}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace libcommunicator
