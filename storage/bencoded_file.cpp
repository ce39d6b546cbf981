/*
 * Reads and writes whole files that hold one bencoded value, either sealed with the platform's
 * data protection under the deployment's settings entropy or plain. Sealed reads fall back to
 * decoding the raw bytes when unsealing fails. Plaintext is kept in secure_bytes or a wiping
 * emitter, or is zeroed with sodium_memzero after use.
 */
#include "storage/bencoded_file.h"

#include <stdexcept>

#include "platform/data_protection.h"
#include "platform/deployment.h"
#include "platform/log.h"
#include "storage/secure_bytes.h"
#include "storage/system_error.h"

namespace libcommunicator {
namespace {

secure_bytes read_all(file_handle& file) {
  secure_bytes bytes(static_cast<size_t>(file.size()));
  // The buffer is sized from the file size and then shrunk to the bytes actually read, so a short
  // read gives a shorter value rather than trailing zeros.
  bytes.resize(file.read(bytes.data(), bytes.size()));
  return bytes;
}

void decode_into(BencEntity& entity, const uint8_t* bytes, size_t length) { Decode(bytes, entity, bytes + length); }

}  // namespace

bool read_bencoded_file(BencEntity& entity, file_handle& file) {
  secure_bytes raw = read_all(file);
  if (raw.empty()) return false;
  std::vector<uint8_t> plain;
  const int error = tsy::unprotect_data(raw, tsy::current_deployment().settings_entropy, plain);
  if (error != 0) {
    tsy::log("settings::read_bencoded_file: CryptUnprotectData failed - (%d): %s", error,
             storage_category().message(error).c_str());
    // A failed unseal is treated as an unsealed file: the raw bytes are decoded, and true tells
    // the caller this happened.
    decode_into(entity, raw.data(), raw.size());
    return true;
  }
  decode_into(entity, plain.data(), plain.size());
  // The unsealed plaintext is zeroed once it has been decoded into the entity.
  sodium_memzero(plain.data(), plain.size());
  return false;
}

void write_bencoded_file(const BencEntity& entity, file_handle& file) {
  BencodedEmitter emitter(/*wipe=*/true);
  emitter.Reserve(EncodedLength(entity));
  emitter.EmitEntity(entity);
  std::vector<uint8_t> sealed;
  const int error = tsy::protect_data(emitter.Buffer(), tsy::current_deployment().settings_entropy, sealed);
  // Nothing is written when sealing fails, so the file keeps its earlier content.
  if (error != 0) throw storage_error(error, "CryptProtectData");
  file.write(sealed.data(), sealed.size());
}

void read_plain_bencoded_file(BencEntity& entity, const std::filesystem::path& path) {
  file_handle file(path, 0);
  const size_t size = static_cast<size_t>(file.size());
  // An empty file leaves the entity as it was; a short read throws rather than decoding part of a
  // value.
  if (size == 0) return;
  secure_bytes bytes(size);
  if (file.read(bytes.data(), size) != size) throw std::runtime_error("failed to read entire file");
  decode_into(entity, bytes.data(), bytes.size());
}

void write_plain_bencoded_file(const BencEntity& entity, const std::filesystem::path& path) {
  BencodedEmitter emitter(/*wipe=*/true);
  emitter.Reserve(EncodedLength(entity));
  emitter.EmitEntity(entity);
  file_handle file(path, file_handle::open_read_write | file_handle::open_always | file_handle::open_exclusive);
  // A shorter encoding must not leave the end of the previous one behind.
  file.truncate();
  file.write(emitter.Buffer().data(), emitter.Buffer().size());
}

}  // namespace libcommunicator
