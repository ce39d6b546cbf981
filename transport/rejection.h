// Why the transport dropped a packet from outside. The parsers of halite packets, boxes,
// cookies and key chains return one of these instead of throwing, so a forged datagram
// costs no exception; `text` gives the words that the counters and logs show, defined
// here once. The throwing forms of the parsers (kept for tests and tools) throw the same
// text with the exception type each check always had.
#pragma once

#include <cstdint>

namespace libcommunicator {

enum class [[nodiscard]] rejection : uint8_t{
    none = 0,
    // packet boxes
    packet_too_big,
    encrypted_packet_too_small,
    destination_buffer_too_short,
    encryption_failed,
    decrypt_failed,
    // key chains
    too_many_missed_nonces,
    nonce_wrapped,
    // cookies
    cookie_invalid_size,
    cookie_invalid,
    cookie_invalid_source_ip,
    cookie_invalid_source_port,
    cookie_unknown_address_type,
    // handshake and DATA
    request_padding_too_short,
    request_decryption_failed,
    request_invalid_type,
    challenge_invalid_key,
    challenge_invalid_size,
    challenge_invalid_type,
    response_too_small,
    response_invalid_type,
    response_vouch_failed,
    response_already_established,
    data_too_small,
    data_type_mismatch,
    reset_invalid_key,
    reset_invalid_size,
    reset_invalid_content,
};

const char* text(rejection why);

// Throws `why`'s text (std::length_error for size checks, std::overflow_error for a
// wrapped nonce, std::invalid_argument for box and cookie checks, else
// std::runtime_error); does nothing for rejection::none.
void throw_if_rejected(rejection why);

}  // namespace libcommunicator
