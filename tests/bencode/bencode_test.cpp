#include "bencode/bencode.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

using namespace std::string_literals;

namespace libcommunicator {
namespace {

const uint8_t* Begin(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
const uint8_t* End(const std::string& s) { return Begin(s) + s.size(); }

// Decodes the whole of `text`; "FAIL" when the decode fails or leaves bytes over.
std::string Roundtrip(const std::string& text) {
  BencEntity e;
  const uint8_t* end = Decode(Begin(text), e, End(text));
  if (!end) return "FAIL";
  if (end != End(text)) return "TRAILING";
  const std::string encoded = EncodeToString(e);
  if (EncodedLength(e) != encoded.size()) return "LENGTH MISMATCH";
  return encoded;
}

struct DecodeCase {
  const char* name;
  std::string input;
  std::string encoded;  // re-encoding of the decoded value, or "FAIL"
};

class DecodeTable : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTable, DecodesOrRefuses) { EXPECT_EQ(Roundtrip(GetParam().input), GetParam().encoded); }

INSTANTIATE_TEST_SUITE_P(
    Bencode, DecodeTable,
    testing::Values(
        DecodeCase{"bare_integer", "i12e", "FAIL"}, DecodeCase{"bare_string", "3:abc", "FAIL"},
        DecodeCase{"empty_input", "", "FAIL"}, DecodeCase{"empty_list", "le", "le"},
        DecodeCase{"empty_dict", "de", "de"},
        DecodeCase{"lenient_integers", "li-5ei12xeiee", "li-5ei12ei0ee"},
        DecodeCase{"lenient_integers_unclosed", "li-5ei12xeie", "FAIL"},
        DecodeCase{"string_past_end", "l5:abce", "FAIL"}, DecodeCase{"nondigit_length", "l3a:bce", "FAIL"},
        DecodeCase{"key_repeats_previous", "d1:a1:b1:a1:ce", "FAIL"},
        DecodeCase{"key_repeats_earlier", "d1:bi1e1:ai2e1:bi3ee", "d1:ai2e1:bi3ee"},
        DecodeCase{"integer_key", "di1ei2ee", "FAIL"}, DecodeCase{"missing_value", "d1:ae", "FAIL"},
        DecodeCase{"unclosed_list", "li1e", "FAIL"}, DecodeCase{"unclosed_integer", "li1", "FAIL"},
        DecodeCase{"unknown_character", "lxe", "FAIL"}, DecodeCase{"colon_missing", "l3", "FAIL"},
        DecodeCase{"leading_zeros", "l03:abce", "l3:abce"},
        DecodeCase{"huge_length", "l99999999999999999999999:ae", "FAIL"},
        DecodeCase{"empty_string", "l0:e", "l0:e"},
        DecodeCase{"binary_key", std::string("d3:a\0bi1ee", 10), std::string("d3:a\0bi1ee", 10)},
        DecodeCase{"integer_extremes", "li9223372036854775807ei-9223372036854775808ee",
                   "li9223372036854775807ei-9223372036854775808ee"},
        DecodeCase{"integer_saturates", "li99999999999999999999ei-99999999999999999999ee",
                   "li9223372036854775807ei-9223372036854775808ee"},
        DecodeCase{"plus_sign", "li+7ee", "li7ee"},
        DecodeCase{"nested", "d1:ald1:bi1eeee", "d1:ald1:bi1eeee"},
        DecodeCase{"unsorted_keys_sorted", "d1:bi1e1:ai2ee", "d1:ai2e1:bi1ee"},
        DecodeCase{"key_repeats_after_nested", "d1:ad1:xee1:ai1ee", "FAIL"},
        DecodeCase{"end_token_as_value", "d1:aee", "FAIL"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Bencode, ResultPointsJustAfterTheValue) {
  const std::string text = "dexyz";
  BencEntity e;
  EXPECT_EQ(Decode(Begin(text), e, End(text)), Begin(text) + 2);
  EXPECT_TRUE(e.IsDict());
}

TEST(Bencode, LenientIntegersDecodeToInt64Values) {
  const std::string text = "li-5ei12xeiee";
  BencEntity e;
  ASSERT_NE(Decode(Begin(text), e, End(text)), nullptr);
  ASSERT_EQ(e.Count(), 3u);
  EXPECT_EQ(e.At(0)->Kind(), BencKind::Int64);
  EXPECT_EQ(e.AtInt64(0, 99), -5);
  EXPECT_EQ(e.AtInt64(1, 99), 12);
  EXPECT_EQ(e.AtInt64(2, 99), 0);
}

TEST(Bencode, NeverReadsPastItsInput) {
  // Every prefix of a valid message is decoded from its own exact-size heap block,
  // so the address sanitizer sees any read beyond it.
  const std::string text = "d1:ad2:id20:abcdefghij0123456789e1:q4:ping1:t2:aa1:y1:qe";
  for (size_t n = 0; n <= text.size(); ++n) {
    auto* block = static_cast<uint8_t*>(std::malloc(n ? n : 1));
    std::memcpy(block, text.data(), n);
    BencEntity e;
    const uint8_t* end = Decode(block, e, block + n);
    EXPECT_EQ(end != nullptr, n == text.size()) << n;
    std::free(block);
  }
}

TEST(Bencode, HostileNestingDecodesEncodesAndFreesWithoutRecursion) {
  constexpr size_t depth = 200000;
  std::string text(depth, 'l');
  text.append(depth, 'e');
  BencEntity e;
  ASSERT_EQ(Decode(Begin(text), e, End(text)), End(text));
  EXPECT_EQ(EncodeToString(e), text);
  BencEntity copy = e.Clone();
  e.Clear();
  EXPECT_EQ(e.Kind(), BencKind::None);

  std::string dicts;
  for (size_t i = 0; i < depth; ++i) dicts += "d1:a";
  dicts += "le";
  dicts.append(depth, 'e');
  BencEntity d;
  ASSERT_EQ(Decode(Begin(dicts), d, End(dicts)), End(dicts));
  EXPECT_EQ(EncodeToString(d), dicts);
  copy.Wipe();
}

TEST(Bencode, UnclosedDeepNestingFails) {
  const std::string text(100000, 'l');
  BencEntity e;
  EXPECT_EQ(Decode(Begin(text), e, End(text)), nullptr);
}

TEST(Bencode, EncodesKeysInSortedOrder) {
  BencEntity d;
  d.MakeEmptyDict();
  d.InsertInt("b", 1);
  d.InsertInt("a", 2);
  d.InsertInt("ab", 3);
  d.InsertInt("\xff", 4);
  EXPECT_EQ(EncodeToString(d), "d1:ai2e2:abi3e1:bi1e1:\xffi4ee");
}

TEST(Bencode, EncodesEmptyStringAndNone) {
  BencEntity s;
  s.SetBytes("", 0);
  EXPECT_EQ(EncodeToString(s), "0:");

  BencEntity l;
  l.MakeEmptyList();
  l.Append(BencEntity());
  EXPECT_EQ(EncodeToString(l), "le");

  // A dictionary entry without a value would not decode again: it is left out.
  BencEntity d;
  d.MakeEmptyDict();
  d.Insert("a", BencEntity());
  BencEntity text;
  text.SetIntText("12");
  d.Insert("b", std::move(text));
  d.InsertInt("c", 1);
  EXPECT_EQ(EncodeToString(d), "d1:ci1ee");
}

TEST(Bencode, EncodeReturnsExactHeapBlock) {
  BencEntity d;
  d.MakeEmptyDict();
  d.InsertBytes("k", "value", -1);
  d.InsertInt64("n", -9000000000LL);
  size_t length = 0;
  uint8_t* block = Encode(d, &length);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(block), length), "d1:k5:value1:ni-9000000000ee");
  std::free(block);
}

TEST(Bencode, InsertKeepsExistingValue) {
  BencEntity d;
  d.MakeEmptyDict();
  d.InsertInt("a", 1);
  BencEntity offered;
  offered.SetBytes("x");
  BencEntity* stored = d.Insert("a", std::move(offered));
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->GetInt(), 1);
  EXPECT_EQ(offered.Kind(), BencKind::None);
  EXPECT_EQ(d.FindInt("a", 0), 1);
}

TEST(Bencode, BuildersKeepKinds) {
  BencEntity d;
  d.MakeEmptyDict();
  EXPECT_EQ(d.InsertInt("i", -3)->Kind(), BencKind::Int32);
  EXPECT_EQ(d.InsertInt("i", -3)->GetInt(), -3);
  EXPECT_EQ(d.InsertBytes("s", "ab\0cd", -1)->GetView(), "ab");
  EXPECT_EQ(d.InsertBytes("t", std::string_view("ab\0cd", 5))->GetView().size(), 5u);
  BencEntity* list = d.InsertEmptyList("l");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->AppendInt(7)->Kind(), BencKind::Int32);
  EXPECT_EQ(list->AppendBytes("z", -1)->GetView(), "z");
  EXPECT_EQ(d.AppendInt(1), nullptr);     // not a list
  EXPECT_EQ(list->InsertInt("x", 1), nullptr);  // not a dict
  EXPECT_EQ(EncodeToString(d), "d1:ii-3e1:lli7e1:ze1:s2:ab1:t5:ab\0cde"s);
}

