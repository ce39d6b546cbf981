/*
 * Parses, serialises and checks certificates laid out at fixed offsets: a signature, a public key,
 * a big-endian issuer number and an id prefixed by a one-byte length. Verification re-serialises
 * the parsed fields and checks the signature with libsodium over the bytes from the key offset to
 * the end. Parsing and serialising must therefore stay exact mirrors of each other.
 */
#include "storage/certificate.h"

#include <sodium.h>

#include <cstring>

namespace libcommunicator {

std::optional<certificate> parse_certificate(const uint8_t* bytes, size_t length) {
  // The minimum size must cover the fixed fields and the length byte; the id length is checked
  // next, and any bytes past the id are ignored.
  if (bytes == nullptr || length < certificate_min_size) return std::nullopt;
  const size_t id_length = bytes[certificate_id_length_offset];
  if (length < certificate_id_offset + id_length) return std::nullopt;
  certificate cert;
  std::memcpy(cert.signature.data(), bytes + certificate_signature_offset, certificate_signature_size);
  std::memcpy(cert.public_key.data(), bytes + certificate_key_offset, cert.public_key.size());
  for (size_t i = 0; i < certificate_issuer_size; ++i)
    cert.issuer = cert.issuer << 8 | bytes[certificate_issuer_offset + i];
  cert.id.assign(reinterpret_cast<const char*>(bytes + certificate_id_offset), id_length);
  return cert;
}

int serialize_certificate(const certificate& cert, uint8_t* buffer, size_t capacity) {
  const size_t length = certificate_id_offset + cert.id.size();
  // The id length must fit in the single length byte and the buffer must hold the whole record; -1
  // reports either failure with nothing written.
  if (cert.id.size() > 255 || capacity < length) return -1;
  std::memcpy(buffer + certificate_signature_offset, cert.signature.data(), certificate_signature_size);
  std::memcpy(buffer + certificate_key_offset, cert.public_key.data(), cert.public_key.size());
  for (size_t i = 0; i < certificate_issuer_size; ++i)
    buffer[certificate_issuer_offset + i] =
        static_cast<uint8_t>(cert.issuer >> (8 * (certificate_issuer_size - 1 - i)));
  buffer[certificate_id_length_offset] = static_cast<uint8_t>(cert.id.size());
  if (!cert.id.empty()) std::memcpy(buffer + certificate_id_offset, cert.id.data(), cert.id.size());
  return static_cast<int>(length);
}

std::vector<uint8_t> serialize_certificate(const certificate& cert) {
  // The buffer is one byte larger than certificate_max_size; a failed serialisation leaves it
  // empty.
  std::vector<uint8_t> bytes(certificate_max_size + 1);
  const int length = serialize_certificate(cert, bytes.data(), bytes.size());
  bytes.resize(length < 0 ? 0 : static_cast<size_t>(length));
  return bytes;
}

bool verify_certificate(const certificate& cert, const authority_key_t& authority_key) {
  const std::vector<uint8_t> bytes = serialize_certificate(cert);
  if (bytes.empty()) return false;
  // The signature covers every byte from the key offset to the end of the record, and libsodium
  // returns 0 only when it matches.
  return crypto_sign_verify_detached(bytes.data() + certificate_signature_offset, bytes.data() + certificate_key_offset,
                                     bytes.size() - certificate_key_offset, authority_key.data()) == 0;
}

bool verify_certificate(const certificate& cert, const std::vector<uint8_t>& authority_key) {
  // Only a 32-byte key, the size of a libsodium signing public key, is accepted; any other size
  // fails verification.
  if (authority_key.size() != 32) return false;
  authority_key_t key;
  std::memcpy(key.data(), authority_key.data(), key.size());
  return verify_certificate(cert, key);
}

}  // namespace libcommunicator
