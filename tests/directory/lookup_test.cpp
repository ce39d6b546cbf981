// How a lookup lengthens its prefix, against scripted servers on loopback HTTPS.
#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/crypto_init.h"
#include "directory/digest.h"
#include "directory/directory.h"
#include "directory/identity_calls.h"
#include "tests/directory/log_capture.h"
#include "tests/server-common/test_pki.h"
#include "tools/server-common/http_server.h"

namespace {

namespace fs = std::filesystem;
using namespace libcommunicator;

// Runs a loopback HTTPS server from a test PKI. Its handler records each request's "user" query
// value in prefixes_ and replies with answer_ applied to that value. settings_ points lookups at
// this server and trusts the test CA.
class ScriptedLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    tsy::init_crypto();
    folder_ = fs::temp_directory_path() / ("tsy-lookup-" + std::to_string(::getpid()));
    pki_ = tsy::test::make_test_pki(folder_ / "pki");
    tsy::server::http_server_options options;
    options.certificate_chain_file = pki_.server_cert_file;
    options.private_key_file = pki_.server_key_file;
    server_ = std::make_unique<tsy::server::http_server>(options, [this](const tsy::server::http_request& r) {
      // The handler runs inside the server while the test body reads prefixes_, so writes go
      // through lock_.
      std::lock_guard guard(lock_);
      const std::string bits = tsy::server::target_query(r.target)["user"];
      prefixes_.push_back(bits);
      return tsy::server::http_response{200, "application/octet-stream", answer_(bits)};
    });
    std::ifstream ca(pki_.ca_file);
    settings_.data_folder = folder_;
    settings_.base_url = "https://localhost:" + std::to_string(server_->port());
    settings_.ca_pem.assign(std::istreambuf_iterator<char>(ca), {});
  }
  void TearDown() override {
    // The server stops before the folder holding its certificate files is removed.
    server_.reset();
    fs::remove_all(folder_);
  }

  fs::path folder_;
  tsy::test::test_pki pki_;
  std::unique_ptr<tsy::server::http_server> server_;
  std::mutex lock_;
  std::vector<std::string> prefixes_;
  std::function<std::string(const std::string&)> answer_;
  directory_settings settings_;
};

const std::string identity = "email:zoe@example.com";

// Lowercase hex of the identity's SHA-1 digest: 40 characters, hence the "40:" key in the scripted
// answers.
std::string digest_hex() {
  const auto d = sha1_of(identity);
  return lower_hex(d.data(), d.size());
}

TEST_F(ScriptedLookup, FirstAnswerWithStatusOneMakesOneRequest) {
  const std::string key(64, 'c');
  // Status 1 with a result for this digest ends the lookup on the first request.
  answer_ = [&](const std::string&) { return "d7:resultsd40:" + digest_hex() + "64:" + key + "e6:statusi1ee"; };
  tsy::test::log_capture log;
  registration_client client(settings_);
  // Mixed case is given here, yet the prefix and the result key match the lowercase identity.
  EXPECT_EQ(client.lookup("email:Zoe@Example.com"), key);
  EXPECT_EQ(prefixes_, std::vector<std::string>{digest_bits(sha1_of(identity)).substr(0, 8)});
  EXPECT_TRUE(log.contains("found " + key));
}

TEST_F(ScriptedLookup, StatusZeroEverywhereMakes153RequestsAndFindsNothing) {
  answer_ = [](const std::string&) { return std::string("d6:statusi0ee"); };
  registration_client client(settings_);
  EXPECT_EQ(client.lookup(identity), std::nullopt);
  // Status 0 lengthens the prefix by one bit per request, from 8 bits up to all 160 bits of the
  // SHA-1 digest: 160 - 8 + 1 = 153 requests.
  ASSERT_EQ(prefixes_.size(), 153u);
  const std::string bits = digest_bits(sha1_of(identity));
  for (size_t i = 0; i < prefixes_.size(); ++i) EXPECT_EQ(prefixes_[i], bits.substr(0, 8 + i));
}

TEST_F(ScriptedLookup, LongerPrefixUntilTheServerAnswers) {
  answer_ = [&](const std::string& bits) {
    // Prefixes of 8, 9, 10 and 11 bits get status 2, and the 12-bit request is answered, so 5
    // requests are made.
    if (bits.size() < 12) return std::string("d6:statusi2ee");
    return "d7:resultsd40:" + digest_hex() + "3:abce6:statusi1ee";
  };
  registration_client client(settings_);
  EXPECT_EQ(client.lookup(identity), "abc");
  EXPECT_EQ(prefixes_.size(), 5u);
}