TEST(Bencode, ReadersRefuseWrongKindsAndLengths) {
  const std::string text = "d2:id19:abcdefghij0123456782:iei0e3:seq3:abc1:ede1:lli1e0:d1:xi2eeee";
  BencEntity e;
  ASSERT_NE(Decode(Begin(text), e, End(text)), nullptr);
  EXPECT_EQ(e.FindBytesExact("id", 20), nullptr);
  EXPECT_NE(e.FindBytesExact("id", 19), nullptr);
  EXPECT_EQ(e.FindBytesExact("ie", 0), nullptr);
  EXPECT_EQ(e.FindInt("seq", 1), 1);
  EXPECT_EQ(e.FindInt("missing", 1), 1);
  EXPECT_EQ(e.FindInt("ie", 1), 0);
  EXPECT_EQ(e.FindDict("l"), nullptr);
  EXPECT_NE(e.FindDict("e"), nullptr);
  EXPECT_EQ(e.FindList("e"), nullptr);
  size_t length = 99;
  EXPECT_EQ(e.FindBytes("ie", &length), nullptr);
  const BencEntity* l = e.FindList("l");
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->Count(), 3u);
  EXPECT_EQ(l->AtInt(0, 5), 1);
  EXPECT_EQ(l->AtInt(1, 5), 5);
  const uint8_t* empty = l->AtBytes(1, &length);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(*empty, 0);
  EXPECT_NE(l->AtDict(2), nullptr);
  EXPECT_EQ(l->At(3), nullptr);
  EXPECT_EQ(l->AtDict(0), nullptr);
  EXPECT_EQ(e.At(0), nullptr);
  EXPECT_EQ(e.Count(), 0u);
}

