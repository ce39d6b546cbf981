// A tessary-registrar on loopback HTTPS (its request handling on the server plumbing,
// over a SQLite file or, built with TSY_STORE_POSTGRES, a PostgreSQL server of its
// own), a deployment pointing at it, and a data folder per simulated installation.
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "platform/crypto_init.h"
#include "directory/directory.h"
#include "directory/validation.h"
#include "platform/deployment.h"
#include "tests/server-common/test_pki.h"
#include "tools/server-common/http_server.h"
#include "tools/server-common/local_postgres.h"
#include "tools/server-common/store.h"
#include "tools/tessary-registrar/registrar.h"

namespace tsy::test {

// Each test gets its own root folder, two test PKIs, a random seed and a running registrar. The
// process-wide deployment is replaced to point at that registrar and is reset to the default in
// TearDown.
class RegistrarTest : public ::testing::Test {
 protected:
#ifdef TSY_STORE_POSTGRES
  // One PostgreSQL server per suite. Ownership leaves the unique_ptr through release and ends with
  // the delete in TearDownTestSuite. why_not_ receives the reason when starting fails.
  static void SetUpTestSuite() { postgres_ = server::local_postgres::start(why_not_).release(); }
  static void TearDownTestSuite() {
    delete postgres_;
    postgres_ = nullptr;
  }
  static inline server::local_postgres* postgres_ = nullptr;
  static inline std::string why_not_;
#endif

  void SetUp() override {
    tsy::init_crypto();
#ifdef TSY_STORE_POSTGRES
    // Tests are skipped rather than failed when the suite's server could not start.
    if (!postgres_) GTEST_SKIP() << "PostgreSQL server could not start: " << why_not_;
#endif
    // The process id plus a counter gives every test its own folder. remove_all clears anything
    // left at that path before use.
    root_ = std::filesystem::temp_directory_path() /
            ("tsy-registrar-" + std::to_string(::getpid()) + "-" + std::to_string(next_folder_++));
    std::filesystem::remove_all(root_);
    pki_ = make_test_pki(root_ / "pki");
    other_pki_ = make_test_pki(root_ / "other-pki");
    randombytes_buf(seed_.data(), seed_.size());
    // Default options. A test can call start again with its own options.
    start({});
  }

  void TearDown() override {
    // The server goes first because its handler calls registrar_. The registrar goes next because
    // it was built on *store_, which goes last.
    server_.reset();
    registrar_.reset();
    store_.reset();
    set_deployment(default_deployment());
    std::filesystem::remove_all(root_);
  }

  // (Re)starts the registrar with fresh tables and these options.
  void start(registrar::registrar_options options) {
    // The same order as TearDown, so no request reaches a registrar that is being replaced.
    server_.reset();
    registrar_.reset();
#ifdef TSY_STORE_POSTGRES
    store_ = server::open_store(postgres_->connection());
    // The PostgreSQL server outlives single tests, so each of the three tables is created and
    // emptied on every start.
    for (const char* table : {"users", "codes", "invites"}) {
      store_->create_table(table);
      store_->erase_range(table, "", "");
    }
#else
    // SQLite gets a new numbered file on every start, so a restart within a test also begins with
    // empty tables.
    store_ = server::open_store("sqlite:" + (root_ / ("registrar-" + std::to_string(next_store_++) + ".db")).string());
#endif
    registrar_ = std::make_unique<registrar::registrar>(
        *store_, seed_,
        [this](const std::string& identity, const std::string& code) {
          std::lock_guard guard(codes_lock_);
          codes_[identity] = code;
        },
        options, [this] { return ticks_.load(); });
    server::http_server_options http;
    http.certificate_chain_file = pki_.server_cert_file;
    http.private_key_file = pki_.server_key_file;
    server_ = std::make_unique<server::http_server>(
        http, [this](const server::http_request& r) { return registrar_->handle(r); });
    // Points installations at this registrar: its authority key, its URL and the test CA that
    // signed its certificate.
    deployment d = default_deployment();
    d.authority_public_key.assign(registrar_->authority_public_key().begin(), registrar_->authority_public_key().end());
    d.registration_url = "https://localhost:" + std::to_string(server_->port()) + "/";
    d.registration_ca_file = pki_.ca_file;
    set_deployment(d);
  }

  // The settings of one installation (its own data folder).
  libcommunicator::directory_settings installation(const std::string& name) {
    const auto folder = root_ / name;
    std::filesystem::create_directories(folder);
    return libcommunicator::directory_settings_from_deployment(folder);
  }

  std::string code_for(const std::string& identity) {
    std::lock_guard guard(codes_lock_);
    // Returns an empty string when no code has been sent to the identity.
    return codes_.count(identity) ? codes_[identity] : std::string();
  }

  // Signs up and verifies `identity` for `user` of an installation.
  void certify(const libcommunicator::directory_settings& where, const std::string& user,
               const std::string& identity) {
    libcommunicator::registration_client client(where);
    ASSERT_EQ(client.sign_up(identity), libcommunicator::signup_result::accepted);
    std::string normalised = identity;
    // validate_identity normalises in place, and codes_ holds the code under that normalised form.
    ASSERT_TRUE(libcommunicator::validate_identity(normalised));
    ASSERT_EQ(client.verify(identity, code_for(normalised), user), libcommunicator::verify_result::verified);
  }

  std::filesystem::path root_;
  test_pki pki_;
  test_pki other_pki_;
  std::array<uint8_t, 32> seed_{};
  std::unique_ptr<server::store> store_;
  std::unique_ptr<registrar::registrar> registrar_;
  std::unique_ptr<server::http_server> server_;
  std::atomic<uint64_t> ticks_{1};
  std::mutex codes_lock_;
  std::map<std::string, std::string> codes_;
  // These counters are shared by every test in the process and are never reset, so folder and
  // database names do not repeat.
  static inline int next_folder_ = 0;
  static inline int next_store_ = 0;
};

}  // namespace tsy::test
