// Certificates for tests of our HTTPS servers: a fresh certification authority and a
// server certificate it signs for "localhost" and 127.0.0.1, written as PEM files.
#pragma once

#include <filesystem>
#include <string>

namespace tsy::test {

struct test_pki {
  std::filesystem::path ca_file;           // the authority's certificate
  std::filesystem::path server_cert_file;  // the server's certificate
  std::filesystem::path server_key_file;   // its private key
};

// Writes ca.pem, server.pem and server.key into `folder` (created when missing).
// Throws std::runtime_error when OpenSSL fails.
test_pki make_test_pki(const std::filesystem::path& folder);

}  // namespace tsy::test