TEST(Bencode, FindIntTakesLowBits) {
  const std::string text = "d1:ai4294967297ee";
  BencEntity e;
  ASSERT_NE(Decode(Begin(text), e, End(text)), nullptr);
  EXPECT_EQ(e.FindInt("a", 0), 1);
  EXPECT_EQ(e.FindInt64("a", 0), 4294967297LL);
}

TEST(Bencode, GeneratedListProducesOnDemand) {
  struct Context {
    int runs = 0;
  } context;
  BencEntity d;
  d.MakeEmptyDict();
  BencEntity generated;
  generated.MakeGeneratedList(
      3,
      [](void* c, size_t i, BencEntity& out) {
        ++static_cast<Context*>(c)->runs;
        out.SetInt(static_cast<int32_t>(i * 10));
      },
      &context);
  BencEntity* g = d.Insert("g", std::move(generated));
  EXPECT_EQ(g->Count(), 3u);
  EXPECT_EQ(g->AtInt(1, -1), 10);
  EXPECT_EQ(g->AtInt(1, -1), 10);
  EXPECT_EQ(context.runs, 1);
  EXPECT_EQ(g->At(3), nullptr);
  EXPECT_EQ(EncodeToString(d), "d1:gli0ei10ei20eee");
  EXPECT_EQ(EncodeToString(d.Clone()), "d1:gli0ei10ei20eee");
}

TEST(Bencode, MoveAssignmentTakesPayloadAndMayComeFromInside) {
  const std::string text = "d1:ad1:bi5eee";
  BencEntity e;
  ASSERT_NE(Decode(Begin(text), e, End(text)), nullptr);
  e = std::move(*e.FindDict("a"));
  EXPECT_EQ(e.FindInt("b", 0), 5);
  BencEntity other;
  other = std::move(e);
  EXPECT_EQ(e.Kind(), BencKind::None);
  EXPECT_EQ(other.FindInt("b", 0), 5);
}

struct SpanCase {
  const char* name;
  std::string input;
  std::string span;  // "" when no path matched
};

class SpanTable : public testing::TestWithParam<SpanCase> {};

