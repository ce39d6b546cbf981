// Small files sealed at rest with the installation's data protection, under the same
// entropy as the settings file, and replaced atomically: the sealed bytes go to a
// temporary file that is flushed to disk, renamed over the old file, and the folder is
// flushed too, so a crash leaves either the old or the new file, never a torn one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tessary_tool {

enum class sealed_read { missing, opened, unreadable };

// Unseals `path` into `plain` (the caller wipes it); `reason` says why it is unreadable.
sealed_read read_sealed(const std::filesystem::path& path, std::vector<uint8_t>& plain, std::string& reason);

// Seals `plain` and replaces `path` with it; false with a one-line reason.
bool write_sealed(const std::filesystem::path& path, const std::vector<uint8_t>& plain, std::string& reason);

// Moves an unreadable file out of the way ("NAME.unreadable-SECONDS"); the new name, or
// empty when even that failed.
std::filesystem::path set_aside(const std::filesystem::path& path);

}  // namespace tessary_tool
