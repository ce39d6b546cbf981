/*
 * Validates and normalises identities of the form "phone:<number>" or "email:<address>". Phones
 * are reduced to '+' and digits with a listed country code. Emails are lower-cased and checked for
 * a simple address form. validate_identity works on a copy of the value and rewrites its argument
 * only on success. Every rejection logs its reason.
 */
#include "directory/validation.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>
#include <vector>

#include "platform/log.h"

namespace libcommunicator {
namespace {

struct code_span {
  int first;
  int last;
};

// The 212 country calling codes, as inclusive spans.
constexpr code_span country_codes[] = {
    {1, 1},     {7, 7},     {20, 20},   {27, 27},   {30, 34},   {36, 36},   {39, 41},   {43, 49},   {51, 58},
    {60, 66},   {81, 82},   {84, 84},   {86, 86},   {90, 95},   {98, 98},   {212, 213}, {216, 216}, {218, 218},
    {220, 258}, {260, 269}, {290, 291}, {297, 299}, {350, 359}, {370, 378}, {380, 381}, {385, 387}, {389, 389},
    {420, 421}, {423, 423}, {500, 509}, {590, 599}, {670, 670}, {672, 692}, {808, 808}, {850, 850}, {852, 853},
    {855, 856}, {870, 874}, {878, 878}, {880, 881}, {886, 886}, {960, 968}, {970, 977}, {992, 996}, {998, 998},
};

constexpr std::string_view phone_separators = "()+- .,";
constexpr std::string_view digits = "0123456789";
constexpr std::string_view email_characters = "0123456789abcdefghijklmnopqrstuvwxyz@.!#$%&'*+-/=?^_`{|}~";

// Always returns at least one part. "a..b" on '.' gives "a", "" and "b", and an empty text gives
// one empty part.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

}  // namespace

bool is_country_code(int code) {
  return std::any_of(std::begin(country_codes), std::end(country_codes),
                     [code](const code_span& s) { return code >= s.first && code <= s.last; });
}

bool validate_phone(std::string& number) {
  if (number.empty()) {
    tsy::log("empty phone number");
    return false;
  }
  if (number[0] != '+') {
    tsy::log("missing + prefix of phone number \"%s\"", number.c_str());
    return false;
  }
  // The leading '+' goes with the separators: "+44 (20) 1234" becomes "44201234". A lone "+"
  // leaves an empty string, no code is found, and the number is refused.
  std::erase_if(number, [](char c) { return phone_separators.find(c) != std::string_view::npos; });
  if (number.find_first_not_of(digits) != std::string::npos) {
    tsy::log("Phone number provided, \"%s\" contains non-numeric characters.\r\n", number.c_str());
    return false;
  }
  size_t code_length = 0;
  // Tries 1, 2 and 3 leading digits in that order, and the first listed code wins. For "44201234",
  // 4 is not listed and 44 is, so code_length is 2.
  for (size_t k = 1; k <= 3 && k <= number.size(); ++k) {
    const int code = std::stoi(number.substr(0, k));
    if (code != 0 && is_country_code(code)) {
      code_length = k;
      break;
    }
  }
  if (code_length == 0) {
    tsy::log("Country code was either not provided or is invalid.\r\n");
    return false;
  }
  // A national trunk prefix right after the country code is dropped.
  if (code_length < number.size() && number[code_length] == '0') number.erase(code_length, 1);
  number.insert(number.begin(), '+');
  return true;
}

bool validate_email(std::string& address) {
  if (address.empty()) {
    tsy::log("empty email address\r\n");
    return false;
  }
  // Lower-casing comes before the character check, so upper-case letters pass. The argument stays
  // lower-cased even when it is refused.
  for (char& c : address) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (address.find_first_not_of(email_characters) != std::string::npos) {
    tsy::log("The email address provided, %s contains illegal characters.\r\n", address.c_str());
    return false;
  }
  if (std::count(address.begin(), address.end(), '@') != 1) {
    tsy::log("The email address provided, %s does not contain an at-sign.\r\n", address.c_str());
    return false;
  }
  if (address.find("..") != std::string::npos) {
    tsy::log("The email address provided, %s cannot contain two consecutive periods.\r\n", address.c_str());
    return false;
  }
  const size_t at = address.find('@');
  const std::string_view local = std::string_view(address).substr(0, at);
  const auto labels = split(std::string_view(address).substr(at + 1), '.');
  const bool conforms = !local.empty() && labels.size() >= 2 &&
                        std::none_of(labels.begin(), labels.end(), [](std::string_view l) { return l.empty(); }) &&
                        labels.back().size() >= 2;
  if (!conforms) {
    tsy::log("The email address provided, %s does not conform to the standard email address format.\r\n",
             address.c_str());
    return false;
  }
  return true;
}

// More than one ':' gives more than two parts and is refused. "phone:+44 020 1234" comes back as
// "phone:+44201234". On failure the argument is left as given.
bool validate_identity(std::string& identity) {
  const auto parts = split(identity, ':');
  if (parts.size() != 2 || (parts[0] != "phone" && parts[0] != "email")) {
    tsy::log(
        "ERROR: Invalid input. The input id must be in the format of: phone:<your phone number> or email:<your "
        "email address>");
    return false;
  }
  const std::string type(parts[0]);
  std::string value(parts[1]);
  if (type == "phone") {
    if (!validate_phone(value)) {
      tsy::log("ERROR: Invalid phone number \"%s\".", value.c_str());
      return false;
    }
  } else if (!validate_email(value)) {
    tsy::log("ERROR: Invalid email address \"%s\".", value.c_str());
    return false;
  }
  identity = type + ":" + value;
  return true;
}

}  // namespace libcommunicator
