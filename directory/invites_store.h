// The invites store, "invites.dat" in the data folder: plain bencoding of
//   { "invites": [20-byte SHA-1 digests of the blobs the latest poll opened],
//     "time_stamp": the server's marker from the latest poll }
// It lets a poll ask only for what is new and deliver each invitation once.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

namespace libcommunicator {

using invite_digest = std::array<uint8_t, 20>;

struct invites_state {
  std::string marker;
  std::set<invite_digest> delivered;
};

std::filesystem::path invites_path(const std::filesystem::path& folder);

// A missing or unreadable file logs "failed to open invite file (%d) %s" and gives an
// empty state; entries of "invites" that are not 20-byte strings are skipped.
invites_state load_invites_store(const std::filesystem::path& folder);
// Writes the digests in ascending byte order; failures are logged and ignored.
void save_invites_store(const std::filesystem::path& folder, const invites_state& state);

}  // namespace libcommunicator
