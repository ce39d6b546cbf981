// Names on the SIP links: the user part of a URI or header value, key text (the 64 hex
// digits of a public key, read in either case, written in lower case) and the
// per-contact device id.
#pragma once

#include "storage/keys.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace libcommunicator {

// The user part: between "<" and ">" when there is a "<", cut at the first "@" or ";",
// without a leading "sip:" (any case).
std::string extract_user(std::string_view text);

// Exactly 64 hexadecimal digits, in either case, are a key; key_to_text gives its one
// text form (lower case).
std::optional<public_key_t> decode_key_text(std::string_view text);
// The key a client or a peer names, in every form it may write it: a URI or header value
// ("<sip:KEY@127.0.0.1>;tag=1", "sip:KEY", "SIP:KEY") or the bare key text.
std::optional<public_key_t> contact_key_of(std::string_view text);

// Two characters a byte, each worth its position in "0123456789abcdef" (other characters
// count as 0), a final odd character giving a zero byte. For log lines about text that is
// not a key.
std::string lenient_key_hex(std::string_view text);

// Big-endian first 4 bytes of SHA-256(first 20 characters of the installation id, padded
// with zero bytes, || contact key).
uint32_t device_id_for(std::string_view installation_id, const public_key_t& contact);

}  // namespace libcommunicator
