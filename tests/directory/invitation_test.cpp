// The three-layer invitation blob: building, opening, and what opening refuses.
#include <gtest/gtest.h>
#include <sodium.h>

#include "platform/crypto_init.h"
#include "directory/invitation.h"
#include "storage/sealing.h"
#include "tests/directory/log_capture.h"

namespace {

using namespace libcommunicator;

// Signing key pair for a certificate authority, freshly generated by libsodium's
// crypto_sign_keypair for each instance: a 32-byte public key and a 64-byte secret key.
struct authority_keys {
  std::array<uint8_t, 32> public_key{};
  std::array<uint8_t, 64> secret_key{};
  authority_keys() { crypto_sign_keypair(public_key.data(), secret_key.data()); }
  // Copies the raw 32 public-key bytes into a std::string, the form in which open_invitation
  // receives the authority key.
  std::string public_text() const { return std::string(public_key.begin(), public_key.end()); }
  // Serializes a certificate for `key` and `id`, then signs it in place with this authority's
  // secret key.
  std::vector<uint8_t> certify(const public_key_t& key, const std::string& id) const {
    certificate cert;
    cert.public_key = key;
    cert.issuer = 42;
    cert.id = id;
    std::vector<uint8_t> bytes = serialize_certificate(cert);
    // The first 64 bytes of the serialized certificate are the signature slot: the detached
    // signature covers every byte after them and is written into them. This relies on
    // serialize_certificate returning at least 64 bytes.
    crypto_sign_detached(bytes.data(), nullptr, bytes.data() + 64, bytes.size() - 64, secret_key.data());
    return bytes;
  }
};

// Crypto is initialised once per suite. Each test then gets a new authority and new inviter and
// invitee key pairs as members.
class Invitation : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tsy::init_crypto(); }
  authority_keys authority_;
  key_pair inviter_ = generate_key_pair();
  key_pair invitee_ = generate_key_pair();
};

TEST_F(Invitation, CertifiedInvitationOpensAuthenticated) {
  const auto cert = authority_.certify(inviter_.public_key, "email:ann@example.com");
  // In the expected size, 66 is the inner layer's fixed part, 32 + 32 + 2, laid out as inner_layer
  // builds it by hand below: two keys and a two-byte certificate length. The trailing 14 is the
  // length of the message text.
  const auto blob = build_invitation(inviter_, invitee_.public_key, cert, "hello from Ann");
  // ephemeral key, nonce, box(inviter key, nonce, box(inner)); inner = 66 + cert + text
  EXPECT_EQ(blob.size(), 32 + 40 + 32 + 40 + 66 + cert.size() + 14);
  const auto opened = open_invitation(blob, invitee_, authority_.public_text());
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->identity, "email:ann@example.com");
  EXPECT_EQ(opened->inviter_key, inviter_.public_key);
  EXPECT_EQ(opened->text, "hello from Ann");
  // Set only because the certificate inside verified against the authority key passed to
  // open_invitation.
  EXPECT_TRUE(opened->authenticated);
}

TEST_F(Invitation, WithoutCertificateOpensUnauthenticated) {
  // `{}` passes no certificate at all. Opening still succeeds, but the identity comes back empty
  // and the result is not authenticated.
  const auto blob = build_invitation(inviter_, invitee_.public_key, {}, "");
  const auto opened = open_invitation(blob, invitee_, authority_.public_text());
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->identity, "");
  EXPECT_FALSE(opened->authenticated);
  EXPECT_EQ(opened->text, "");
  EXPECT_EQ(opened->inviter_key, inviter_.public_key);
}

TEST_F(Invitation, EveryBlobUsesAFreshEphemeralKey) {
  const auto a = build_invitation(inviter_, invitee_.public_key, {}, "x");
  const auto b = build_invitation(inviter_, invitee_.public_key, {}, "x");
  // The first 32 bytes of a blob are the ephemeral public key, so two builds from identical inputs
  // must differ there.
  EXPECT_FALSE(std::equal(a.begin(), a.begin() + 32, b.begin()));
}

// The certificate is validly signed but binds a key other than the inviter's, so it must not vouch
// for the invitation.
TEST_F(Invitation, CertificateOfAnotherKeyIsRefused) {
  const key_pair other = generate_key_pair();
  const auto cert = authority_.certify(other.public_key, "email:ann@example.com");
  // Created before build and open so that messages logged by either call are kept.
  tsy::test::log_capture log;
  const auto blob = build_invitation(inviter_, invitee_.public_key, cert, "I am Ann");
  EXPECT_FALSE(open_invitation(blob, invitee_, authority_.public_text()));
  // The fragment must match the logged message exactly as written.
  EXPECT_TRUE(log.contains("The invitor email/phone number could not be verified with the certificate"));
}

// The certificate names the real inviter key but is signed by a different authority than the one
// open_invitation checks against.
TEST_F(Invitation, CertificateOfAnotherAuthorityIsRefused) {
  const authority_keys forger;
  const auto cert = forger.certify(inviter_.public_key, "email:ann@example.com");
  const auto blob = build_invitation(inviter_, invitee_.public_key, cert, "I am Ann");
  EXPECT_FALSE(open_invitation(blob, invitee_, authority_.public_text()));
}

