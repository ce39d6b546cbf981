// Reading the parts of SIP header values: comma-separated values, header parameters
// and the host of a URI (RFC 3261 sections 7.3 and 20).
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace libcommunicator::sip {

// The values of a multi-valued header, split at commas outside quotes and "<...>",
// trimmed; empty values are left out.
std::vector<std::string_view> split_values(std::string_view value);

// The first of split_values, or empty.
std::string_view first_value(std::string_view value);

// A parameter of one header value ("<uri>;name=value" or "uri;name=value"), its name
// compared ignoring case; an empty text for a parameter without "=", nullopt when absent.
// Quotes around the value are removed.
std::optional<std::string_view> header_param(std::string_view value, std::string_view name);

// The host of a URI inside a header value ("<sip:user@host:port;lr>" gives "host"),
// without brackets of an IPv6 reference.
std::string_view uri_host(std::string_view value);

}  // namespace libcommunicator::sip
