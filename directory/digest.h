// SHA-1 as the registration server uses it: identity digests, the bit text of lookup
// and poll prefixes, invitation toKeys and the invites store's blob digests.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace libcommunicator {

using sha1_digest = std::array<uint8_t, 20>;

sha1_digest sha1_of(const void* bytes, size_t length);
inline sha1_digest sha1_of(std::string_view text) { return sha1_of(text.data(), text.size()); }

// The digest as '0' and '1' characters, most significant bit of the first byte first.
std::string digest_bits(const sha1_digest& digest);
std::string lower_hex(const uint8_t* bytes, size_t length);
// Pairs of hex digits (either case); nothing for an odd length or another character.
std::optional<std::vector<uint8_t>> from_hex(std::string_view text);

}  // namespace libcommunicator
