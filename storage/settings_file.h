// settings_file: a short-lived view of the sealed settings file of a data folder.
//
// Construction takes the folder's lock (settings.lock, exclusive, waiting up to 5 s
// for another holder in any thread or process), reads settings.dat (or, when it
// cannot be opened, settings.dat.bak) and keeps the values in memory. Changes set
// `dirty`; destruction saves when dirty and releases the lock, never throwing.
// Saving writes the new generation to settings.dat.tmp, moves settings.dat to
// settings.dat.bak and then the new file to settings.dat, so that a process killed
// at any point leaves a complete generation under one of the two names.
// Never construct a second one in a thread that holds one.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "storage/file_handle.h"
#include "storage/identity.h"
#include "storage/keys.h"
#include "storage/secure_bytes.h"

namespace libcommunicator {

class BencEntity;

class settings_file {
 public:
  static constexpr int str_count = 5;
  static constexpr int int_count = 6;

  // String slots.
  static constexpr int str_turn_host = 0;
  static constexpr int str_relay_host = 1;
  static constexpr int str_authority_key = 2;  // 32 raw bytes, always the built-in key
  static constexpr int str_product_version = 3;
  static constexpr int str_installation_id = 4;
  // Integer slots.
  static constexpr int int_turn_port = 0;
  static constexpr int int_relay_port = 1;
  static constexpr int int_relay_ping_period = 2;
  static constexpr int int_onboarding_state = 3;
  static constexpr int int_stats_upload_time = 4;
  static constexpr int int_creation_time = 5;

  static constexpr int32_t default_relay_ping_period = 100;

  // The application-data folder and the current wall-clock time.
  settings_file();
  // A given data folder and "now" in seconds since 1970.
  settings_file(const std::filesystem::path& folder, int64_t now_seconds);
  ~settings_file();
  settings_file(const settings_file&) = delete;
  settings_file& operator=(const settings_file&) = delete;

  const std::string& get_str(int i) const { return settings_str_[i]; }
  int32_t get_int(int i) const { return settings_int_[i]; }
  void set_str(int i, std::string value);
  void set_int(int i, int32_t value);

  // Writes the file now when dirty; throws a system error on failure (the destructor
  // logs instead). Clears `dirty` on success.
  void save();
  bool dirty() const { return dirty_; }
  // True when a settings file was found but held no settings (it did not unseal and
  // is not plain bencoding either): nothing was loaded from it.
  bool unreadable() const { return unreadable_; }

  // Identities.
  std::optional<key_pair> find_keys(const std::string& name);
  std::optional<key_pair> get_or_create_keys(const std::string& name, bool lookup_only);
  bool add_certificate(const std::string& name, const std::string& id, const certificate& cert);
  std::vector<id_certificate> certificates_of(const std::string& name) const;
  id_certificate find_certificate(const std::string& name, const std::string& id) const;
  std::vector<std::pair<std::string, identity_record>> all_identities() const;
  secure_bytes export_identity(const std::string& name) const;
  bool import_identities(const uint8_t* blob, size_t length);

  // Names that the file's configuration keys take; no identity may have them.
  static bool reserved_name(const std::string& name);

 private:
  void load(const BencEntity& root);
  void apply_first_start_defaults(int64_t now_seconds);
  void write_file();

  std::filesystem::path folder_;
  file_handle lock_;
  bool dirty_ = false;
  bool unreadable_ = false;
  std::array<std::string, str_count> settings_str_;
  std::array<int32_t, int_count> settings_int_{};
  std::map<std::string, identity_record> identities_;
};

}  // namespace libcommunicator
