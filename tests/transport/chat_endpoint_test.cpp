/*
 * Checks the address rules of chat endpoints: which IPv4 and IPv6 addresses count as local, which
 * slot choose_destination picks from the flag bits, when a received source matches a stored
 * record, and into which slot direct_source_endpoint files a sender. Cases are built by
 * endpoint_with, which puts slot i on port 1000 + i, so matching can be checked on port as well as
 * address.
 */
#include "transport/chat_endpoint.h"

#include <gtest/gtest.h>

namespace libcommunicator {
namespace {

using boost::asio::ip::make_address;

struct local_case {
  const char* address;
  bool local;
};

class LocalAddress : public ::testing::TestWithParam<local_case> {};

TEST_P(LocalAddress, ClassifiesPrivateLoopbackAndLinkLocal) {
  EXPECT_EQ(is_local_address(udp_endpoint(make_address(GetParam().address), 1)), GetParam().local) << GetParam().address;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LocalAddress,
    ::testing::Values(local_case{"10.0.0.1", true}, local_case{"11.0.0.1", false}, local_case{"172.16.0.0", true},
                      local_case{"172.31.255.255", true}, local_case{"172.32.0.0", false},
                      local_case{"192.168.1.1", true}, local_case{"192.169.0.1", false},
                      local_case{"169.254.3.4", true}, local_case{"127.0.0.2", true}, local_case{"8.8.8.8", false},
                      local_case{"::1", true}, local_case{"fe80::1", true}, local_case{"febf::1", true},
                      local_case{"fec0::1", false}, local_case{"ff02::1", true}, local_case{"ff12::1", true},
                      local_case{"ff05::1", false}, local_case{"2001:db8::1", false}));

// Slot i gets the given address on port 1000 + i, so a port alone tells which slot a match came
// from; flags and token are copied as given, and unset slots keep their default.
chat_endpoint endpoint_with(std::initializer_list<std::pair<int, const char*>> slots, uint8_t flags,
                            std::string token = "") {
  chat_endpoint e;
  for (auto [slot, address] : slots) e.slots[slot] = udp_endpoint(make_address(address), 1000 + slot);
  e.flags = flags;
  e.token = token;
  return e;
}

struct destination_case {
  const char* name;
  chat_endpoint endpoint;
  const char* address;
  bool relay;
};

class Destination : public ::testing::TestWithParam<destination_case> {};

TEST_P(Destination, FollowsFlagsThenSetSlots) {
  const auto& c = GetParam();
  const destination d = choose_destination(c.endpoint);
  EXPECT_EQ(d.address.address().to_string(), c.address);
  EXPECT_EQ(d.via_relay, c.relay);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Destination,
    ::testing::Values(
        destination_case{"first_flagged", endpoint_with({{0, "192.168.0.2"}, {1, "127.0.0.9"}}, 0b11), "192.168.0.2", false},
        destination_case{"flag_skips_slot0", endpoint_with({{0, "192.168.0.2"}, {1, "127.0.0.9"}}, 0b10), "127.0.0.9", false},
        destination_case{"flag_on_unset_slot", endpoint_with({{1, "127.0.0.9"}}, 0b01), "127.0.0.9", false},
        destination_case{"relay_needs_token", endpoint_with({{3, "127.0.0.5"}}, 0b1000), "0.0.0.0", false},
        destination_case{"relay_with_token", endpoint_with({{3, "127.0.0.5"}}, 0b1000, "tok"), "127.0.0.5", true},
        destination_case{"ipv6_is_set", endpoint_with({{2, "::1"}}, 0), "::1", false},
        destination_case{"nothing", chat_endpoint{}, "0.0.0.0", false}),
    [](const auto& info) { return info.param.name; });

TEST(SourceCheck, NeedsAKnownAddressAndPortInAnySlot) {
  const chat_endpoint record = endpoint_with({{0, "127.0.0.1"}, {1, "127.0.0.9"}}, 0b11);
  EXPECT_TRUE(source_matches(record, direct_source_endpoint(udp_endpoint(make_address("127.0.0.1"), 1000))));
  // Same address, port 1001 instead of 1000: address and port must both match one slot.
  EXPECT_FALSE(source_matches(record, direct_source_endpoint(udp_endpoint(make_address("127.0.0.1"), 1001))));
  // A peer's "local" address outside the private ranges (its interface address) arrives
  // filed as public: the same address and port still match.
  const chat_endpoint published = endpoint_with({{0, "192.0.2.2"}}, 0b01);
  EXPECT_TRUE(source_matches(published, direct_source_endpoint(udp_endpoint(make_address("192.0.2.2"), 1000))));
  EXPECT_FALSE(source_matches(published, direct_source_endpoint(udp_endpoint(make_address("192.0.2.3"), 1000))));
  // Two empty records never match, so an unset slot is not taken as equal to another unset slot.
  EXPECT_FALSE(source_matches(chat_endpoint{}, chat_endpoint{}));
}

TEST(DirectSource, LocalSendersTakeSlotZero) {
  const auto local = direct_source_endpoint(udp_endpoint(make_address("192.168.1.4"), 7));
  EXPECT_EQ(local.flags, 1);
  EXPECT_EQ(local.slots[0].port(), 7);
  const auto remote = direct_source_endpoint(udp_endpoint(make_address("8.8.4.4"), 7));
  EXPECT_EQ(remote.flags, 2);
  EXPECT_EQ(remote.slots[1].port(), 7);
}

}  // namespace
}  // namespace libcommunicator
