// Sealing of small per-user blobs: the stand-in for the Windows data-protection calls.
//
// protect_data seals a blob with XChaCha20-Poly1305 under a key derived (keyed
// BLAKE2b) from a per-user master key and the caller's entropy bytes. The master key
// is 32 random bytes in a file outside the data folder (mode 0600, created on first
// use): $TESSARY_MASTER_KEY_FILE when set (tests), else
// $XDG_CONFIG_HOME/tessary/master.key, else ~/.config/tessary/master.key.
//
// What this protects against: a copy of the data folder alone (a backup, a synced
// folder, another user's account) cannot be read, and any change to a sealed blob,
// a blob sealed under other entropy or another master key fails to unseal.
// What it does not: anyone who can read the master key file (the same user, root,
// malware running as the user, a backup that holds the home folder whole) can unseal;
// a replaced older sealed blob of the same user still unseals (no rollback guard).
//
// Errors are Windows error codes, as the callers log them: 13 (invalid data) when a
// blob does not unseal; 5 (access denied) or another code when the master key cannot
// be read or created.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace tsy {

constexpr int error_access_denied = 5;
constexpr int error_invalid_data = 13;

// Returns 0 and fills `sealed`, or a Windows error code.
int protect_data(std::span<const uint8_t> plain, std::span<const uint8_t> entropy, std::vector<uint8_t>& sealed);

// Returns 0 and fills `plain` (the caller wipes it), or a Windows error code.
int unprotect_data(std::span<const uint8_t> sealed, std::span<const uint8_t> entropy, std::vector<uint8_t>& plain);

// The Windows error code closest to a C runtime errno value.
int windows_error_from_errno(int error);

// Where the master key lives (the file may not exist yet).
std::filesystem::path master_key_path();

}  // namespace tsy
