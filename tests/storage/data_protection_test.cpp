/*
 * Checks that tsy::protect_data seals a byte vector under a caller-supplied entropy vector and a
 * master key file, and that tsy::unprotect_data reverses it. The first test seals once, then
 * checks that the master key file exists with owner-only permissions and 32 bytes. It then
 * round-trips the data and seals again. The parameterized test seals, alters one input, and
 * expects unsealing to return the case's error value and, on failure, to leave the output empty.
 */
#include "platform/data_protection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "storage_fixture.h"

namespace libcommunicator {
namespace {

using testing_support::StorageTest;
using DataProtectionTest = StorageTest;

// Both tests reuse these vectors. other_entropy changes only the final byte, so a one-byte entropy
// difference must be enough to make unsealing fail.
const std::vector<uint8_t> entropy = {'T', 'q', '8', 0};
const std::vector<uint8_t> plain = {'d', '1', ':', 'a', 'i', '1', 'e', 'e'};

TEST_F(DataProtectionTest, SealsUnderAPrivateMasterKeyCreatedOnFirstUse) {
  std::vector<uint8_t> sealed, opened;
  ASSERT_EQ(tsy::protect_data(plain, entropy, sealed), 0);
  struct stat status {};
  ASSERT_EQ(::stat(tsy::master_key_path().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_EQ(status.st_size, 32);
  ASSERT_EQ(tsy::unprotect_data(sealed, entropy, opened), 0);
  EXPECT_EQ(opened, plain);

  std::vector<uint8_t> again;
  ASSERT_EQ(tsy::protect_data(plain, entropy, again), 0);
  EXPECT_NE(again, sealed);  // fresh nonce
}

enum class Tamper { none, other_entropy, other_master_key, flip_byte, truncate, empty };

struct TamperCase {
  const char* name;
  Tamper tamper;
  int error;
};

class DataProtectionTamper : public StorageTest, public testing::WithParamInterface<TamperCase> {};

TEST_P(DataProtectionTamper, OnlyTheUntouchedBlobUnseals) {
  std::vector<uint8_t> sealed, opened;
  ASSERT_EQ(tsy::protect_data(plain, entropy, sealed), 0);
  std::vector<uint8_t> used_entropy = entropy;
  switch (GetParam().tamper) {
    case Tamper::none:
      break;
    case Tamper::other_entropy:
      // Changes the last entropy byte from 0 to 1 after sealing; the sealed bytes themselves stay
      // intact.
      used_entropy.back() = 1;
      break;
    // Points the master key path at a file in another directory after sealing, so unsealing looks
    // up a different key file from the one that sealed.
    case Tamper::other_master_key:
      ::setenv("TESSARY_MASTER_KEY_FILE", (root() / "other-user" / "master.key").c_str(), 1);
      break;
    case Tamper::flip_byte:
      sealed[sealed.size() / 2] ^= 0x01;
      break;
    case Tamper::truncate:
      sealed.pop_back();
      break;
    case Tamper::empty:
      sealed.clear();
      break;
  }
  // Only the untouched case expects 0; every altered case expects 13, and a failed unseal must
  // leave opened empty rather than partly filled.
  EXPECT_EQ(tsy::unprotect_data(sealed, used_entropy, opened), GetParam().error);
  if (GetParam().error == 0) {
    EXPECT_EQ(opened, plain);
  } else {
    EXPECT_TRUE(opened.empty());
  }
}

// The lambda names each instance after its name field, so a failure reports which alteration
// broke.
INSTANTIATE_TEST_SUITE_P(Storage, DataProtectionTamper,
                         testing::Values(TamperCase{"untouched", Tamper::none, 0},
                                         TamperCase{"other_entropy", Tamper::other_entropy, 13},
                                         TamperCase{"other_master_key", Tamper::other_master_key, 13},
                                         TamperCase{"flipped_byte", Tamper::flip_byte, 13},
                                         TamperCase{"truncated", Tamper::truncate, 13},
                                         TamperCase{"empty", Tamper::empty, 13}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace libcommunicator
