// The text form of identity export blobs used by the client API: lower-case hex
// ("%02x" per byte) out; in, each pair of characters parsed as a base-16 number (an
// odd trailing character alone), a pair that does not parse giving 0.
#pragma once

#include <string>
#include <string_view>

#include "storage/secure_bytes.h"

namespace libcommunicator {

std::string account_blob_to_text(const secure_bytes& blob);
secure_bytes account_text_to_blob(std::string_view text);

}  // namespace libcommunicator
