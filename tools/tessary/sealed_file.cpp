/*
 * Reads and writes files sealed with the platform data protection, keyed by the current
 * deployment's settings_entropy. read_sealed tells a missing file apart from one that exists but
 * cannot be read or unsealed, giving a reason for the latter. set_aside renames such a file out of
 * the way. write_sealed seals in memory, writes to "<path>.tmp", fsyncs it, renames it over the
 * path and then fsyncs the folder. Because rename replaces in one step, an interruption leaves
 * either the old sealed file or the new one.
 */
#include "tools/tessary/sealed_file.h"

#include "platform/data_protection.h"
#include "platform/deployment.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>

namespace tessary_tool {

namespace {

struct descriptor {
  int fd;
  ~descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

bool write_all(int fd, const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // EINTR is retried. A zero-byte write counts as failure so the loop cannot spin forever.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads errno, so it must be called straight after the failing call.
std::string error_text(const std::string& what, const std::filesystem::path& path) {
  return what + " " + path.string() + ": " + std::strerror(errno);
}

}  // namespace

sealed_read read_sealed(const std::filesystem::path& path, std::vector<uint8_t>& plain, std::string& reason) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // A missing file is its own outcome so that callers can start empty; any other open failure
    // counts as unreadable.
    if (!std::filesystem::exists(path)) return sealed_read::missing;
    reason = "cannot open it";
    return sealed_read::unreadable;
  }
  const std::vector<uint8_t> sealed{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) {
    reason = "cannot read it";
    return sealed_read::unreadable;
  }
  const int error = tsy::unprotect_data(sealed, tsy::current_deployment().settings_entropy, plain);
  if (error != 0) {
    // error_invalid_data means the bytes do not unseal with this key; any other code means the key
    // itself could not be obtained.
    reason = error == tsy::error_invalid_data
                 ? "it does not unseal with this installation's key"
                 : "the data protection key cannot be read (error " + std::to_string(error) + ")";
    return sealed_read::unreadable;
  }
  return sealed_read::opened;
}

bool write_sealed(const std::filesystem::path& path, const std::vector<uint8_t>& plain, std::string& reason) {
  std::vector<uint8_t> sealed;
  if (const int error = tsy::protect_data(plain, tsy::current_deployment().settings_entropy, sealed); error != 0) {
    reason = "cannot seal " + path.string() + " (error " + std::to_string(error) + ")";
    return false;
  }
  const std::filesystem::path folder = path.parent_path();
  const std::filesystem::path temporary = path.string() + ".tmp";
  {
    descriptor file{::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
    if (file.fd < 0) {
      reason = error_text("cannot create", temporary);
      return false;
    }
    // On a failed write or flush, the partial temporary file is removed.
    if (!write_all(file.fd, sealed) || ::fsync(file.fd) != 0) {
      reason = error_text("cannot write", temporary);
      ::unlink(temporary.c_str());
      return false;
    }
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    reason = error_text("cannot replace", path);
    ::unlink(temporary.c_str());
    return false;
  }
  // Flushing the folder makes the rename itself durable. A bare file name has an empty parent, so
  // "." is used instead.
  descriptor directory{::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (directory.fd < 0 || ::fsync(directory.fd) != 0) {
    reason = error_text("cannot flush the folder", folder);
    return false;
  }
  return true;
}

std::filesystem::path set_aside(const std::filesystem::path& path) {
  // Appends the current time in seconds, so "x" becomes "x.unreadable-T". Returns an empty path if
  // the rename fails.
  const std::filesystem::path aside = path.string() + ".unreadable-" + std::to_string(std::time(nullptr));
  std::error_code error;
  std::filesystem::rename(path, aside, error);
  return error ? std::filesystem::path{} : aside;
}

}  // namespace tessary_tool