TEST_P(SpanTable, CapturesFirstMatch) {
  const std::vector<BencKeyPath> paths = {{"a", "v"}, {"r", "v"}};
  const std::string& text = GetParam().input;
  BencEntity e;
  BencSpan span;
  ASSERT_EQ(DecodeCapturingSpan(Begin(text), e, End(text), paths, span), End(text));
  if (GetParam().span.empty()) {
    EXPECT_EQ(span.begin, nullptr);
    EXPECT_EQ(span.end, nullptr);
  } else {
    ASSERT_NE(span.begin, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(span.begin), span.end - span.begin), GetParam().span);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Bencode, SpanTable,
    testing::Values(SpanCase{"list_value", "d1:ad1:vli1eee1:y1:qe", "li1ee"},
                    SpanCase{"string_value", "d1:rd2:id2:xx1:v3:abce1:y1:re", "3:abc"},
                    SpanCase{"integer_value", "d1:rd1:vi-4ee1:y1:re", "i-4e"},
                    SpanCase{"dict_value", "d1:ad1:vd1:xli1ei2eeee1:y1:qe", "d1:xli1ei2eee"},
                    SpanCase{"first_of_two", "d1:ad1:v1:1e1:rd1:v1:2ee", "1:1"},
                    SpanCase{"v_at_top_level", "d1:v1:xe", ""},
                    SpanCase{"v_under_other_key", "d1:bd1:v1:xee", ""},
                    SpanCase{"v_inside_list", "d1:ald1:v1:xeee", ""},
                    SpanCase{"v_as_value_not_key", "d1:a1:ve", ""},
                    SpanCase{"after_sibling_closed", "d1:ad1:xd1:vi1eee1:bd1:vi2eee", ""},
                    SpanCase{"key_prefix_only", "d1:ad2:vvi1eee", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Bencode, SpanIsNullWhenDecodeFails) {
  const std::string text = "d1:ad1:vi1ee";
  const std::vector<BencKeyPath> paths = {{"a", "v"}};
  BencEntity e;
  BencSpan span;
  EXPECT_EQ(DecodeCapturingSpan(Begin(text), e, End(text), paths, span), nullptr);
  EXPECT_EQ(span.begin, nullptr);
}

// A regime that keeps integers as their text, and counts its copies.
class TextRegime : public BencEntity::AllocateMemRegime {
 public:
  BencBytes* CopyKey(const uint8_t* bytes, size_t length) override {
    ++keys;
    return AllocateMemRegime::CopyKey(bytes, length);
  }
  bool KeepIntegersAsText() const override { return true; }
  int keys = 0;
};

TEST(Bencode, RegimeCanKeepIntegersAsText) {
  const std::string text = "d1:ai-12e1:bl2:xyi7eee";
  BencParser parser(Begin(text), End(text));
  TextRegime regime;
  BencEntity e;
  ASSERT_EQ(DecodeWith(parser, e, regime), End(text));
  EXPECT_EQ(regime.keys, 2);
  const BencEntity* a = e.Find("a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Kind(), BencKind::IntText);
  EXPECT_EQ(e.FindInt("a", 99), 99);  // neither integer
  size_t length = 0;
  EXPECT_EQ(e.FindBytes("a", &length), nullptr);  // nor string
  EXPECT_EQ(e.FindList("b")->AtInt(1, 99), 99);
  EXPECT_EQ(EncodeToString(e), "d1:bl2:xyee");
}

TEST(Bencode, WipeZeroesAndClears) {
  const std::string text = "d6:secretl32:0123456789abcdef0123456789abcdefee";
  BencEntity e;
  ASSERT_NE(Decode(Begin(text), e, End(text)), nullptr);
  const uint8_t* bytes = e.FindList("secret")->AtBytes(0, nullptr);
  ASSERT_NE(bytes, nullptr);
  e.Wipe();
  EXPECT_EQ(e.Kind(), BencKind::None);
}

TEST(Bencode, ParseIntNeverReadsPastText) {
  const char text[] = "123456";
  EXPECT_EQ(BencParseInt(reinterpret_cast<const uint8_t*>(text), 3), 123);
  EXPECT_EQ(BencParseInt(reinterpret_cast<const uint8_t*>(text), 0), 0);
  EXPECT_EQ(BencParseInt(reinterpret_cast<const uint8_t*>("-"), 1), 0);
}

}  // namespace
}  // namespace libcommunicator