// One scripted body, with `name` used as the test-name suffix.
struct stopping_case {
  const char* name;
  std::string body;
};

class StoppingAnswers : public ScriptedLookup, public ::testing::WithParamInterface<stopping_case> {};

TEST_P(StoppingAnswers, EndTheLookupWithoutAResult) {
  // Each of these bodies stops the lookup after its first request without producing a key.
  answer_ = [](const std::string&) { return GetParam().body; };
  registration_client client(settings_);
  EXPECT_EQ(client.lookup(identity), std::nullopt);
  EXPECT_EQ(prefixes_.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, StoppingAnswers,
                         ::testing::Values(stopping_case{"Refused", "d6:statusi-1ee"},
                                           stopping_case{"NotBencoded", "<html>busy</html>"},
                                           stopping_case{"Empty", ""},
                                           stopping_case{"ResultsNotADictionary", "d7:resultsle6:statusi1ee"},
                                           stopping_case{"KeyNotAString",
                                                         "d7:resultsd40:" + digest_hex() + "i5ee6:statusi1ee"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScriptedLookup, SeveralIdentitiesJoinTheirKeysInOrder) {
  // Only the second of three is known: a comma, its key, a comma.
  const std::string second = "phone:+15550100";
  const auto second_digest = sha1_of(second);
  answer_ = [&](const std::string& bits) {
    // Every other prefix gets status 1 with an empty results dictionary, which ends that
    // identity's lookup with nothing found.
    if (bits != digest_bits(second_digest).substr(0, 8)) return std::string("d7:resultsde6:statusi1ee");
    return "d7:resultsd40:" + lower_hex(second_digest.data(), second_digest.size()) + "3:keye6:statusi1ee";
  };
  registration_client client(settings_);
  // The phone identity is given with spaces and still matches the digest of its spaceless form.
  // Each unknown identity contributes an empty field between the commas.
  EXPECT_EQ(find_multiple(client, "email:a@example.com,phone:+1 555 0100,email:c@example.com"), ",key,");
  EXPECT_EQ(find_multiple(client, ""), "");
}

TEST_F(ScriptedLookup, PostSendsBodiesWithZeroBytesWhole) {
  std::string received;
  answer_ = [](const std::string&) { return std::string("d6:statusi1ee"); };
  // Replaces the fixture's server with one that keeps the raw request body.
  server_.reset();
  tsy::server::http_server_options options;
  options.certificate_chain_file = pki_.server_cert_file;
  options.private_key_file = pki_.server_key_file;
  server_ = std::make_unique<tsy::server::http_server>(options, [&](const tsy::server::http_request& r) {
    std::lock_guard guard(lock_);
    received = r.body;
    return tsy::server::http_response{200, "application/octet-stream", "d6:statusi1ee"};
  });
  curl_download http(pki_.ca_file);
  // A 16-byte body: "d6:pubkey4:" is 11 bytes, then 4 bytes containing three zero bytes, then "e".
  const std::string body("d6:pubkey4:\0\0\x01\0e", 16);
  std::string response = "kept ";
  const std::string url = "https://localhost:" + std::to_string(server_->port()) + "/auth";
  // Only CURLE_OK counts as success here.
  ASSERT_EQ(http.post(url.c_str(), reinterpret_cast<const uint8_t*>(body.data()), static_cast<int32_t>(body.size()),
                      response, true),
            CURLE_OK);
  EXPECT_EQ(received, body);
  EXPECT_EQ(response, "kept d6:statusi1ee") << "the answer is appended to the caller's string";
}

// The user name is the 32-character hex MD5 of the identity exactly as given, so a case difference
// changes it.
TEST(IdentityCalls, UserNameIsTheMd5OfTheIdentityAsGiven) {
  EXPECT_EQ(username_for_identity(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(username_for_identity("email:ann@example.com"), username_for_identity("email:ann@example.com"));
  EXPECT_NE(username_for_identity("email:Ann@example.com"), username_for_identity("email:ann@example.com"));
  EXPECT_EQ(username_for_identity("email:ann@example.com").size(), 32u);
}

TEST_F(ScriptedLookup, InvalidIdentityIsNeverSent) {
  answer_ = [](const std::string&) { return std::string("d6:statusi1ee"); };
  registration_client client(settings_);
  // An identity with no at sign is rejected before any request is sent.
  EXPECT_EQ(client.lookup("email:no-at-sign"), std::nullopt);
  EXPECT_TRUE(prefixes_.empty());
}

}  // namespace
