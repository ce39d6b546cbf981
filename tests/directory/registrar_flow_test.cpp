// The directory client end to end against tessary-registrar on loopback HTTPS: sign-up,
// verification with certificate storage, lookups, invitations and polls.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "directory/digest.h"
#include "directory/invites_store.h"
#include "storage/settings_file.h"
#include "tests/directory/log_capture.h"
#include "tests/directory/registrar_fixture.h"

namespace {

using namespace libcommunicator;
using tsy::test::RegistrarTest;

constexpr const char* ann_email = "email:Ann@Example.com";
// Bob's phone number with spaces, parentheses and a trunk zero. Validation reduces it to "phone:+"
// followed by digits before it is used anywhere.
constexpr const char* bob_phone = "phone:+44 (0)20 7946 0958";
constexpr const char* bob_email = "email:bob@example.org";

// Opens the installation's settings file and returns the user's public key as text, passing true
// as get_or_create_keys's flag. When that call yields no keys, the result is an empty string,
// which later tests use as "no identity".
std::string public_key_text(const directory_settings& where, const std::string& user) {
  settings_file settings(where.data_folder, 0);
  const auto keys = settings.get_or_create_keys(user, true);
  return keys ? key_to_text(keys->public_key) : std::string();
}

// Each call opens the settings file anew, so it reads what any client wrote to the data folder up
// to that moment. Each pair holds the identity text as given and the certificate.
std::vector<id_certificate> certificates(const directory_settings& where, const std::string& user) {
  settings_file settings(where.data_folder, 0);
  return settings.certificates_of(user);
}

using RegistrarFlow = RegistrarTest;

// After certify, Ann has one email certificate and Bob one phone certificate, so both can be found
// and can invite.
TEST_F(RegistrarFlow, SignUpVerifyFindInviteAndPollOnce) {
  const auto ann_home = installation("ann");
  const auto bob_home = installation("bob");
  certify(ann_home, "ann", ann_email);
  certify(bob_home, "bob", bob_phone);

  // The certificate is kept under the identity as given, for the user's own key.
  const auto ann_certs = certificates(ann_home, "ann");
  ASSERT_EQ(ann_certs.size(), 1u);
  EXPECT_EQ(ann_certs[0].first, ann_email);
  // The certificate's own id is the canonical lower-case form, unlike the pair's first element.
  EXPECT_EQ(ann_certs[0].second.id, "email:ann@example.com");
  // The certificate binds the identity to the very key that Ann's settings hold.
  EXPECT_EQ(key_to_text(ann_certs[0].second.public_key), public_key_text(ann_home, "ann"));

  // Bob finds Ann, written another way; a handful of users answer the first prefix.
  registration_client bob(bob_home);
  // The query is canonicalised before its digest is taken, so different letter case still finds
  // Ann. With only two users, the answer to the first prefix contains her, hence a single request.
  EXPECT_EQ(bob.lookup("email:ANN@example.COM"), public_key_text(ann_home, "ann"));
  EXPECT_EQ(bob.requests(), 1u);
  // An unknown identity yields nullopt, not an empty key.
  EXPECT_EQ(bob.lookup("email:nobody@example.com"), std::nullopt);

  registration_client ann(ann_home);
  // Ann addresses Bob by key and phone identity and presents her email certificate as the inviter.
  ASSERT_EQ(ann.send_invitation("ann", ann_email, public_key_text(bob_home, "bob"), bob_phone, "let's talk"),
            invite_result::sent);
  const auto first = bob.poll_invitations("bob");
  ASSERT_EQ(first.size(), 1u);
  // The received identity is the certificate's canonical id, not the mixed-case text Ann passed.
  EXPECT_EQ(first[0].identity, "email:ann@example.com");
  // Authenticated because the invitation carries a certificate for the key it was sent with; the
  // mallory test shows the opposite case.
  EXPECT_TRUE(first[0].authenticated);
  EXPECT_EQ(key_to_text(first[0].inviter_key), public_key_text(ann_home, "ann"));
  EXPECT_EQ(first[0].text, "let's talk");
  // A second poll returns nothing: a delivered invitation is not handed out again.
  EXPECT_TRUE(bob.poll_invitations("bob").empty());
}

TEST_F(RegistrarFlow, BlobReturnedByTwoPollsIsDeliveredOnce) {
  const auto ann_home = installation("ann");
  const auto bob_home = installation("bob");
  // Only Bob is certified; Ann sends without any inviter identity.
  certify(bob_home, "bob", bob_email);
  registration_client ann(ann_home);
  registration_client bob(bob_home);
  // At this point Ann has no key pair yet, so even an unsigned invitation reports no_identity.
  ASSERT_EQ(ann.send_invitation("ann", "", public_key_text(bob_home, "bob"), bob_email, "no certificate"),
            invite_result::no_identity);
  {
    settings_file settings(ann_home.data_folder, 0);
    // Creates Ann's key pair. The block ends the settings_file's lifetime before the client reads
    // the folder.
    settings.get_or_create_keys("ann", false);
  }
  // The same call now succeeds: an invitation with an empty inviter identity needs only the user's
  // key pair.
  ASSERT_EQ(ann.send_invitation("ann", "", public_key_text(bob_home, "bob"), bob_email, "no certificate"),
            invite_result::sent);
  const auto first = bob.poll_invitations("bob");
  ASSERT_EQ(first.size(), 1u);
  // Without a certificate, the invitation arrives unauthenticated with an empty identity.
  EXPECT_FALSE(first[0].authenticated);
  EXPECT_EQ(first[0].identity, "");
  // Forget the marker but keep the digests: the server sends the same blob again.
  auto state = load_invites_store(bob_home.data_folder);
  // One digest, that of the blob just delivered.
  ASSERT_EQ(state.delivered.size(), 1u);
  // With no marker, the next poll starts from the beginning, so the server returns the blob that
  // was already seen.
  state.marker.clear();
  save_invites_store(bob_home.data_folder, state);
  // Request count before the poll, to show that the repeated blob costs exactly one request.
  const size_t before = bob.requests();
  // The blob's digest is already in delivered, so the invitation is dropped instead of being shown
  // twice.
  EXPECT_TRUE(bob.poll_invitations("bob").empty());
  EXPECT_EQ(bob.requests(), before + 1) << "a count of 0 ends the identity's poll after one request";
  // The digest stays remembered while the server keeps sending the blob.
  EXPECT_EQ(load_invites_store(bob_home.data_folder).delivered.size(), 1u);
}

TEST_F(RegistrarFlow, PollPagesThroughEverythingAndKeepsEachIdentitysPosition) {
  tsy::registrar::registrar_options options;
  // At most two invitations per server answer, so five need three pages: 2, 2 and 1.
  options.invite_page = 2;
  start(options);
  const auto ann_home = installation("ann");
  const auto bob_home = installation("bob");
  certify(ann_home, "ann", ann_email);
  certify(bob_home, "bob", bob_email);
  // Bob now holds two certificates, so a poll covers two identities, each with its own stored
  // position.
  certify(bob_home, "bob", bob_phone);
  registration_client ann(ann_home);
  registration_client bob(bob_home);
  const std::string bob_key = public_key_text(bob_home, "bob");
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(ann.send_invitation("ann", ann_email, bob_key, bob_email, "email " + std::to_string(i)),
              invite_result::sent);
  // A single poll_invitations call follows all pages and returns all five.
  EXPECT_EQ(bob.poll_invitations("bob").size(), 5u);
  // Newer invitations for both identities: the phone one was made before the email
  // one, so one position for both identities would skip it.
  ASSERT_EQ(ann.send_invitation("ann", ann_email, bob_key, bob_phone, "phone"), invite_result::sent);
  ASSERT_EQ(ann.send_invitation("ann", ann_email, bob_key, bob_email, "email 5"), invite_result::sent);
  const auto second = bob.poll_invitations("bob");
  std::set<std::string> texts;
  for (const auto& i : second) texts.insert(i.text);
  // Compared as a set, so the order across the two identities does not matter. Neither the old
  // five nor duplicates may appear.
  EXPECT_EQ(texts, (std::set<std::string>{"phone", "email 5"}));
}

TEST_F(RegistrarFlow, ServerKeepsTheClientsCanonicalIdentity) {
  // Two trunk zeros: the client's canonical form keeps the second one; a server that
  // normalised again would file the user under another digest.
  const std::string odd_phone = "phone:+44 (0)0 20 7946";
  const auto home = installation("odd");
  certify(home, "odd", odd_phone);
  registration_client finder(installation("finder"));
  // The finder canonicalises odd_phone the same way certify did. Its digest matches only if the
  // server filed the user under exactly the client's canonical form.
  EXPECT_EQ(finder.lookup(odd_phone), public_key_text(home, "odd"));
}

TEST_F(RegistrarFlow, VerificationCreatesTheUserAndRefusesWrongCodes) {
  const auto home = installation("carol");
  registration_client client(home);
  tsy::test::log_capture log;
  // The log lines show the request text and the success message of the sign-up step.
  ASSERT_EQ(client.sign_up("email:carol@example.net"), signup_result::accepted);
  EXPECT_TRUE(log.contains("signup id email:carol@example.net"));
  EXPECT_TRUE(log.contains("Signup done!"));
  // code_for returns the code the registrar issued for the canonical identity.
  const std::string code = code_for("email:carol@example.net");
  ASSERT_EQ(code.size(), 6u);
  // Picks a six-digit code that surely differs from the real one: all ones if the real code is all
  // zeros, otherwise all zeros.
  const std::string wrong = code == "000000" ? "111111" : "000000";
  EXPECT_EQ(client.verify("email:carol@example.net", wrong, "carol"), verify_result::refused);
  // The doubled backslashes make the expected text contain the escape sequences as literal
  // characters, as the log line writes them.
  EXPECT_TRUE(log.contains("Verification fails!\\x0d\\x0a The reg server returned a status of 0."));
  // The identity exists from the first attempt on, with no certificate.
  EXPECT_FALSE(public_key_text(home, "carol").empty());
  EXPECT_TRUE(certificates(home, "carol").empty());
  // Attempts two to five; with the first, five wrong codes in all.
  for (int attempt = 1; attempt < 5; ++attempt)
    EXPECT_EQ(client.verify("email:carol@example.net", wrong, "carol"), verify_result::refused);
  // Five wrong codes void the code: the right one no longer works.
  EXPECT_EQ(client.verify("email:carol@example.net", code, "carol"), verify_result::refused);
  // "email:carol" has no domain, so the identity fails validation instead of being refused by the
  // server.
  EXPECT_EQ(client.verify("email:carol", code, "carol"), verify_result::invalid_identity);
  // Text without a "phone:" or "email:" prefix is refused at sign-up.
  EXPECT_EQ(client.sign_up("carol"), signup_result::refused);
  // A 1100-character code trips the length check, which is reported as invalid_identity and
  // logged.
  EXPECT_EQ(client.verify("email:carol@example.net", std::string(1100, '1'), "carol"),
            verify_result::invalid_identity);
  EXPECT_TRUE(log.contains("user id and/or token are too long"));
}

TEST_F(RegistrarFlow, ExpiredCodeIsRefused) {
  tsy::registrar::registrar_options options;
  // A negative lifetime makes every code already expired when it is issued.
  options.code_lifetime_seconds = -1;
  start(options);
  const auto home = installation("dan");
  registration_client client(home);
  ASSERT_EQ(client.sign_up("phone:+1 555 0100"), signup_result::accepted);
  // code_for takes the canonical form, without the spaces of the sign-up text.
  EXPECT_EQ(client.verify("phone:+1 555 0100", code_for("phone:+15550100"), "dan"), verify_result::refused);
}

TEST_F(RegistrarFlow, ForgedCertificateIsNotStored) {
  const auto home = installation("eve");
  registration_client client(home);
  // Eve signs up with Ann's email address; the registrar will sign a genuine certificate for Eve's
  // key.
  ASSERT_EQ(client.sign_up(ann_email), signup_result::accepted);
  // The installation trusts another authority than the one that signs.
  tsy::deployment d = tsy::current_deployment();
  // A 32-byte authority key that is not the one the registrar signs with, so every certificate
  // from it fails the client's check.
  d.authority_public_key.assign(32, 0x5a);
  tsy::set_deployment(d);
  tsy::test::log_capture log;
  // The code is correct, but the certificate fails signature verification, so the verification is
  // reported as refused.
  EXPECT_EQ(client.verify(ann_email, code_for("email:ann@example.com"), "eve"), verify_result::refused);
  EXPECT_TRUE(log.contains("tried to add invalid user certificate"));
  EXPECT_TRUE(log.contains("The ID signature verification failed for user: eve, ID: " + std::string(ann_email)));
  EXPECT_TRUE(certificates(home, "eve").empty());
}

TEST_F(RegistrarFlow, BorrowedCertificateIsRefusedWhenTheInvitationIsOpened) {
  const auto ann_home = installation("ann");
  const auto mallory_home = installation("mallory");
  const auto bob_home = installation("bob");
  certify(ann_home, "ann", ann_email);
  certify(bob_home, "bob", bob_email);
  // Mallory keeps a copy of Ann's certificate with her own key pair: it is validly
  // signed, so her settings accept it.
  const auto ann_cert = certificates(ann_home, "ann").at(0).second;
  {
    settings_file settings(mallory_home.data_folder, 0);
    settings.get_or_create_keys("mallory", false);
    // The signature is valid, so add_certificate accepts Ann's certificate under mallory even
    // though it names Ann's key.
    ASSERT_TRUE(settings.add_certificate("mallory", ann_email, ann_cert));
  }
  registration_client mallory(mallory_home);
  // The server forwards the invitation; the mismatch is only caught on Bob's side.
  ASSERT_EQ(mallory.send_invitation("mallory", ann_email, public_key_text(bob_home, "bob"), bob_email, "it's Ann"),
            invite_result::sent);
  tsy::test::log_capture log;
  registration_client bob(bob_home);
  // The certificate's key is Ann's, not the key the invitation came from, so Bob's poll drops it
  // and logs why.
  EXPECT_TRUE(bob.poll_invitations("bob").empty());
  EXPECT_TRUE(log.contains("The invitor email/phone number could not be verified with the certificate"));
}

TEST_F(RegistrarFlow, InvitationErrorsHaveTheirCodes) {
  const auto ann_home = installation("ann");
  certify(ann_home, "ann", ann_email);
  registration_client ann(ann_home);
  // 64 hex characters, shaped like a key text; no user owns it.
  const std::string some_key(64, 'a');
  tsy::test::log_capture log;
  // An unknown local user gives no_identity.
  EXPECT_EQ(ann.send_invitation("nobody", "", some_key, bob_email, "x"), invite_result::no_identity);
  EXPECT_TRUE(log.contains("cannot find chat user nobody"));
  // An inviter identity the user holds no certificate for also gives no_identity, with its own log
  // line.
  EXPECT_EQ(ann.send_invitation("ann", "email:other@example.com", some_key, bob_email, "x"),
            invite_result::no_identity);
  EXPECT_TRUE(log.contains("cannot find user id email:other@example.com for user ann"));
  // A key text that does not parse gives failed, which differs from the server's refusal below.
  EXPECT_EQ(ann.send_invitation("ann", ann_email, "not a key", bob_email, "x"), invite_result::failed);
  // A 2000-character message gives refused.
  EXPECT_EQ(ann.send_invitation("ann", ann_email, some_key, bob_email, std::string(2000, 't')),
            invite_result::refused);
  // An empty invitee identity is accepted: the invitation is addressed by key alone.
  EXPECT_EQ(ann.send_invitation("ann", ann_email, some_key, "", "by key"), invite_result::sent);
}

TEST_F(RegistrarFlow, CrowdedPrefixesAskForLongerOnes) {
  tsy::registrar::registrar_options options;
  // Any answer may hold at most two users, so a crowded prefix makes the client ask again with a
  // longer prefix.
  options.max_lookup_results = 2;
  start(options);
  key_pair someone = generate_key_pair();
  // 3000 users go straight into the store in one transaction, bypassing sign-up, all with the same
  // key.
  store_->transaction([&] {
    for (int i = 0; i < 3000; ++i)
      registrar_->add_user("email:user" + std::to_string(i) + "@example.com", someone.public_key);
  });
  const auto home = installation("finder");
  registration_client client(home);
  // All users share the key, so finding user1234 returns it whatever the bucket holds.
  EXPECT_EQ(client.lookup("email:user1234@example.com"), key_to_text(someone.public_key));
  // 3000 users over 256 buckets of 8 bits: about 12 in each, so a longer prefix is needed.
  EXPECT_GT(client.requests(), 1u);
}

TEST_F(RegistrarFlow, RateLimitedLookupStopsAtOnce) {
  tsy::registrar::registrar_options options;
  // One lookup per second, with a burst of two.
  options.lookup_rate = 1;
  options.lookup_burst = 2;
  start(options);
  registration_client client(installation("busy"));
  client.lookup("email:a@example.com");
  client.lookup("email:b@example.com");
  EXPECT_EQ(client.requests(), 2u);
  // The third lookup in the same tick exceeds the burst, so it returns nullopt without retrying.
  EXPECT_EQ(client.lookup("email:c@example.com"), std::nullopt);
  EXPECT_EQ(client.requests(), 3u) << "status -1 ends the lookup";
  // Advances the fixture's clock by ten seconds, enough for the rate limit to let the next lookup
  // through.
  ticks_ += 10 * ticks_per_second;
  client.lookup("email:c@example.com");
  EXPECT_EQ(client.requests(), 4u);
}

TEST_F(RegistrarFlow, ServerOfAnotherAuthorityIsRefused) {
  auto settings = installation("wary");
  std::ifstream other(other_pki_.ca_file);
  // The client now trusts another PKI's CA, so the TLS check of the registrar's certificate fails.
  settings.ca_pem.assign(std::istreambuf_iterator<char>(other), {});
  tsy::test::log_capture log;
  registration_client client(settings);
  EXPECT_EQ(client.sign_up(ann_email), signup_result::refused);
  EXPECT_TRUE(log.contains("CURL failed: "));
  EXPECT_TRUE(code_for("email:ann@example.com").empty()) << "the request never reached the server";
  // The CA file written into the data folder is the configured one.
  std::ifstream written(ca_file_path(settings.data_folder));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), settings.ca_pem);
}

}  // namespace