// Neither an unrelated key pair nor the inviter's own key pair opens the blob; only the invitee's
// does.
TEST_F(Invitation, OnlyTheInviteeCanOpenIt) {
  const auto blob = build_invitation(inviter_, invitee_.public_key, {}, "for you");
  EXPECT_FALSE(open_invitation(blob, generate_key_pair(), authority_.public_text()));
  EXPECT_FALSE(open_invitation(blob, inviter_, authority_.public_text()));
}

TEST_F(Invitation, AnyFlippedByteOrTruncationIsRefused) {
  const auto blob = build_invitation(inviter_, invitee_.public_key, {}, "text");
  for (size_t i = 0; i < blob.size(); ++i) {
    auto flipped = blob;
    // Flips the lowest bit of each byte in turn, so every byte of every layer is covered.
    flipped[i] ^= 0x01;
    EXPECT_FALSE(open_invitation(flipped, invitee_, authority_.public_text())) << "byte " << i;
  }
  // Cut points: 0 gives an empty blob, 32 leaves only the ephemeral key, and 33 is one byte past
  // it. 72 is the ephemeral key plus the first 40 bytes of layer overhead in the size formula
  // above. blob.size() - 1 drops only the last byte.
  for (size_t length : {size_t{0}, size_t{32}, size_t{33}, size_t{72}, blob.size() - 1})
    EXPECT_FALSE(open_invitation(std::vector<uint8_t>(blob.begin(), blob.begin() + length), invitee_,
                                 authority_.public_text()))
        << length;
}

// Hand-built layers: keys inside that disagree with the layers around them, and a
// certificate length running past the end.
std::vector<uint8_t> wrap(const key_pair& inviter, const public_key_t& invitee, const std::vector<uint8_t>& inner) {
  // Builds the middle layer: the inviter's public key followed by the inner bytes sealed from the
  // inviter to the invitee.
  std::vector<uint8_t> middle(inviter.public_key.begin(), inviter.public_key.end());
  const auto sealed_inner = seal_for(invitee, inviter.secret_key, inner);
  middle.insert(middle.end(), sealed_inner.begin(), sealed_inner.end());
  // The outer layer is sealed under a fresh ephemeral key pair, whose public key leads the blob,
  // matching the layout measured in the size test.
  const key_pair ephemeral = generate_key_pair();
  std::vector<uint8_t> outer(ephemeral.public_key.begin(), ephemeral.public_key.end());
  const auto sealed_middle = seal_for(invitee, ephemeral.secret_key, middle);
  outer.insert(outer.end(), sealed_middle.begin(), sealed_middle.end());
  return outer;
}

std::vector<uint8_t> inner_layer(const public_key_t& a, const public_key_t& b, uint16_t cert_length,
                                 size_t following) {
  // Lays out key `a`, key `b`, a two-byte certificate length and `following` filler bytes of 'x'.
  std::vector<uint8_t> inner(a.begin(), a.end());
  inner.insert(inner.end(), b.begin(), b.end());
  // High byte first. For example, 200 is written as 0x00, 0xC8.
  inner.push_back(static_cast<uint8_t>(cert_length >> 8));
  inner.push_back(static_cast<uint8_t>(cert_length));
  inner.resize(inner.size() + following, 'x');
  return inner;
}

// The inner layer must repeat the inviter key carried by the middle layer and the invitee's own
// key. The first case shows that a consistent hand-built blob opens.
TEST_F(Invitation, InnerKeysMustRepeatTheOuterOnes) {
  const key_pair stranger = generate_key_pair();
  EXPECT_TRUE(open_invitation(wrap(inviter_, invitee_.public_key,
                                   inner_layer(inviter_.public_key, invitee_.public_key, 0, 3)),
                              invitee_, authority_.public_text()));
  EXPECT_FALSE(open_invitation(wrap(inviter_, invitee_.public_key,
                                    inner_layer(stranger.public_key, invitee_.public_key, 0, 3)),
                               invitee_, authority_.public_text()));
  EXPECT_FALSE(open_invitation(wrap(inviter_, invitee_.public_key,
                                    inner_layer(inviter_.public_key, stranger.public_key, 0, 3)),
                               invitee_, authority_.public_text()));
  // An inner layer one byte short of its fixed part.
  auto short_inner = inner_layer(inviter_.public_key, invitee_.public_key, 0, 0);
  // Dropping the low length byte leaves 65 bytes, one short of the 66-byte fixed part.
  short_inner.pop_back();
  EXPECT_FALSE(open_invitation(wrap(inviter_, invitee_.public_key, short_inner), invitee_, authority_.public_text()));
}

TEST_F(Invitation, CertificateLengthPastTheEndIsRefused) {
  // The length field claims 200 certificate bytes, but only 10 bytes follow it.
  EXPECT_FALSE(open_invitation(wrap(inviter_, invitee_.public_key,
                                    inner_layer(inviter_.public_key, invitee_.public_key, 200, 10)),
                               invitee_, authority_.public_text()));
}

}  // namespace
