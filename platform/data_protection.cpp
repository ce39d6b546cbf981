/*
 * Seals and unseals blobs with XChaCha20-Poly1305. Each call derives a fresh key by hashing the
 * caller's entropy under a 32-byte master key read from master_key_path, creating that file on
 * first use. A sealed blob is the four magic bytes, a random 24-byte nonce, then the ciphertext
 * and a 16-byte tag. The magic is also passed as additional data, so altering it fails
 * authentication, and every error is returned as a Windows code through windows_error_from_errno.
 */
#include "platform/data_protection.h"
#include "platform/crypto_init.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace tsy {
namespace {

// Sealed blob layout.
constexpr uint8_t seal_magic[4] = {'T', 'S', 'Y', 'P'};
constexpr size_t magic_offset = 0;
constexpr size_t magic_size = sizeof seal_magic;
constexpr size_t nonce_offset = magic_offset + magic_size;
constexpr size_t nonce_size = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;  // 24
constexpr size_t box_offset = nonce_offset + nonce_size;
constexpr size_t tag_size = crypto_aead_xchacha20poly1305_ietf_ABYTES;  // 16
// Everything before the ciphertext is 4 + 24 = 28 bytes, so every valid blob is at least 44 bytes
// once the tag is included.
constexpr size_t header_size = box_offset;

constexpr size_t key_size = 32;
constexpr char derive_context[] = "tessary data protection v1";

// Zeroes the key when it leaves scope, including on every early error return.
struct wiped_key {
  std::array<uint8_t, key_size> bytes{};
  ~wiped_key() { sodium_memzero(bytes.data(), bytes.size()); }
};

int error_from_errno(int e) { return windows_error_from_errno(e); }

bool read_exact(int fd, uint8_t* out, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t got = ::read(fd, out + done, n - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  // The file must be exactly n bytes: after n bytes a further read must hit end of file, so a
  // 33-byte key file is refused.
  uint8_t extra;
  return ::read(fd, &extra, 1) == 0;
}

bool write_all(int fd, const uint8_t* bytes, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t put = ::write(fd, bytes + done, n - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += static_cast<size_t>(put);
  }
  return true;
}

int read_master_key(const std::filesystem::path& path, wiped_key& key) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  const bool ok = read_exact(fd, key.bytes.data(), key.bytes.size());
  const int saved = errno;
  ::close(fd);
  // A failed read with errno set maps that errno; otherwise the file had the wrong length and
  // counts as invalid data.
  if (!ok) return saved ? error_from_errno(saved) : error_invalid_data;
  return 0;
}

// Writes a fresh key to a private temporary file and links it into place, so that a
// concurrent first use by another process either wins or reads the winner's key.
int create_master_key(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return error_from_errno(ec.value());
  std::string temp = path.string() + ".XXXXXX";
  // mkstemp gives a unique name, so two processes creating the key at once never share a temporary
  // file.
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return error_from_errno(errno);
  ::fchmod(fd, 0600);
  wiped_key key;
  randombytes_buf(key.bytes.data(), key.bytes.size());
  // fsync runs before linking, so the final name never points at a key that is not yet on disk.
  const bool written = write_all(fd, key.bytes.data(), key.bytes.size()) && ::fsync(fd) == 0;
  const int write_error = errno;
  ::close(fd);
  int result = 0;
  // When link fails with EEXIST, another process linked its key first; that counts as success, and
  // the read that follows picks up the winner's key. The temporary name is unlinked on every path.
  if (!written)
    result = error_from_errno(write_error);
  else if (::link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST)
    result = error_from_errno(errno);
  ::unlink(temp.c_str());
  return result;
}

int load_master_key(wiped_key& key) {
  const std::filesystem::path path = master_key_path();
  int result = read_master_key(path, key);
  // Any result other than a missing file is final; a negative errno from open is mapped here, so
  // -EACCES becomes 5.
  if (result != -ENOENT) return result < 0 ? error_from_errno(-result) : result;
  if (const int created = create_master_key(path); created != 0) return created;
  result = read_master_key(path, key);
  return result < 0 ? error_from_errno(-result) : result;
}

int derive_key(std::span<const uint8_t> entropy, wiped_key& derived) {
  wiped_key master;
  if (const int error = load_master_key(master); error != 0) return error;
  crypto_generichash_state state;
  crypto_generichash_init(&state, master.bytes.data(), master.bytes.size(), derived.bytes.size());
  // sizeof includes the terminating NUL, so it is hashed too. Changing the context, the order of
  // updates or the output size changes every derived key, and existing blobs would stop unsealing.
  crypto_generichash_update(&state, reinterpret_cast<const uint8_t*>(derive_context), sizeof derive_context);
  crypto_generichash_update(&state, entropy.data(), entropy.size());
  crypto_generichash_final(&state, derived.bytes.data(), derived.bytes.size());
  sodium_memzero(&state, sizeof state);
  return 0;
}

}  // namespace

