// The directory commands of tessary, over the service object's identity API:
//   signup USER PHONE_OR_EMAIL   ask the registration server for a verification code
//   verify USER CODE             prove it for the identity of USER's last sign-up
//   find USER PHONE_OR_EMAIL...  one line per identity: its key, or nothing found
//   invite USER KEYHEX PHONE_OR_EMAIL [--inviter ID] [--message TEXT]
//   invites USER                 one line per new invitation: key, identity, text
//   export USER / import HEX     an identity as hex text, and back
// The exit status is the operation's result code (0 on success).
#pragma once

#include <string>
#include <vector>

namespace tessary_tool {

// The usage text of a directory command; nullptr for other commands.
const char* directory_usage(const std::string& command);
// Runs one; throws std::invalid_argument for wrong arguments.
int run_directory_command(const std::string& command, const std::vector<std::string>& args);

}  // namespace tessary_tool
