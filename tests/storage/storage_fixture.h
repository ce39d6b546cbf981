// A fresh data folder and master key per test, the log captured, and a test
// certificate authority installed as the deployment's authority key.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "storage/certificate.h"
#include "storage/keys.h"

namespace libcommunicator::testing_support {

struct test_authority {
  std::array<uint8_t, 32> public_key{};
  std::array<uint8_t, 64> secret_key{};
};
const test_authority& authority();

// A certificate for `key` and `id`, signed by the test authority.
certificate make_certificate(const public_key_t& key, const std::string& id, uint64_t issuer = 7);

class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::filesystem::path data() const { return root_ / "data"; }
  std::filesystem::path root() const { return root_; }
  std::vector<std::string> logs();
  bool logged(const std::string& fragment);
  std::vector<uint8_t> read_bytes(const std::filesystem::path& path);
  void write_bytes(const std::filesystem::path& path, const std::string& bytes);

 private:
  std::filesystem::path root_;
  std::mutex lock_;
  std::vector<std::string> logs_;
};

}  // namespace libcommunicator::testing_support