int windows_error_from_errno(int error) {
  switch (error) {
    case ENOENT: return 2;   // file not found
    case ENOTDIR: return 3;  // path not found
    case EMFILE:
    case ENFILE: return 4;  // too many open files
    case EACCES:
    case EPERM:
    case EROFS: return error_access_denied;
    case EWOULDBLOCK: return 32;  // sharing violation
    case EEXIST: return 80;       // file exists
    case ENOSPC: return 112;      // disk full
    case EISDIR: return 5;
    case EIO: return 1117;  // I/O device error
    default: return 1359;   // internal error
  }
}

std::filesystem::path master_key_path() {
  if (const char* file = std::getenv("TESSARY_MASTER_KEY_FILE"); file && *file) return file;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg)
    return std::filesystem::path(xdg) / "tessary" / "master.key";
  const char* home = std::getenv("HOME");
  // With HOME unset the path falls back to /tmp/.config/tessary/master.key.
  return std::filesystem::path(home && *home ? home : "/tmp") / ".config" / "tessary" / "master.key";
}

int protect_data(std::span<const uint8_t> plain, std::span<const uint8_t> entropy, std::vector<uint8_t>& sealed) {
  init_crypto();
  wiped_key key;
  if (const int error = derive_key(entropy, key); error != 0) return error;
  // For example, 10 plain bytes make a 54-byte blob: 28 header bytes, 10 ciphertext bytes, then
  // the 16-byte tag.
  sealed.assign(header_size + plain.size() + tag_size, 0);
  std::memcpy(sealed.data() + magic_offset, seal_magic, magic_size);
  randombytes_buf(sealed.data() + nonce_offset, nonce_size);
  unsigned long long length = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data() + box_offset, &length, plain.data(), plain.size(),
                                             seal_magic, magic_size, nullptr, sealed.data() + nonce_offset,
                                             key.bytes.data());
  return 0;
}

int unprotect_data(std::span<const uint8_t> sealed, std::span<const uint8_t> entropy, std::vector<uint8_t>& plain) {
  init_crypto();
  // These checks run before the master key is touched, so a malformed blob fails with invalid data
  // without reading or creating the key file.
  if (sealed.size() < header_size + tag_size || std::memcmp(sealed.data() + magic_offset, seal_magic, magic_size) != 0)
    return error_invalid_data;
  wiped_key key;
  if (const int error = derive_key(entropy, key); error != 0) return error;
  plain.assign(sealed.size() - header_size - tag_size, 0);
  unsigned long long length = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &length, nullptr, sealed.data() + box_offset,
                                                 sealed.size() - box_offset, seal_magic, magic_size,
                                                 sealed.data() + nonce_offset, key.bytes.data()) != 0) {
    // On a failed tag check the output is wiped and emptied, so a caller never sees unverified
    // bytes.
    sodium_memzero(plain.data(), plain.size());
    plain.clear();
    return error_invalid_data;
  }
  return 0;
}

}  // namespace tsy
