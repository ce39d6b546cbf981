// Deployment settings: the values the build leaves to the operator (servers, routers,
// built-in keys, the settings entropy, port mapping). Compiled defaults all point at
// loopback; a host program may name a deployment file that overrides any of them.
//
// File format: one "key = value" a line, '#' starts a comment. "router" may repeat;
// the first "router" line replaces the default list. Keys are the member names below;
// byte values are hex.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tsy {

// Where the user agent's call audio goes.
enum class sound_choice {
  system_default,  // the system's default device; the null device where there is none
  null_device,     // no sound hardware is touched (headless machines, CI)
  file,            // sound_play_file (WAV) is the microphone, the speaker is recorded to sound_record_file
  echo,            // the microphone plays what the speaker played half a second earlier
};

struct deployment {
  std::vector<std::pair<std::string, uint16_t>> routers;  // DHT bootstrap routers, in order
  std::string relay_host;
  uint16_t relay_port = 0;
  std::string turn_host;  // empty: no TURN allocation
  uint16_t turn_port = 0;
  std::string turn_user;  // long-term credentials; empty: none
  std::string turn_password;
  std::vector<uint8_t> authority_public_key;  // Ed25519, 32 bytes: signs user certificates
  std::vector<uint8_t> reset_public_key;      // X25519 pair shared by every node, 32 bytes each
  std::vector<uint8_t> reset_secret_key;
  std::vector<uint8_t> settings_entropy;  // bound into the sealing of settings.dat
  std::string registration_url;
  std::string registration_ca_file;  // PEM file trusted for the registration server; empty: system store
  std::string stats_host;            // statistics endpoint, "host" or "host:port" (HTTPS)
  uint16_t stats_crash_port = 80;    // plain HTTP port of the crash ping on stats_host
  // Limits of every HTTPS request to the registration server and the statistics host:
  // connection set-up (TLS handshake included), and the whole request.
  uint32_t http_connect_timeout_ms = 10000;
  uint32_t http_timeout_ms = 30000;
  bool port_mapping = false;                          // UPnP and NAT-PMP toward the gateway
  std::string local_address;                          // IPv4 published as our local address; empty: see below
  bool register_creates_identity = true;              // a SIP REGISTER of an unknown name creates that identity
  sound_choice sound = sound_choice::system_default;  // "sound_device = default|null|file|echo"
  std::string sound_play_file;                        // WAV, 16-bit mono PCM
  std::string sound_record_file;
  uint16_t voice_idle_seconds = 30;  // a call's tunnel closes after this long without activity
  std::string power_bus;             // D-Bus address where logind is asked about sleep; empty: the system bus
  // Chat programs keep at most this many bytes of message text per contact ("64k", "1m"
  // or bytes); the oldest messages are dropped past it.
  uint64_t chat_history_bytes = 1024 * 1024;
};

// The settings in force: the compiled defaults until load_deployment succeeds.
const deployment& current_deployment();
deployment default_deployment();

// Reads a deployment file over the compiled defaults and makes it current.
// Throws std::runtime_error with a one-line reason on an unreadable file or a bad line.
void load_deployment(const std::string& path);
void set_deployment(deployment d);

// Our local address as we publish it (IPv4, host byte order): the deployment's
// local_address; else 127.0.0.1 when every one of `routers` (the DHT routers in use) is
// on loopback (a swarm there is reachable from this machine only); else the interface
// the routing table names.
std::optional<uint32_t> published_local_address(const std::vector<std::pair<std::string, uint16_t>>& routers);

// "host:port" to its parts; throws std::invalid_argument.
std::pair<std::string, uint16_t> parse_host_port(const std::string& text);

}  // namespace tsy
