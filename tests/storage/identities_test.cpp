/*
 * Tests the identity store in settings_file together with the certificate and sealing helpers.
 * get_or_create_keys creates keys per name, add_certificate verifies certificates before storing
 * them, and both survive a reload of the settings file. export_identity produces a byte record
 * that import_identities reads into another folder. Separate tests fix the serialized certificate
 * layout, the lengths parse_certificate accepts, and the seal_for/open_from pair.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>

#include "storage/certificate.h"
#include "storage/sealing.h"
#include "storage/settings_file.h"
#include "storage_fixture.h"

namespace libcommunicator {
namespace {

using testing_support::make_certificate;
using testing_support::StorageTest;
using IdentitiesTest = StorageTest;
namespace fs = std::filesystem;

// Fixed clock value given to each settings_file constructor.
constexpr int64_t now = 1765600000;

TEST_F(IdentitiesTest, CreatingTwiceGivesTheSameKeyAndDoesNotChangeTheFile) {
  public_key_t key{};
  {
    settings_file s(data(), now);
    // With true as the second argument, no key is created for an unknown name and the object stays
    // clean.
    EXPECT_FALSE(s.get_or_create_keys("alice", true));
    EXPECT_FALSE(s.dirty());
    const auto pair = s.get_or_create_keys("alice", false);
    ASSERT_TRUE(pair);
    key = pair->public_key;
    EXPECT_EQ(public_key_of(pair->secret_key), key);
    EXPECT_TRUE(s.dirty());
  }
  // Taken after the first scope has saved, so an unchanged time proves the second scope rewrote
  // nothing.
  const auto written = fs::last_write_time(data() / "settings.dat");
  {
    settings_file s(data(), now);
    EXPECT_EQ(s.get_or_create_keys("alice", false)->public_key, key);
    EXPECT_FALSE(s.dirty());
  }
  EXPECT_FALSE(fs::exists(data() / "settings.dat.bak"));
  EXPECT_EQ(fs::last_write_time(data() / "settings.dat"), written);
}

TEST_F(IdentitiesTest, ConfigurationKeysAreNotIdentityNames) {
  settings_file s(data(), now);
  // Names that match the settings file's own top-level keys are refused, because identities share
  // that dictionary.
  EXPECT_FALSE(s.get_or_create_keys("settings_str", false));
  EXPECT_FALSE(s.get_or_create_keys("settings_int", false));
  EXPECT_FALSE(s.dirty());
}

TEST_F(IdentitiesTest, CertificatesAreVerifiedStoredOnceAndReloaded) {
  const std::string id = "email:alice@example.org";
  certificate cert;
  {
    settings_file s(data(), now);
    const public_key_t key = s.get_or_create_keys("alice", false)->public_key;
    cert = make_certificate(key, id, 0x0102030405060708ULL);
    // Verifies against the authority key string taken as bytes, or an empty vector when that
    // string is empty.
    EXPECT_TRUE(verify_certificate(cert, s.get_str(settings_file::str_authority_key) == ""
                                             ? std::vector<uint8_t>()
                                             : std::vector<uint8_t>(s.get_str(2).begin(), s.get_str(2).end())));

    certificate forged = cert;
    forged.signature[0] ^= 1;
    EXPECT_FALSE(s.add_certificate("alice", id, forged));
    EXPECT_TRUE(logged("tried to add invalid user certificate"));
    // A forged signature, an empty id and an unknown name are each refused. Adding the same valid
    // certificate twice succeeds both times but stores one copy.
    EXPECT_FALSE(s.add_certificate("alice", "", cert));
    EXPECT_FALSE(s.add_certificate("nobody", id, cert));
    EXPECT_TRUE(s.add_certificate("alice", id, cert));
    EXPECT_TRUE(s.add_certificate("alice", id, cert));
    EXPECT_EQ(s.certificates_of("alice").size(), 1u);
  }
  settings_file s(data(), now);
  const auto certs = s.certificates_of("alice");
  ASSERT_EQ(certs.size(), 1u);
  EXPECT_EQ(certs[0].first, id);
  EXPECT_EQ(certs[0].second, cert);
  EXPECT_EQ(s.find_certificate("alice", id).second, cert);
  // A miss returns a pair whose first member is empty; nothing is thrown.
  EXPECT_TRUE(s.find_certificate("alice", "email:other").first.empty());
  EXPECT_TRUE(s.find_certificate("nobody", id).first.empty());
  EXPECT_TRUE(s.certificates_of("nobody").empty());
}

// Layout traced by these checks: signature at 0..63, public key at 64..95, issuer big-endian at
// 96..103, id length at 104 and the id from 105. An 8-character id therefore gives 105 + 8 = 113
// bytes.
TEST(Certificate, SerializedLayout) {
  certificate cert;
  for (size_t i = 0; i < 64; ++i) cert.signature[i] = static_cast<uint8_t>(i);
  cert.public_key.fill(0xaa);
  cert.issuer = 0x0102030405060708ULL;
  cert.id = "phone:+1";
  const std::vector<uint8_t> bytes = serialize_certificate(cert);
  ASSERT_EQ(bytes.size(), 113u);
  EXPECT_EQ(bytes[63], 63);
  EXPECT_EQ(bytes[64], 0xaa);
  EXPECT_EQ(bytes[96], 0x01);
  EXPECT_EQ(bytes[103], 0x08);
  EXPECT_EQ(bytes[104], 8);
  EXPECT_EQ(std::string(bytes.begin() + 105, bytes.end()), "phone:+1");
  uint8_t small[112];
  // The buffer overload returns -1 when 112 bytes cannot hold the 113 needed.
  EXPECT_EQ(serialize_certificate(cert, small, sizeof small), -1);
  cert.id.assign(256, 'x');
  // A 256-byte id does not fit the one-byte length field, so serialization yields an empty vector.
  EXPECT_TRUE(serialize_certificate(cert).empty());
}

struct ParseCase {
  const char* name;
  size_t length;
  uint8_t declared;  // byte 104
  bool parses;
  size_t id_length;
};

class CertificateParse : public testing::TestWithParam<ParseCase> {};

TEST_P(CertificateParse, NeedsTheDeclaredLength) {
  std::vector<uint8_t> bytes(GetParam().length, 'z');
  // A 104-byte buffer is not longer than the offset, so it stays all 'z' and has no length byte at
  // all.
  if (bytes.size() > certificate_id_length_offset) bytes[certificate_id_length_offset] = GetParam().declared;
  const auto cert = parse_certificate(bytes.data(), bytes.size());
  ASSERT_EQ(cert.has_value(), GetParam().parses);
  if (cert) {
    EXPECT_EQ(cert->id.size(), GetParam().id_length);
    // Reserializing drops trailing bytes, giving exactly 105 plus the id length.
    EXPECT_EQ(serialize_certificate(*cert).size(), 105 + GetParam().id_length);
  }
}

// 108 bytes cannot hold a declared 10-byte id, which needs 105 + 10 = 115. 118 bytes parse with
// three bytes ignored, and 105 + 255 = 360 is the longest.
INSTANTIATE_TEST_SUITE_P(Storage, CertificateParse,
                         testing::Values(ParseCase{"length_104", 104, 0, false, 0},
                                         ParseCase{"empty_id", 105, 0, true, 0},
                                         ParseCase{"id_10_in_108_bytes", 108, 10, false, 0},
                                         ParseCase{"id_10_exact", 115, 10, true, 10},
                                         ParseCase{"three_trailing_bytes", 118, 10, true, 10},
                                         ParseCase{"longest_id", 360, 255, true, 255}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(IdentitiesTest, ExportImportReproducesTheIdentityInAnotherFolder) {
  secure_bytes blob;
  key_pair keys;
  std::vector<id_certificate> certs;
  {
    settings_file s(data(), now);
    keys = *s.get_or_create_keys("alice", false);
    ASSERT_TRUE(s.add_certificate("alice", "email:alice@example.org",
                                  make_certificate(keys.public_key, "email:alice@example.org", 11)));
    ASSERT_TRUE(s.add_certificate("alice", "phone:+15551234", make_certificate(keys.public_key, "phone:+15551234", 12)));
    certs = s.certificates_of("alice");
    // The record carries alice's secret key, name and certificates, which import must reproduce in
    // a folder with its own settings file.
    blob = s.export_identity("alice");
    EXPECT_TRUE(s.export_identity("nobody").empty());
    EXPECT_TRUE(logged("Unable to find keys for nobody to export."));
  }
  const fs::path other = root() / "other";
  fs::create_directories(other);
  {
    settings_file s(other, now);
    ASSERT_TRUE(s.import_identities(blob.data(), blob.size()));
  }
  settings_file s(other, now);
  const auto imported = s.find_keys("alice");
  ASSERT_TRUE(imported);
  EXPECT_EQ(imported->public_key, keys.public_key);
  EXPECT_EQ(imported->secret_key, keys.secret_key);
  EXPECT_EQ(s.certificates_of("alice"), certs);
  for (const auto& [id, cert] : s.certificates_of("alice")) EXPECT_TRUE(verify_certificate(cert, std::vector<uint8_t>(s.get_str(2).begin(), s.get_str(2).end())));
}

// Export record as traced here: 32 key bytes, a name-length byte capped at 255, the name, then an
// entry count. The 300-character name is cut to 255 and the bare "email:" certificate is skipped,
// so the count is 0 and the size is 32 + 1 + 255 + 1 = 289.
TEST_F(IdentitiesTest, ExportCutsLongNamesAndSkipsShortIds) {
  const std::string name(300, 'n');
  settings_file s(data(), now);
  const key_pair keys = *s.get_or_create_keys(name, false);
  ASSERT_TRUE(s.add_certificate(name, "email:", make_certificate(keys.public_key, "email:")));
  const secure_bytes blob = s.export_identity(name);
  ASSERT_EQ(blob.size(), 32u + 1 + 255 + 1);
  EXPECT_EQ(blob[32], 255);
  EXPECT_EQ(blob.back(), 0);  // no entries
  ASSERT_TRUE(s.import_identities(blob.data(), blob.size()));
  EXPECT_EQ(s.find_keys(std::string(255, 'n'))->public_key, keys.public_key);
}

TEST_F(IdentitiesTest, ImportCutAnywhereFailsAndLeavesTheFileUnchanged) {
  secure_bytes blob;
  size_t first_size = 0;
  {
    settings_file s(data(), now);
    const key_pair keys = *s.get_or_create_keys("alice", false);
    ASSERT_TRUE(s.add_certificate("alice", "phone:+15551234", make_certificate(keys.public_key, "phone:+15551234")));
    const secure_bytes first = s.export_identity("alice");
    s.get_or_create_keys("bob", false);
    const secure_bytes second = s.export_identity("bob");
    first_size = first.size();
    blob.assign(first.begin(), first.end());
    blob.insert(blob.end(), second.begin(), second.end());
  }
  const fs::path other = root() / "other";
  fs::create_directories(other);
  {
    settings_file s(other, now);
    s.get_or_create_keys("carol", false);
  }
  const auto before = read_bytes(other / "settings.dat");
  // Tries every truncated length of the two concatenated records. Each must fail as a whole,
  // leaving the object clean and settings.dat unchanged, even when alice's complete record
  // precedes the cut.
  for (size_t cut = 1; cut < blob.size(); ++cut) {
    if (cut == first_size) continue;  // a complete first record alone is a valid blob
    {
      settings_file s(other, now);
      EXPECT_FALSE(s.import_identities(blob.data(), cut)) << cut;
      EXPECT_FALSE(s.dirty());
    }
    EXPECT_EQ(read_bytes(other / "settings.dat"), before);
  }
  settings_file s(other, now);
  // The full blob adds alice and bob alongside the existing carol.
  ASSERT_TRUE(s.import_identities(blob.data(), blob.size()));
  EXPECT_TRUE(s.find_keys("alice") && s.find_keys("bob") && s.find_keys("carol"));
  EXPECT_EQ(s.certificates_of("alice").size(), 1u);
}

TEST_F(IdentitiesTest, ImportReplacesKeyAndCertificatesOfAnExistingName) {
  settings_file s(data(), now);
  const key_pair original = *s.get_or_create_keys("alice", false);
  ASSERT_TRUE(s.add_certificate("alice", "email:a@b.c", make_certificate(original.public_key, "email:a@b.c")));
  // Hand-built record: 32 key bytes of 0x42, name length 5 and the name, one entry, a type byte,
  // an id length and id, a 64-byte signature, then an 8-byte big-endian issuer equal to 0x0102.
  secure_bytes blob(32, 0x42);
  blob.push_back(5);
  blob.insert(blob.end(), {'a', 'l', 'i', 'c', 'e'});
  blob.push_back(1);
  blob.push_back(7);  // a type other than 0 means phone
  blob.push_back(3);
  blob.insert(blob.end(), {'+', '4', '9'});
  blob.insert(blob.end(), 64, 0x11);
  blob.insert(blob.end(), {0, 0, 0, 0, 0, 0, 1, 2});
  ASSERT_TRUE(s.import_identities(blob.data(), blob.size()));
  const key_pair now_keys = *s.find_keys("alice");
  // The import replaces alice's key pair. Its certificate gets the new public key and a "phone:"
  // prefix before the raw id.
  EXPECT_NE(now_keys.public_key, original.public_key);
  const auto certs = s.certificates_of("alice");
  ASSERT_EQ(certs.size(), 1u);
  EXPECT_EQ(certs[0].first, "phone:+49");
  EXPECT_EQ(certs[0].second.id, "phone:+49");
  EXPECT_EQ(certs[0].second.issuer, 0x102u);
  EXPECT_EQ(certs[0].second.public_key, now_keys.public_key);
}

TEST(Sealing, OpensOnlyWithTheMatchingKeys) {
  const key_pair alice = generate_key_pair(), bob = generate_key_pair(), eve = generate_key_pair();
  const std::vector<uint8_t> plain = {'h', 'i', '!'};
  const std::vector<uint8_t> sealed = seal_for(bob.public_key, alice.secret_key, plain);
  // Sealing adds 40 bytes, so the 3 plaintext bytes become 43.
  ASSERT_EQ(sealed.size(), plain.size() + 40);
  EXPECT_EQ(open_from(alice.public_key, bob.secret_key, sealed), plain);
  // Every failed open returns an empty vector: the wrong recipient key, a flipped byte, 40 zero
  // bytes or no input at all.
  EXPECT_TRUE(open_from(alice.public_key, eve.secret_key, sealed).empty());
  std::vector<uint8_t> tampered = sealed;
  tampered.back() ^= 1;
  EXPECT_TRUE(open_from(alice.public_key, bob.secret_key, tampered).empty());
  EXPECT_TRUE(open_from(alice.public_key, bob.secret_key, std::vector<uint8_t>(40, 0)).empty());
  EXPECT_TRUE(open_from(alice.public_key, bob.secret_key, {}).empty());
  EXPECT_NE(seal_for(bob.public_key, alice.secret_key, plain), sealed);  // fresh nonce
}

}  // namespace
}  // namespace libcommunicator
