/*
 * Maps each rejection to its fixed message text and turns a rejection into the matching standard
 * exception, so the non-throwing parsers and their throwing forms share one wording.
 * throw_if_rejected picks the exception type from the value and calls text for the message.
 */
#include "transport/rejection.h"

#include <stdexcept>

namespace libcommunicator {

// Every enumerator has its own case returning a string literal, so the pointer stays valid for the
// life of the program; rejection::none maps to an empty text.
const char* text(rejection why) {
  switch (why) {
    case rejection::none: return "";
    case rejection::packet_too_big: return "packet too big";
    case rejection::encrypted_packet_too_small: return "encrypted packet too small";
    case rejection::destination_buffer_too_short: return "destination buffer too short";
    case rejection::encryption_failed: return "encryption failed";
    case rejection::decrypt_failed: return "failed to decrypt packet";
    case rejection::too_many_missed_nonces: return "too many missed nonces";
    case rejection::nonce_wrapped: return "nonce has wrapped";
    case rejection::cookie_invalid_size: return "COOKIE: invalid size";
    case rejection::cookie_invalid: return "COOKIE: invalid cookie";
    case rejection::cookie_invalid_source_ip: return "COOKIE: invalid source IP";
    case rejection::cookie_invalid_source_port: return "COOKIE: invalid source port";
    case rejection::cookie_unknown_address_type: return "COOKIE: unknown address type";
    case rejection::request_padding_too_short: return "REQUEST: padding too short";
    case rejection::request_decryption_failed: return "REQUEST: decryption failed";
    case rejection::request_invalid_type: return "REQUEST: invalid type in encrypted payload";
    case rejection::challenge_invalid_key: return "CHALLENGE: invalid ephemeral public key";
    case rejection::challenge_invalid_size: return "CHALLENGE: invalid packet size";
    case rejection::challenge_invalid_type: return "CHALLENGE: invalid type in encrypted payload";
    case rejection::response_too_small: return "RESPONSE: packet too small";
    case rejection::response_invalid_type: return "RESPONSE: invalid type in the decrypted msg.";
    case rejection::response_vouch_failed: return "RESPONSE: vouch validation failed.";
    case rejection::response_already_established: return "RESPONSE: connection already established";
    case rejection::data_too_small: return "DATA: Decrypted message too small.";
    case rejection::data_type_mismatch: return "invalid data packet (encrypted type mismatch)";
    case rejection::reset_invalid_key: return "RESET: invalid ephemeral public key";
    case rejection::reset_invalid_size: return "RESET: invalid packet size";
    case rejection::reset_invalid_content: return "RESET: invalid packet content";
  }
  // Reached only for a value outside the enumerators, such as a rejection cast from an arbitrary
  // uint8_t.
  return "unknown rejection";
}

// Cases that share an exception type fall through to one throw; for example, packet_too_big and
// cookie_invalid_size both end in std::length_error.
void throw_if_rejected(rejection why) {
  switch (why) {
    case rejection::none: return;
    case rejection::packet_too_big:
    case rejection::encrypted_packet_too_small:
    case rejection::destination_buffer_too_short:
    case rejection::cookie_invalid_size: throw std::length_error(text(why));
    case rejection::nonce_wrapped: throw std::overflow_error(text(why));
    case rejection::encryption_failed:
    case rejection::decrypt_failed:
    case rejection::cookie_invalid:
    case rejection::cookie_invalid_source_ip:
    case rejection::cookie_invalid_source_port:
    case rejection::cookie_unknown_address_type: throw std::invalid_argument(text(why));
    // Covers too_many_missed_nonces and every handshake and DATA rejection, and also any value
    // outside the enumerators, whose message is then "unknown rejection".
    default: throw std::runtime_error(text(why));
  }
}

}  // namespace libcommunicator
