// The flat decoder of the DHT's receive path against the entity decoder: the same inputs
// decode, to the same position and the same values, with the same raw-value spans; and
// its readers answer as the entity readers do.
#include <gtest/gtest.h>

#include <string>

#include "bencode/benc_tokens.h"
#include "bencode/bencode.h"

namespace libcommunicator {
namespace {

// Views the string's bytes as unsigned; the pointers stay valid only while that string lives
// unchanged.
const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// One input for both decoders: the name becomes the test's name, decodes says whether both must
// accept it, and value is the expected canonical re-encoding.
struct Case {
  const char* name;
  std::string input;
  bool decodes;
  std::string value;  // canonical encoding of what it decodes to
};

class FlatMatchesTree : public ::testing::TestWithParam<Case> {};

// Both decoders must return the same end pointer, nullptr when they reject, so the trailing-bytes
// case checks that both stop at the same byte; on success the flat root, turned back into an
// entity, must re-encode to the same bytes as the tree.
TEST_P(FlatMatchesTree, SameOutcomeSameValue) {
  const Case& c = GetParam();
  const uint8_t* begin = Bytes(c.input);
  const uint8_t* end = begin + c.input.size();
  BencEntity tree;
  const uint8_t* tree_end = Decode(begin, tree, end);
  BencTokens flat;
  const uint8_t* flat_end = flat.Decode(begin, end);
  EXPECT_EQ(flat_end, tree_end);
  EXPECT_EQ(flat_end != nullptr, c.decodes);
  if (!flat_end) return;
  EXPECT_EQ(EncodeToString(ToEntity(flat.Root())), c.value);
  EXPECT_EQ(EncodeToString(tree), c.value);
}

// Worked cases: bare integers and strings are rejected at the top; "li-5ei12xeiee" decodes as -5,
// 12 and 0 ("i12xe" stops at 12, "ie" is 0); "d1:bi1e1:ai2e1:bi3ee" keeps b=3, the last value
// given; a key repeating the one just before it is rejected.
INSTANTIATE_TEST_SUITE_P(
    Inputs, FlatMatchesTree,
    ::testing::Values(Case{"BareInteger", "i12e", false, ""}, Case{"BareString", "3:abc", false, ""},
                      Case{"Empty", "", false, ""}, Case{"EmptyList", "le", true, "le"},
                      Case{"EmptyDictWithTrailingBytes", "dexyz", true, "de"},
                      Case{"LenientIntegers", "li-5ei12xeiee", true, "li-5ei12ei0ee"},
                      Case{"StringPastTheEnd", "l5:abce", false, ""}, Case{"NonDigitInLength", "l3a:bce", false, ""},
                      Case{"LeadingZeroLength", "l03:abce", true, "l3:abce"},
                      Case{"KeyRepeatsThePreviousKey", "d1:a1:b1:a1:ce", false, ""},
                      Case{"KeyRepeatedLaterKeepsTheLastValue", "d1:bi1e1:ai2e1:bi3ee", true, "d1:ai2e1:bi3ee"},
                      Case{"KeyRepeatsTheSmallestAfterANestedContainer", "d1:ai1e1:ble1:ai2ee", false, ""},
                      Case{"KeyAfterANestedContainerThatIsNotTheSmallest", "d1:ble1:ai1e1:bi2ee", true,
                           "d1:ai1e1:bi2ee"},
                      Case{"IntegerKey", "di1ei2ee", false, ""}, Case{"MissingValue", "d1:ae", false, ""},
                      Case{"UnclosedInteger", "li12", false, ""}, Case{"UnclosedList", "l1:a", false, ""},
                      Case{"UnknownCharacter", "lxe", false, ""},
                      Case{"Nested", "d1:ald1:xi-0eee1:b0:e", true, "d1:ald1:xi0eee1:b0:e"},
                      Case{"HugeLength", "l99999999999999999999999:xe", false, ""}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Expected raw bytes of the first value found at a.v or r.v.
struct SpanCase {
  const char* name;
  std::string input;
  std::string span;  // empty: none
};

class FlatSpans : public ::testing::TestWithParam<SpanCase> {};

// The flat FirstSpan must point at exactly the same bytes of the input as the capturing tree
// decoder, so begin and end are compared as pointers; a null begin means neither found a value.
TEST_P(FlatSpans, SameSpanAsTheCapturingDecoder) {
  const SpanCase& c = GetParam();
  const std::vector<BencKeyPath> paths{{"a", "v"}, {"r", "v"}};
  const uint8_t* begin = Bytes(c.input);
  BencEntity tree;
  BencSpan tree_span;
  ASSERT_NE(DecodeCapturingSpan(begin, tree, begin + c.input.size(), paths, tree_span), nullptr);
  BencTokens flat;
  ASSERT_NE(flat.Decode(begin, begin + c.input.size()), nullptr);
  const BencSpan span = FirstSpan(flat, paths);
  EXPECT_EQ(span.begin, tree_span.begin);
  EXPECT_EQ(span.end, tree_span.end);
  EXPECT_EQ(span.begin ? std::string(span.begin, span.end) : std::string(), c.span);
}

// In "FirstPathInInputOrderWins" r comes first in the input, so its i1e wins although a.v is
// listed first; in "AFirstBranchWithoutV" the first a has no v and the later a supplies i2e.
INSTANTIATE_TEST_SUITE_P(
    Inputs, FlatSpans,
    ::testing::Values(SpanCase{"ListUnderA", "d1:ad1:vli1eee1:y1:qe", "li1ee"},
                      SpanCase{"StringUnderR", "d1:rd2:id2:xx1:v3:abce1:y1:re", "3:abc"},
                      SpanCase{"FirstPathInInputOrderWins", "d1:rd1:vi1ee1:ad1:vi2eee", "i1e"},
                      SpanCase{"NotDirectlyUnderA", "d1:ad1:xd1:vi1eeee", ""},
                      SpanCase{"VAtTheTopIsNotAPath", "d1:vi1ee", ""},
                      SpanCase{"AFirstBranchWithoutV", "d1:ad1:xi1ee1:bi0e1:ad1:vi2eee", "i2e"}),
    [](const ::testing::TestParamInfo<SpanCase>& info) { return std::string(info.param.name); });

// Input: id is 20 bytes, k=-7, l=[1, "xy", {z: ""}], seq does not fit 32 bits, s is an empty
// string.
TEST(FlatReaders, AnswerAsTheEntityReadersDo) {
  const std::string input = "d2:id20:aaaaaaaaaaaaaaaaaaaa1:ki-7e1:l" "li1e2:xyd1:z0:ee3:seqi99999999999e1:s0:e";
  BencTokens flat;
  ASSERT_NE(flat.Decode(Bytes(input), Bytes(input) + input.size()), nullptr);
  BencEntity tree;
  ASSERT_NE(Decode(Bytes(input), tree, Bytes(input) + input.size()), nullptr);
  const BencValue root = flat.Root();
  ASSERT_TRUE(root.IsDict());
  EXPECT_NE(root.FindBytesExact("id", 20), nullptr);
  EXPECT_EQ(root.FindBytesExact("id", 19), nullptr);
  EXPECT_EQ(root.FindBytesExact("s", 0), nullptr);  // empty strings never match
  // Set to a non-zero value first, so that reading 0 afterwards proves FindBytes wrote it.
  size_t length = 7;
  ASSERT_NE(root.FindBytes("s", &length), nullptr);  // an empty string is still a string
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(root.FindInt("k", 1), -7);
  EXPECT_EQ(root.FindInt("id", 1), 1);  // a string is no integer
  EXPECT_EQ(root.FindInt("absent", 5), 5);
  EXPECT_EQ(root.FindInt64("seq", 0), 99999999999);
  EXPECT_EQ(root.FindInt("seq", 0), tree.FindInt("seq", 0));  // the low 32 bits, as the tree gives
  const BencValue list = root.FindList("l");
  ASSERT_TRUE(list);
  EXPECT_EQ(list.Count(), 3u);
  EXPECT_EQ(list.AtInt64(0, 0), 1);
  // Element 1 is a string, so the default 42 comes back.
  EXPECT_EQ(list.AtInt64(1, 42), 42);
  EXPECT_EQ(list.At(1).GetView(), "xy");
  EXPECT_TRUE(list.At(2).IsDict());
  EXPECT_EQ(list.At(2).Find("z").GetView(), "");
  // Index 3 is past the list's three elements and yields a false value.
  EXPECT_FALSE(list.At(3));
  EXPECT_FALSE(root.FindDict("l"));
  // Raw gives the list's encoded bytes exactly as they stand in the input.
  EXPECT_EQ(list.Raw(), "li1e2:xyd1:z0:ee");
  // A default-constructed value answers as an empty one: no member found and a count of zero.
  EXPECT_FALSE(BencValue().Find("x"));
  EXPECT_EQ(BencValue().Count(), 0u);
}

TEST(FlatDecoder, TakesAKrpcMessageWithoutOwningItsBytes) {
  using namespace std::string_literals;
  // The s suffix keeps the embedded zero byte, and splitting the literal after \x01 stops the
  // following 1 from joining that hex escape.
  const std::string input = "d1:ad2:id20:abcdefghij0123456789e1:q4:ping1:t2:aa1:v4:ct\x00\x01" "1:y1:qe"s;
  BencTokens flat;
  ASSERT_EQ(flat.Decode(Bytes(input), Bytes(input) + input.size()), Bytes(input) + input.size());
  EXPECT_EQ(flat.Root().Find("q").GetView(), "ping");
  // The returned pointer lies inside the input itself, at the 20 id bytes.
  EXPECT_EQ(flat.Root().FindDict("a").FindBytes("id", nullptr), Bytes(input) + input.find("abcdef"));
  EXPECT_EQ(flat.Root().Find("v").GetView().size(), 4u);
}

}  // namespace
}  // namespace libcommunicator
