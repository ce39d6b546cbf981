/*
 * Shared setup for storage tests. A test signing authority is made once per process and installed
 * as the deployment's authority key, so certificates from make_certificate verify. Each test gets
 * a fresh temporary root with a data folder and a master-key path in the environment, which child
 * processes inherit. Log lines are collected into a mutex-guarded list for the test to search.
 */
#include "storage_fixture.h"
#include "platform/crypto_init.h"

#include <sodium.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "platform/deployment.h"
#include "platform/log.h"

namespace libcommunicator::testing_support {

const test_authority& authority() {
  // A function-local static, so the keypair is made once, after crypto init, and the deployment
  // key is replaced only once.
  static const test_authority a = [] {
    test_authority made;
    tsy::init_crypto();
    crypto_sign_keypair(made.public_key.data(), made.secret_key.data());
    tsy::deployment d = tsy::current_deployment();
    d.authority_public_key.assign(made.public_key.begin(), made.public_key.end());
    tsy::set_deployment(d);
    return made;
  }();
  return a;
}

certificate make_certificate(const public_key_t& key, const std::string& id, uint64_t issuer) {
  certificate cert;
  cert.public_key = key;
  cert.issuer = issuer;
  cert.id = id;
  std::vector<uint8_t> bytes = serialize_certificate(cert);
  // Signs only the serialized bytes from certificate_key_offset to the end, using the authority's
  // secret key.
  crypto_sign_detached(cert.signature.data(), nullptr, bytes.data() + certificate_key_offset,
                       bytes.size() - certificate_key_offset, authority().secret_key.data());
  return cert;
}

void StorageTest::SetUp() {
  // Called first so the deployment key is installed before any test body runs.
  authority();
  // The pid plus a random number keeps parallel test processes and reruns in separate folders.
  root_ = std::filesystem::temp_directory_path() /
          ("tsy-storage-" + std::to_string(::getpid()) + "-" + std::to_string(randombytes_random()));
  std::filesystem::create_directories(data());
  ::setenv("TESSARY_MASTER_KEY_FILE", (root_ / "config" / "master.key").c_str(), 1);
  // The sink may run on other threads, hence the lock.
  tsy::set_log_sink([this](std::string_view line) {
    std::lock_guard guard(lock_);
    logs_.emplace_back(line);
  });
}

void StorageTest::TearDown() {
  // The sink captures this, so it is cleared before the fixture goes away.
  tsy::set_log_sink({});
  std::filesystem::remove_all(root_);
}

std::vector<std::string> StorageTest::logs() {
  std::lock_guard guard(lock_);
  return logs_;
}

bool StorageTest::logged(const std::string& fragment) {
  for (const std::string& line : logs())
    if (line.find(fragment) != std::string::npos) return true;
  return false;
}

std::vector<uint8_t> StorageTest::read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void StorageTest::write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace libcommunicator::testing_support
