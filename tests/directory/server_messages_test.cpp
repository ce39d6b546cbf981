// Request bodies and answer status of the registration-server exchanges.
#include <gtest/gtest.h>

#include "directory/server_messages.h"

namespace {

using libcommunicator::BencEntity;
using libcommunicator::request_body_writer;
using libcommunicator::response_status;

// One bencoded answer body and the status response_status must return for it.
struct status_case {
  const char* name;
  std::string body;
  int status;
};

// A valid answer is a bencoded dictionary (d...e) holding an integer (i...e) under "status". Every
// body that fails to decode, or has no integer status, yields -255. 4294967297 is 2^32 + 1, and
// the expected 1 is its low 32 bits.
const status_case status_cases[] = {
    {"StatusOne", "d6:statusi1ee", 1},
    {"StatusZero", "d6:statusi0ee", 0},
    {"NegativeStatus", "d6:statusi-1ee", -1},
    {"LowThirtyTwoBits", "d6:statusi4294967297ee", 1},
    {"EmptyList", "le", -255},
    {"EmptyBody", "", -255},
    {"NoStatus", "d7:resultsdee", -255},
    {"StatusAsString", "d6:status1:1e", -255},
    {"Truncated", "d6:statusi1e", -255},
    {"NotBencoding", "<html>502</html>", -255},
    {"OtherEntriesKept", "d7:resultsd1:a1:be6:statusi1ee", 1},
};

class ResponseStatus : public ::testing::TestWithParam<status_case> {};

TEST_P(ResponseStatus, FromWholeBody) {
  BencEntity answer;
  EXPECT_EQ(response_status(GetParam().body, answer), GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(Cases, ResponseStatus, ::testing::ValuesIn(status_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Besides the status, response_status leaves the decoded dictionary in its second argument, other
// entries included.
TEST(ResponseStatus, DecodedDictionaryStaysAvailable) {
  BencEntity answer;
  ASSERT_EQ(response_status("d7:resultsd1:a1:be6:statusi1ee", answer), 1);
  ASSERT_NE(answer.FindDict("results"), nullptr);
  EXPECT_EQ(answer.FindDict("results")->Find("a")->GetView(), "b");
}

// Values are written as length-prefixed byte strings, so the zero bytes in key pass through
// unchanged.
TEST(RequestBody, ValuesKeepEveryByteIncludingZeros) {
  request_body_writer body(1024);
  const std::string key("\0\x01\0\xff", 4);
  ASSERT_TRUE(body.add("id", "email:a@b.cd"));
  ASSERT_TRUE(body.add("pubkey", key));
  ASSERT_TRUE(body.add("token", "ABC"));
  ASSERT_TRUE(body.finish());
  const std::string written(reinterpret_cast<const char*>(body.data()), static_cast<size_t>(body.size()));
  // Entries appear in the order added, which here is already sorted, with a closing "e".
  EXPECT_EQ(written, "d2:id12:email:a@b.cd6:pubkey4:" + key + "5:token3:ABCe");
  BencEntity decoded;
  // The body decodes but has no status entry, hence -255.
  ASSERT_EQ(response_status(written, decoded), -255);  // no status, but it decodes
  EXPECT_EQ(decoded.Find("pubkey")->GetView(), key);
}

TEST(RequestBody, AnEntryThatDoesNotFitFailsTheBody) {
  // "d" + "2:id" + "6:123456" = 13 bytes, then "e" needs a 14th.
  request_body_writer exact(14);
  ASSERT_TRUE(exact.add("id", "123456"));
  EXPECT_TRUE(exact.finish());
  // One byte short: the entry fits, but finish has no room for the closing "e".
  request_body_writer short_one(13);
  ASSERT_TRUE(short_one.add("id", "123456"));
  EXPECT_FALSE(short_one.finish());
  request_body_writer too_long(300);
  // A 300-byte value plus its length prefix cannot fit in 300 bytes. After that failure, later
  // adds and finish fail too.
  EXPECT_FALSE(too_long.add("id", std::string(300, 'x')));
  EXPECT_FALSE(too_long.add("z", "later entries do not rescue it"));
  EXPECT_FALSE(too_long.finish());
}

// Bencoded dictionary keys must be sorted; "token" before "id" makes finish fail.
TEST(RequestBody, KeysOutOfOrderFail) {
  request_body_writer body(100);
  body.add("token", "a");
  body.add("id", "b");
  EXPECT_FALSE(body.finish());
}

}  // namespace
