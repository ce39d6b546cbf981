// Identity validation: canonical forms and the exact log line of every refusal.
#include <gtest/gtest.h>

#include "directory/validation.h"
#include "tests/directory/log_capture.h"

namespace {

// One identity text, its expected canonical form and, for a refusal, a line that must appear in
// the log.
struct identity_case {
  const char* name;
  const char* input;
  const char* expected;  // canonical form, or nullptr when refused
  const char* logged;    // a line the refusal logs
};

// A phone number becomes "phone:+" followed by digits only, with a trunk zero right after the
// country code dropped: "+44 (0)20" gives 4420 and "+358 040" gives 35840. Emails are lower-cased.
// PhoneLetters and EmailRefusalNamesValue show that refusal messages quote the value after the
// prefix is cut and the text is partly normalised.
const identity_case cases[] = {
    {"PhoneWithTrunkZeroAfterTwoDigitCode", "phone:+44 (0)20 7946 0958", "phone:+442079460958", nullptr},
    {"PhoneNorthAmericaKeepsDigitAfterCode", "phone:+1-555-010-0199", "phone:+15550100199", nullptr},
    {"PhoneThreeDigitCode", "phone:+358 040 123 4567", "phone:+358401234567", nullptr},
    {"PhoneWithoutPlus", "phone:44 20 7946 0958", nullptr, "missing + prefix of phone number \"44 20 7946 0958\""},
    {"PhoneEmpty", "phone:", nullptr, "empty phone number"},
    {"PhoneLetters", "phone:+44 20 CALL", nullptr, "Phone number provided, \"4420CALL\" contains non-numeric characters."},
    {"PhoneNoCountryCode", "phone:+999 123", nullptr, "Country code was either not provided or is invalid."},
    {"PhoneCode259IsNotOne", "phone:+259 123", nullptr, "Country code was either not provided or is invalid."},
    {"PhoneOnlyPlus", "phone:+", nullptr, "Country code was either not provided or is invalid."},
    {"PhoneRefusalNamesValue", "phone:+999", nullptr, "ERROR: Invalid phone number \"999\"."},
    {"EmailLowerCased", "email:Alice.Smith@Example.COM", "email:alice.smith@example.com", nullptr},
    {"EmailSpecialCharacters", "email:a+b_c{}@mail.example.org", "email:a+b_c{}@mail.example.org", nullptr},
    {"EmailEmpty", "email:", nullptr, "empty email address"},
    {"EmailSingleLabelDomain", "email:alice@localhost", nullptr,
     "The email address provided, alice@localhost does not conform to the standard email address format."},
    {"EmailOneCharacterTld", "email:alice@example.c", nullptr,
     "The email address provided, alice@example.c does not conform to the standard email address format."},
    {"EmailEmptyLocalPart", "email:@example.com", nullptr,
     "The email address provided, @example.com does not conform to the standard email address format."},
    {"EmailEmptyLabel", "email:a@b..com", nullptr,
     "The email address provided, a@b..com cannot contain two consecutive periods."},
    {"EmailDoublePeriod", "email:al..ice@example.com", nullptr,
     "The email address provided, al..ice@example.com cannot contain two consecutive periods."},
    {"EmailSpace", "email:al ice@example.com", nullptr,
     "The email address provided, al ice@example.com contains illegal characters."},
    {"EmailNoAt", "email:alice.example.com", nullptr,
     "The email address provided, alice.example.com does not contain an at-sign."},
    {"EmailTwoAts", "email:a@b@example.com", nullptr,
     "The email address provided, a@b@example.com does not contain an at-sign."},
    {"EmailNonAscii", "email:j\xc3\xb6rg@example.com", nullptr, "contains illegal characters."},
    {"EmailRefusalNamesValue", "email:Bad@Host", nullptr, "ERROR: Invalid email address \"bad@host\"."},
    {"UnknownType", "fax:+4420", nullptr,
     "ERROR: Invalid input. The input id must be in the format of: phone:<your phone number> or email:<your email "
     "address>"},
    {"SecondColon", "email:a@b.com:x", nullptr, "ERROR: Invalid input."},
    {"NoColon", "alice@example.com", nullptr, "ERROR: Invalid input."},
    {"TypeIsCaseSensitive", "Email:alice@example.com", nullptr, "ERROR: Invalid input."},
};

class IdentityValidation : public ::testing::TestWithParam<identity_case> {};

// Validation works in place. A valid identity is rewritten to its canonical form; a refused one
// must stay unchanged and log the expected line.
TEST_P(IdentityValidation, CanonicalFormOrLoggedRefusal) {
  const identity_case& c = GetParam();
  tsy::test::log_capture log;
  std::string identity = c.input;
  const bool valid = libcommunicator::validate_identity(identity);
  if (c.expected) {
    // On an unexpected refusal, the captured log is printed to show the reason.
    EXPECT_TRUE(valid) << log.all();
    EXPECT_EQ(identity, c.expected);
  } else {
    EXPECT_FALSE(valid);
    EXPECT_EQ(identity, c.input) << "a refused identity is left as it was";
    EXPECT_TRUE(log.contains(c.logged)) << "expected \"" << c.logged << "\" in:\n" << log.all();
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, IdentityValidation, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Counts every code from 0 to 999 that is_country_code accepts, so the test catches both added and
// lost codes.
TEST(CountryCodes, TheSetHas212Codes) {
  int count = 0;
  for (int code = 0; code < 1000; ++code) count += libcommunicator::is_country_code(code) ? 1 : 0;
  EXPECT_EQ(count, 212);
  for (int code : {1, 7, 220, 258, 260, 672, 692, 998}) EXPECT_TRUE(libcommunicator::is_country_code(code)) << code;
  for (int code : {0, 2, 259, 671, 999}) EXPECT_FALSE(libcommunicator::is_country_code(code)) << code;
}

TEST(CountryCodes, ShortestMatchingCodeWins) {
  // 1 is a code, so +1 2... never reads 12 or 124 as the code; the digit after is kept.
  std::string number = "+1 (204) 555-0100";
  ASSERT_TRUE(libcommunicator::validate_phone(number));
  // The 2 right after code 1 is kept because it is no trunk zero; only spaces, parentheses and
  // dashes go.
  EXPECT_EQ(number, "+12045550100");
  // 35 is no code but 358 is: the trunk zero after it goes.
  number = "+3580401";
  ASSERT_TRUE(libcommunicator::validate_phone(number));
  // The country code 358 is found only at three digits, and the 0 right after it is removed.
  EXPECT_EQ(number, "+358401");
}

}  // namespace
