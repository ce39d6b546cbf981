// Identity validation: "phone:" or "email:" texts checked and brought into their one
// canonical form ("phone:+" and digits; "email:" and the lower-cased address), so that
// one person always gives the same identity text and digest. Every failure is logged
// with its reason; the caller only learns valid or not.
#pragma once

#include <string>

namespace libcommunicator {

// On success replaces `identity` with its canonical form.
bool validate_identity(std::string& identity);
// The value checks alone, each normalising its argument in place (also on failure, as
// far as it got).
bool validate_phone(std::string& number);
bool validate_email(std::string& address);

// The fixed set of country calling codes accepted in phone numbers.
bool is_country_code(int code);

}  // namespace libcommunicator
