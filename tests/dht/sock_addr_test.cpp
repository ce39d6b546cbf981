// DHT addresses: the compact forms and the local ranges the voter ignores.
#include "dht/sock_addr.h"

#include <gtest/gtest.h>

#include <string>

namespace libcommunicator {
namespace {

// One parse case. When valid is false, only the failure is checked; v4, port and text are read
// only for valid cases.
struct CompactCase {
  const char* name;
  std::string bytes;
  bool valid;
  bool v4;
  uint16_t port;
  std::string text;
};

class CompactForms : public ::testing::TestWithParam<CompactCase> {};

TEST_P(CompactForms, Parse) {
  const auto& c = GetParam();
  // The string's bytes go in unchanged. This lets the cases hold embedded zero bytes, which is why
  // they are built with explicit lengths.
  auto a = SockAddr::FromCompact(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size());
  ASSERT_EQ(a.has_value(), c.valid);
  if (!a) return;
  EXPECT_EQ(a->IsV4(), c.v4);
  EXPECT_EQ(a->port, c.port);
  EXPECT_EQ(a->ToString(), c.text);
  // Only the 6- and 18-byte forms carry a port, so only they can round-trip. A 4- or 16-byte input
  // would come back longer, with the port appended. out is sized for the larger form, and the
  // string is cut to the length WriteCompact returns.
  if (c.bytes.size() == 6 || c.bytes.size() == 18) {
    uint8_t out[18];
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), a->WriteCompact(out)), c.bytes);
  }
}

// 4 and 16 bytes parse with port 0, and 6 and 18 bytes add the trailing two-byte port. Five bytes
// and the empty input match neither length and must be rejected. The last argument names each
// instance after its name field.
INSTANTIATE_TEST_SUITE_P(
    Addr, CompactForms,
    ::testing::Values(CompactCase{"Ipv4", std::string("\xCB\x00\x71\x07", 4), true, true, 0, "203.0.113.7:0"},
                      CompactCase{"Ipv4Port", std::string("\xCB\x00\x71\x07\x1A\xE1", 6), true, true, 6881,
                                  "203.0.113.7:6881"},
                      CompactCase{"Ipv6", std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x01", true,
                                  false, 0, "[2001:db8::1]:0"},
                      CompactCase{"Ipv6Port",
                                  std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x01\x1A\xE1", true,
                                  false, 6881, "[2001:db8::1]:6881"},
                      CompactCase{"FiveBytes", std::string(5, '\1'), false, false, 0, ""},
                      CompactCase{"Empty", "", false, false, 0, ""}),
    [](const ::testing::TestParamInfo<CompactCase>& info) { return info.param.name; });

struct LocalCase {
  const char* text;
  bool local;
};

class LocalRanges : public ::testing::TestWithParam<LocalCase> {};

// Builds the address from the text by hand instead of through a parser. Dotted text becomes IPv4,
// and text with a colon becomes one of the fixed IPv6 byte tables below.
TEST_P(LocalRanges, Classify) {
  const std::string t = GetParam().text;
  SockAddr a;
  if (t.find(':') == std::string::npos) {
    unsigned b[4];
    ASSERT_EQ(std::sscanf(t.c_str(), "%u.%u.%u.%u", &b[0], &b[1], &b[2], &b[3]), 4);
    a = SockAddr::FromV4(b[0] << 24 | b[1] << 16 | b[2] << 8 | b[3], 1);
  } else {
    // All 16 bytes are cleared first, so ::1 only needs its last byte set.
    a.bytes = {};
    if (t == "::1") a.bytes[15] = 1;
    if (t == "fe80::1") a.bytes = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (t == "febf::1") a.bytes = {0xFE, 0xBF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (t == "fec0::1") a.bytes = {0xFE, 0xC0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (t == "2001:db8::1") a.bytes = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  }
  EXPECT_EQ(a.IsLocal(), GetParam().local) << t;
}

INSTANTIATE_TEST_SUITE_P(Addr, LocalRanges,
                         ::testing::Values(LocalCase{"10.1.2.3", true}, LocalCase{"172.16.0.1", true},
                                           LocalCase{"172.31.255.255", true}, LocalCase{"172.32.0.1", false},
                                           LocalCase{"192.168.1.20", true}, LocalCase{"192.169.0.1", false},
                                           LocalCase{"169.254.9.9", true}, LocalCase{"127.0.0.1", true},
                                           LocalCase{"203.0.113.7", false}, LocalCase{"::1", true},
                                           LocalCase{"fe80::1", true}, LocalCase{"febf::1", true},
                                           LocalCase{"fec0::1", true}, LocalCase{"2001:db8::1", false}));

// Unspecified depends only on the address. A zero address with port 5 is unspecified, and address
// 1 with port 0 is not.
TEST(SockAddrTest, Unspecified) {
  EXPECT_TRUE(SockAddr::FromV4(0, 5).IsUnspecified());
  EXPECT_TRUE(SockAddr{}.IsUnspecified());
  EXPECT_FALSE(SockAddr::FromV4(1, 0).IsUnspecified());
}

}  // namespace
}  // namespace libcommunicator
