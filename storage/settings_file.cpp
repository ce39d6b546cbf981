// settings_file: construction (lock, read, load) and saving (backup rotation).
#include "storage/settings_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "bencode/bencode.h"
#include "platform/deployment.h"
#include "platform/log.h"
#include "storage/app_paths.h"
#include "storage/bencoded_file.h"
#include "storage/system_error.h"

namespace libcommunicator {
namespace {

constexpr char key_settings_str[] = "settings_str";
constexpr char key_settings_int[] = "settings_int";
constexpr char key_private[] = "private";
constexpr char key_ids[] = "ids";

// The deployment's authority key is copied as raw bytes into a string slot.
std::string built_in_authority_key() {
  const auto& key = tsy::current_deployment().authority_public_key;
  return std::string(key.begin(), key.end());
}

std::string random_uuid_text() {
  boost::uuids::random_generator_mt19937 generate;
  return boost::uuids::to_string(generate());
}

// The temporary name is fixed, so a file left by a killed save is truncated and reused.
std::filesystem::path temp_path(const std::filesystem::path& folder) { return folder / "settings.dat.tmp"; }

// Wipes a value that holds secret keys when it goes out of scope.
struct wiped_entity {
  // Wipe on destruction covers the early returns and exceptions as well.
  BencEntity value;
  ~wiped_entity() { value.Wipe(); }
};

// Syncing the folder makes the renames themselves durable. If the folder cannot be opened, this
// step is skipped silently.
void sync_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

// These are the keys of the two top-level lists, which share one dictionary with the identities.
bool settings_file::reserved_name(const std::string& name) {
  return name == key_settings_str || name == key_settings_int;
}

settings_file::settings_file() : settings_file(app_data_dir(), static_cast<int64_t>(std::time(nullptr))) {}

// relay_host and creation time are set before reading, and the loaded lists overwrite them when
// present.
settings_file::settings_file(const std::filesystem::path& folder, int64_t now_seconds) : folder_(folder) {
  settings_str_[str_relay_host] = tsy::current_deployment().relay_host;
  settings_int_[int_creation_time] = static_cast<int32_t>(now_seconds);

  // The lock is taken first and held for the object's lifetime. After the sharing retries, open
  // throws and the constructor fails without reading anything.
  lock_.open(settings_lock_path(folder_),
             file_handle::open_read_write | file_handle::open_always | file_handle::open_exclusive);

  file_handle file;
  try {
    // Flags 0 open read only and require the file to exist. A failure falls back to the backup,
    // and then to first-start defaults.
    file.open(settings_path(folder_), 0);
  } catch (const std::system_error&) {
    try {
      file.open(settings_backup_path(folder_), 0);
    } catch (const std::system_error&) {
      // With neither file present, defaults are applied and dirty stays false, so nothing is
      // written unless a value changes. The return skips the fix-ups below, because the defaults
      // already set both values.
      apply_first_start_defaults(now_seconds);
      return;
    }
  }

  wiped_entity root;
  // The returned flag, kept as not_sealed, is combined with the root's type below.
  const bool not_sealed = read_bencoded_file(root.value, file);
  file.close();
  // A file that did not unseal is taken over (and sealed by the next save) only when
  // it held settings; an unreadable file is not replaced merely because it was read.
  if (not_sealed && root.value.IsDict()) dirty_ = true;
  // A root that is not a dictionary loads nothing: load returns at once.
  unreadable_ = !root.value.IsDict();
  load(root.value);

  // Both fix-ups leave dirty unchanged. The built-in key always replaces whatever was stored.
  if (settings_str_[str_installation_id].empty()) settings_str_[str_installation_id] = random_uuid_text();
  if (settings_str_[str_authority_key] != built_in_authority_key())
    settings_str_[str_authority_key] = built_in_authority_key();
}

void settings_file::apply_first_start_defaults(int64_t now_seconds) {
  settings_str_[str_authority_key] = built_in_authority_key();
  settings_int_[int_relay_port] = tsy::current_deployment().relay_port;
  settings_int_[int_relay_ping_period] = default_relay_ping_period;
  settings_int_[int_stats_upload_time] = 0;
  settings_str_[str_installation_id] = random_uuid_text();
  settings_int_[int_creation_time] = static_cast<int32_t>(now_seconds);
}

// Identities come first, then the two lists by position. Extra list entries are ignored, and
// missing ones keep their current values.
void settings_file::load(const BencEntity& root) {
  const BencDict* dict = root.GetDict();
  if (!dict) return;
  for (const auto& [key, value] : *dict) {
    // The two lists, which are not dictionaries, and any reserved names are skipped.
    if (!value.IsDict() || reserved_name(std::string(BencKeyLess::View(key)))) continue;
    // An entry without a private value of exactly 32 bytes is skipped entirely, with its
    // certificates.
    const uint8_t* secret = value.FindBytesExact(key_private, secret_key_t::size());
    if (!secret) continue;
    identity_record record;
    std::memcpy(record.secret_key.data(), secret, secret_key_t::size());
    record.public_key = public_key_of(record.secret_key);
    if (const BencEntity* ids = value.FindList(key_ids)) {
      // The ids list alternates an id with that id's serialized certificate.
      for (size_t i = 0; i < ids->Count(); i += 2) {
        const std::string id(ids->At(i)->GetView());
        size_t length = 0;
        const uint8_t* bytes = ids->AtBytes(i + 1, &length);
        std::optional<certificate> cert = parse_certificate(bytes, length);
        if (!cert) {
          tsy::log("The id %s was not loaded successfully because there is no valid certificate", id.c_str());
          continue;
        }
        record.certificates.emplace_back(id, std::move(*cert));
      }
    }
    // insert_or_assign replaces an identity of the same name.
    identities_.insert_or_assign(std::string(BencKeyLess::View(key)), std::move(record));
  }
  if (const BencEntity* strs = root.FindList(key_settings_str)) {
    // The min keeps a longer list from writing past the fixed arrays.
    for (size_t i = 0; i < std::min<size_t>(strs->Count(), str_count); ++i)
      settings_str_[i] = std::string(strs->At(i)->GetView());
  }
  if (const BencEntity* ints = root.FindList(key_settings_int)) {
    for (size_t i = 0; i < std::min<size_t>(ints->Count(), int_count); ++i) settings_int_[i] = ints->AtInt(i, 0);
  }
}

settings_file::~settings_file() {
  // Only a dirty object saves. Every exception is logged so that destruction never throws.
  if (dirty_) {
    try {
      save();
    } catch (const std::system_error& e) {
      tsy::log("~settings: Failed to save settings file. (%d) %s\n", e.code().value(), e.code().message().c_str());
    } catch (const std::exception& e) {
      tsy::log("~settings: Failed to save settings file. (%d) %s\n", 0, e.what());
    }
  }
  // The lock is released after the save, so another holder cannot read a half-finished rotation.
  lock_.close();
}

void settings_file::set_str(int i, std::string value) {
  settings_str_[i] = std::move(value);
  dirty_ = true;
}

void settings_file::set_int(int i, int32_t value) {
  settings_int_[i] = value;
  dirty_ = true;
}

void settings_file::save() {
  // dirty is cleared only after write_file returns, so a throw leaves it set and the destructor
  // tries again.
  if (!dirty_) return;
  write_file();
  dirty_ = false;
}

void settings_file::write_file() {
  wiped_entity root;
  root.value.MakeEmptyDict();
  BencEntity* strs = root.value.InsertEmptyList(key_settings_str);
  for (const std::string& s : settings_str_) strs->AppendBytes(s);
  BencEntity* ints = root.value.InsertEmptyList(key_settings_int);
  for (int32_t v : settings_int_) ints->AppendInt(v);
  for (const auto& [name, record] : identities_) {
    // Reserved names are skipped so they cannot overwrite the top-level lists.
    if (reserved_name(name)) continue;
    BencEntity* entry = root.value.InsertEmptyDict(name);
    entry->InsertBytes(key_private, record.secret_key.data(), secret_key_t::size());
    BencEntity* ids = entry->InsertEmptyList(key_ids);
    for (const auto& [id, cert] : record.certificates) {
      const std::vector<uint8_t> bytes = serialize_certificate(cert);
      if (bytes.empty()) {
        tsy::log("failed to save certificate %s", id.c_str());
        continue;
      }
      ids->AppendBytes(id);
      // An id is written only together with its certificate bytes, which keeps the pairs that load
      // reads aligned.
      ids->AppendBytes(bytes.data(), static_cast<ptrdiff_t>(bytes.size()));
    }
  }

  // The new generation is complete on disk before either name changes.
  const std::filesystem::path temp = temp_path(folder_);
  {
    // The temporary file may survive a killed save, so it is truncated before writing.
    file_handle file(temp, file_handle::open_read_write | file_handle::open_always);
    file.truncate();
    write_bencoded_file(root.value, file);
    // fsync makes the content durable before the file takes the settings name.
    file.sync();
  }
  const std::filesystem::path current = settings_path(folder_);
  const std::filesystem::path backup = settings_backup_path(folder_);
  // A failed move to the backup is only logged. The next rename then replaces settings.dat
  // directly, and the backup keeps the older generation.
  if (::access(current.c_str(), F_OK) == 0 && ::rename(current.c_str(), backup.c_str()) != 0) {
    const std::system_error e = storage_error_from_errno(errno);
    tsy::log("failed to move: \"%s\" -> \"%s\" (%d): %s", current.c_str(), backup.c_str(), e.code().value(),
             e.code().message().c_str());
  }
  // On failure the temporary file is removed and the error is thrown with the errno saved before
  // unlink.
  if (::rename(temp.c_str(), current.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    throw storage_error_from_errno(error, "rename settings");
  }
  sync_folder(folder_);
}

}  // namespace libcommunicator
