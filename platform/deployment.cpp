/*
 * Holds the process-wide deployment settings: built-in defaults, replaced whole by set_deployment
 * or by load_deployment, which parses a key = value file. Each value has its own parser that
 * throws std::invalid_argument. load_deployment rewraps any failure with the file path and line
 * number, and installs nothing unless every line parses. published_local_address reads the current
 * settings to choose the address to advertise.
 */
#include "platform/deployment.h"

#include "platform/route_query.h"

#include <arpa/inet.h>

#include <boost/algorithm/hex.hpp>
#include <boost/algorithm/string/trim.hpp>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <stdexcept>

namespace tsy {
namespace {

std::vector<uint8_t> from_hex(const std::string& text) {
  std::vector<uint8_t> bytes;
  // boost unhex throws on an odd number of digits or a non-hex character; an empty string gives no
  // bytes.
  boost::algorithm::unhex(text.begin(), text.end(), std::back_inserter(bytes));
  return bytes;
}

std::mutex current_lock;
deployment& current_storage() {
  // Built from default_deployment on first use.
  static deployment d = default_deployment();
  return d;
}

// A limit in milliseconds: 1 to one day.
uint32_t parse_milliseconds(const std::string& text) {
  size_t used = 0;
  unsigned long value = 0;
  try {
    value = std::stoul(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  // stoul consumes only a numeric prefix, so trailing text leaves used short of the size: "250"
  // passes, while "250ms", "0" and "86400001" throw.
  if (used == 0 || used != text.size() || value == 0 || value > 86'400'000)
    throw std::invalid_argument("expected milliseconds from 1 to 86400000");
  return static_cast<uint32_t>(value);
}

// "4096", "64k" or "1m"; at least 1 KiB, at most 1 GiB.
uint64_t parse_byte_count(const std::string& text) {
  size_t used = 0;
  unsigned long long value = 0;
  try {
    value = std::stoull(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  const std::string unit = used == 0 ? std::string() : text.substr(used);
  // For example, "64k" stops stoull at 2 with unit "k" and scale 1024, giving 65536; "2g" has
  // scale 0 and "512" is under 1 KiB, so both throw.
  const uint64_t scale = unit.empty() ? 1 : unit == "k" ? 1024 : unit == "m" ? 1024 * 1024 : 0;
  constexpr uint64_t smallest = 1024, largest = 1024ull * 1024 * 1024;
  // value > largest / scale is tested first, so the multiplication after it cannot overflow.
  if (used == 0 || scale == 0 || value > largest / scale || value * scale < smallest || value * scale > largest)
    throw std::invalid_argument("expected a size from 1k to 1024m (bytes, or with k or m)");
  return value * scale;
}

}  // namespace

deployment default_deployment() {
  deployment d;
  d.routers = {{"127.0.0.1", 10000}, {"localhost", 6881}};
  d.relay_host = "localhost";
  d.relay_port = 12000;
  // The local authority; a real deployment names its registration server's key.
  d.authority_public_key = from_hex("51bb094e99d5cfd2c820ffc827ab7f7574398ed1e5d49deeebbfd97331cf7be7");
  d.reset_public_key = from_hex("d52763ffb2fae171e1b9fa425612f5cee7b58e2138fb640271c905c67fc44c63");
  d.reset_secret_key = from_hex("74657373617279206465706c6f796d656e74207265736574206b657920303100");
  d.settings_entropy = from_hex("54713877526d32764b653500");
  d.registration_url = "https://localhost:8443";
  d.stats_host = "localhost";
  d.port_mapping = false;
  return d;
}

std::optional<uint32_t> published_local_address(const std::vector<std::pair<std::string, uint16_t>>& routers) {
  const std::string named = current_deployment().local_address;
  in_addr parsed{};
  // A configured local_address wins and is returned in host byte order.
  if (!named.empty() && ::inet_pton(AF_INET, named.c_str(), &parsed) == 1) return ntohl(parsed.s_addr);
  const auto on_loopback = [](const std::pair<std::string, uint16_t>& router) {
    in_addr a{};
    return router.first == "localhost" ||
           (::inet_pton(AF_INET, router.first.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127);
  };
  if (!routers.empty() && std::all_of(routers.begin(), routers.end(), on_loopback)) return 0x7f000001;
  return local_address().address;
}

std::pair<std::string, uint16_t> parse_host_port(const std::string& text) {
  // The last colon splits, so the host may contain colons: "host:6881" gives ("host", 6881), while
  // ":80", "host:" and "host:0" throw.
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
    throw std::invalid_argument("expected HOST:PORT, got \"" + text + "\"");
  const std::string port_text = text.substr(colon + 1);
  size_t used = 0;
  unsigned long port = 0;
  try {
    port = std::stoul(port_text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used != port_text.size() || port == 0 || port > 65535)
    throw std::invalid_argument("bad port in \"" + text + "\"");
  return {text.substr(0, colon), static_cast<uint16_t>(port)};
}

const deployment& current_deployment() {
  std::lock_guard guard(current_lock);
  return current_storage();
}

void set_deployment(deployment d) {
  std::lock_guard guard(current_lock);
  current_storage() = std::move(d);
}

void load_deployment(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read deployment file \"" + path + "\"");
  deployment d = default_deployment();
  // The first router line discards the default routers and later ones append, so a file lists its
  // complete router set.
  bool routers_replaced = false;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    // A '#' anywhere starts a comment, so no value can contain one.
    if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    boost::algorithm::trim(line);
    if (line.empty()) continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos)
      throw std::runtime_error(path + ":" + std::to_string(number) + ": expected key = value");
    const std::string key = boost::algorithm::trim_copy(line.substr(0, eq));
    const std::string value = boost::algorithm::trim_copy(line.substr(eq + 1));
    // A later line with the same key overwrites an earlier one, except router lines, which
    // accumulate.
    try {
      if (key == "router") {
        if (!routers_replaced) d.routers.clear();
        routers_replaced = true;
        d.routers.push_back(parse_host_port(value));
      } else if (key == "relay_host") {
        d.relay_host = value;
      } else if (key == "relay_port") {
        // Prefixing "x:" reuses the port check in parse_host_port, limiting the value to 1..65535.
        d.relay_port = parse_host_port("x:" + value).second;
      } else if (key == "turn_host") {
        d.turn_host = value;
      } else if (key == "turn_port") {
        d.turn_port = parse_host_port("x:" + value).second;
      } else if (key == "turn_user") {
        d.turn_user = value;
      } else if (key == "turn_password") {
        d.turn_password = value;
      } else if (key == "authority_public_key") {
        d.authority_public_key = from_hex(value);
      } else if (key == "reset_public_key") {
        d.reset_public_key = from_hex(value);
      } else if (key == "reset_secret_key") {
        d.reset_secret_key = from_hex(value);
      } else if (key == "settings_entropy") {
        d.settings_entropy = from_hex(value);
      } else if (key == "registration_url") {
        d.registration_url = value;
      } else if (key == "registration_ca_file") {
        d.registration_ca_file = value;
      } else if (key == "stats_host") {
        d.stats_host = value;
      } else if (key == "stats_crash_port") {
        d.stats_crash_port = parse_host_port("x:" + value).second;
      } else if (key == "http_connect_timeout_ms") {
        d.http_connect_timeout_ms = parse_milliseconds(value);
      } else if (key == "http_timeout_ms") {
        d.http_timeout_ms = parse_milliseconds(value);
      } else if (key == "port_mapping") {
        if (value != "on" && value != "off") throw std::invalid_argument("expected on or off");
        d.port_mapping = value == "on";
      } else if (key == "local_address") {
        // The address is validated as IPv4 here but stored as text, and published_local_address
        // parses it again.
        in_addr parsed{};
        if (::inet_pton(AF_INET, value.c_str(), &parsed) != 1) throw std::invalid_argument("expected an IPv4 address");
        d.local_address = value;
      } else if (key == "register_creates_identity") {
        if (value != "on" && value != "off") throw std::invalid_argument("expected on or off");
        d.register_creates_identity = value == "on";
      } else if (key == "sound_device") {
        if (value == "default") {
          d.sound = sound_choice::system_default;
        } else if (value == "null") {
          d.sound = sound_choice::null_device;
        } else if (value == "file") {
          d.sound = sound_choice::file;
        } else if (value == "echo") {
          d.sound = sound_choice::echo;
        } else {
          throw std::invalid_argument("expected default, null, file or echo");
        }
      } else if (key == "sound_play_file") {
        d.sound_play_file = value;
      } else if (key == "sound_record_file") {
        d.sound_record_file = value;
      } else if (key == "voice_idle_seconds") {
        // The value is parsed as a port, so seconds must be from 1 to 65535.
        d.voice_idle_seconds = parse_host_port("x:" + value).second;
        if (d.voice_idle_seconds == 0) throw std::invalid_argument("expected a number of seconds above 0");
      } else if (key == "power_bus") {
        d.power_bus = value;
      } else if (key == "chat_history_bytes") {
        d.chat_history_bytes = parse_byte_count(value);
      } else {
        throw std::invalid_argument("unknown key \"" + key + "\"");
      }
    } catch (const std::exception& e) {
      // Any parser failure, including boost's hex errors, is rethrown as runtime_error prefixed
      // with the path and line number, e.g. "deploy.conf:7: unknown key ...".
      throw std::runtime_error(path + ":" + std::to_string(number) + ": " + e.what());
    }
  }
  // Reached only when every line parsed; an earlier failure leaves the current deployment
  // untouched.
  set_deployment(std::move(d));
}

}  // namespace tsy
