// Export and import of identities: the blob of ExportAccount and ImportAccount.
//
// One identity (all lengths single unsigned bytes):
//   secret key 32 | name length m | name m | count | count entries
// Entry:
//   type (0 "email:", 1 otherwise) | address length k | address k |
//   signature 64 | issuer value 8, big-endian
// An import blob is one or more of these concatenated.
#include <cstring>

#include "platform/log.h"
#include "storage/settings_file.h"

namespace libcommunicator {
namespace {

constexpr size_t blob_secret_size = 32;
constexpr size_t blob_max_name = 255;
constexpr size_t blob_max_entries = 255;
// Ids are written without their 6-byte prefix; the type byte stands in for it.
constexpr size_t blob_id_prefix_size = 6;  // "email:" / "phone:"
constexpr size_t blob_max_address = 255;
constexpr uint8_t blob_type_email = 0;
constexpr uint8_t blob_type_phone = 1;
constexpr size_t blob_signature_size = 64;
constexpr size_t blob_issuer_size = 8;
constexpr char email_prefix[] = "email:";
constexpr char phone_prefix[] = "phone:";

// A cursor over a bounded buffer. take returns nullptr and leaves the cursor unmoved when fewer
// than n bytes remain, so a truncated blob fails instead of reading past its end.
class blob_reader {
 public:
  blob_reader(const uint8_t* bytes, size_t length) : bytes_(bytes), left_(length) {}
  bool done() const { return left_ == 0; }
  const uint8_t* take(size_t n) {
    if (n > left_) return nullptr;
    const uint8_t* p = bytes_;
    bytes_ += n;
    left_ -= n;
    return p;
  }
  bool byte(uint8_t& out) {
    const uint8_t* p = take(1);
    if (p) out = *p;
    return p != nullptr;
  }

 private:
  const uint8_t* bytes_;
  size_t left_;
};

struct imported_identity {
  std::string name;
  secret_key_t secret_key;
  std::vector<id_certificate> certificates;
};

// Parses one identity and returns false on any truncation. `out` may then be partly filled.
bool read_identity(blob_reader& in, imported_identity& out) {
  const uint8_t* secret = in.take(blob_secret_size);
  uint8_t name_length = 0, count = 0;
  if (!secret || !in.byte(name_length)) return false;
  std::memcpy(out.secret_key.data(), secret, blob_secret_size);
  const uint8_t* name = in.take(name_length);
  if (!name || !in.byte(count)) return false;
  out.name.assign(reinterpret_cast<const char*>(name), name_length);
  // The blob holds no certified key, so every certificate gets the key derived from the imported
  // secret. Signatures are not checked here.
  const public_key_t public_key = public_key_of(out.secret_key);
  for (unsigned i = 0; i < count; ++i) {
    uint8_t type = 0, address_length = 0;
    if (!in.byte(type) || !in.byte(address_length)) return false;
    const uint8_t* address = in.take(address_length);
    const uint8_t* signature = in.take(blob_signature_size);
    // The issuer is taken only after the signature was, so the cursor never skips past a failed
    // field.
    const uint8_t* issuer = signature ? in.take(blob_issuer_size) : nullptr;
    if (!address || !signature || !issuer) return false;
    certificate cert;
    std::memcpy(cert.signature.data(), signature, blob_signature_size);
    cert.public_key = public_key;
    // Big-endian: the last two bytes 01 02 after six zero bytes give 0x0102, or 258.
    for (size_t b = 0; b < blob_issuer_size; ++b) cert.issuer = cert.issuer << 8 | issuer[b];
    // Type 0 gives "email:"; any other value gives "phone:".
    cert.id = type == blob_type_email ? email_prefix : phone_prefix;
    cert.id.append(reinterpret_cast<const char*>(address), address_length);
    out.certificates.emplace_back(cert.id, cert);
  }
  return true;
}

}  // namespace

secure_bytes settings_file::export_identity(const std::string& name) const {
  auto it = identities_.find(name);
  if (it == identities_.end()) {
    tsy::log("Unable to find keys for %s to export.\n", name.c_str());
    return {};
  }
  const identity_record& record = it->second;
  secure_bytes blob;
  // The reserve is only an estimate. If the blob grows past it, secure_bytes zeroes the old
  // buffer.
  blob.reserve(blob_secret_size + 2 + name.size() + record.certificates.size() * 80);
  blob.insert(blob.end(), record.secret_key.data(), record.secret_key.data() + blob_secret_size);
  // A name longer than 255 bytes is cut to 255, so the blob re-imports under the shortened name.
  const size_t name_length = std::min(name.size(), blob_max_name);
  blob.push_back(static_cast<uint8_t>(name_length));
  blob.insert(blob.end(), name.begin(), name.begin() + static_cast<ptrdiff_t>(name_length));
  // The count byte is patched after the loop, because skipped entries and the 255 cap change it.
  const size_t count_at = blob.size();
  blob.push_back(0);
  size_t count = 0;
  for (const auto& [id, cert] : record.certificates) {
    // Ids of 6 bytes or fewer are skipped, as are addresses over 255 bytes. For example, "email:"
    // alone is skipped, while "email:a" writes address length 1.
    if (id.size() <= blob_id_prefix_size || id.size() - blob_id_prefix_size > blob_max_address) continue;
    if (count == blob_max_entries) break;
    // Only an exact "email:" prefix gives type 0. Any other prefix is written as type 1 and comes
    // back as "phone:".
    blob.push_back(id.compare(0, blob_id_prefix_size, email_prefix) == 0 ? blob_type_email : blob_type_phone);
    blob.push_back(static_cast<uint8_t>(id.size() - blob_id_prefix_size));
    blob.insert(blob.end(), id.begin() + blob_id_prefix_size, id.end());
    blob.insert(blob.end(), cert.signature.begin(), cert.signature.end());
    for (size_t b = 0; b < blob_issuer_size; ++b)
      blob.push_back(static_cast<uint8_t>(cert.issuer >> (8 * (blob_issuer_size - 1 - b))));
    ++count;
  }
  blob[count_at] = static_cast<uint8_t>(count);
  return blob;
}

bool settings_file::import_identities(const uint8_t* blob, size_t length) {
  // The whole blob is read before anything changes, so a truncated or refused import
  // leaves the identities as they were.
  std::vector<imported_identity> read;
  blob_reader in(blob, length);
  while (!in.done()) {
    imported_identity identity;
    // A single reserved name refuses the whole blob. An empty blob skips the loop, then returns
    // true and sets dirty with nothing imported.
    if (!read_identity(in, identity) || reserved_name(identity.name)) return false;
    read.push_back(std::move(identity));
  }
  for (imported_identity& identity : read) {
    // operator[] creates the identity or replaces its key and certificates. A later identity with
    // the same name in the blob wins.
    identity_record& record = identities_[identity.name];
    record.secret_key = identity.secret_key;
    record.public_key = public_key_of(record.secret_key);
    record.certificates = std::move(identity.certificates);
  }
  dirty_ = true;
  return true;
}

}  // namespace libcommunicator
