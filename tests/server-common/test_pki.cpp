/*
 * Creates a throwaway certification authority and one server certificate it signs, then writes
 * both plus the server key as PEM files. make_key produces P-256 keys. make_cert builds a
 * certificate that is self-signed when no issuer is given, attaching authority or server
 * extensions through add_extension. write_file opens each output and runs a PEM writer on it.
 * Every OpenSSL failure becomes std::runtime_error through check.
 */
#include "tests/server-common/test_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>

namespace tsy::test {
namespace {

using key_ptr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using cert_ptr = std::unique_ptr<X509, decltype(&X509_free)>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("OpenSSL: ") + what);
}

key_ptr make_key() {
  key_ptr key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  check(key != nullptr, "key generation");
  return key;
}

// The context needs the issuer as well as the subject for extensions that refer to the signer.
// X509_add_ext adds a copy, so the local extension is freed afterwards.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

cert_ptr make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, long serial,
                   bool authority) {
  cert_ptr cert(X509_new(), X509_free);
  check(cert != nullptr, "certificate");
  // Version value 2 encodes an X.509 v3 certificate, which the extensions require. Validity starts
  // an hour in the past so a clock slightly behind still accepts it, and it lasts seven days.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                             0);
  // A null issuer makes the certificate its own signer. The caller then passes the certificate's
  // own key as issuer_key.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (authority) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
    add_extension(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
  }
  check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "signing");
  return cert;
}

void write_file(const std::filesystem::path& path, const std::function<bool(FILE*)>& writer) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "cannot write a PEM file");
  const bool ok = writer(f);
  // The file is closed before a writer failure is reported, so nothing leaks when check throws.
  std::fclose(f);
  check(ok, "PEM output");
}

}  // namespace

test_pki make_test_pki(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  key_ptr ca_key = make_key();
  cert_ptr ca = make_cert(ca_key.get(), "tessary test authority", nullptr, ca_key.get(), 1, true);
  key_ptr server_key = make_key();
  cert_ptr server = make_cert(server_key.get(), "localhost", ca.get(), ca_key.get(), 2, false);
  test_pki pki{folder / "ca.pem", folder / "server.pem", folder / "server.key"};
  write_file(pki.ca_file, [&](FILE* f) { return PEM_write_X509(f, ca.get()) == 1; });
  write_file(pki.server_cert_file, [&](FILE* f) { return PEM_write_X509(f, server.get()) == 1; });
  // The private key is written without a cipher, so the server can load it without a passphrase.
  write_file(pki.server_key_file, [&](FILE* f) {
    return PEM_write_PrivateKey(f, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  });
  return pki;
}

}  // namespace tsy::test
