// Whole-file bencoded values: sealed (settings.dat) and plain (dht.dat, invites.dat).
#pragma once

#include <filesystem>

#include "bencode/bencode.h"
#include "storage/file_handle.h"

namespace libcommunicator {

// Reads the whole open file, unseals it and decodes it into `entity`. Returns true
// when the file did not unseal and its raw bytes were decoded instead ("not sealed").
// A zero-length file leaves `entity` untouched and returns false. The decoded value
// may hold secrets: the caller wipes it (BencEntity::Wipe).
bool read_bencoded_file(BencEntity& entity, file_handle& file);

// Encodes, seals and writes `entity` at the file's position. Throws a system error
// with the Windows code when sealing or writing fails.
void write_bencoded_file(const BencEntity& entity, file_handle& file);

// The unsealed variants. Reading requires the file to exist and throws
// std::runtime_error("failed to read entire file") on a short read; a zero-length
// file leaves `entity` untouched. Writing replaces the file's content (exclusive
// open with the sharing retry).
void read_plain_bencoded_file(BencEntity& entity, const std::filesystem::path& path);
void write_plain_bencoded_file(const BencEntity& entity, const std::filesystem::path& path);

}  // namespace libcommunicator
