// The presence record that two users share in one DHT item: a bencoded list of device
// entries, sealed with the pair's identity keys, stored as a bencoded byte string.
//
// Stored value ("v" of the mutable item):  <decimal length> ":" <sealed record>
// Sealed record:                           nonce (24) | crypto_box of the plain record
// Plain record:                            l <device entry>... e
// Device entry (a dictionary, keys sorted):
//   "btrelay"  6 bytes   relay-server address, compact IPv4 + port; zeros: none
//   "dev"      integer   device id (unsigned 32-bit)
//   "ip"       6 bytes   external address and port
//   "key"      4 bytes   first 4 bytes of the owning user's identity key
//   "local"    6 bytes   LAN address and port
//   "relay"    6 bytes   TURN relay address; zeros: none
//   "seq"      integer   item sequence number when the entry was written
//   "token"    bytes     relay-server token; omitted when empty
//
// Writer: entries in order; one that would make the plain record longer than
// `record_plain_limit` is dropped with all later ones. The limit is the largest plain
// record whose stored value stays within the DHT's 1000-byte value limit
// (956 + 40 sealing bytes + "996:" = 1000).
// Reader: never throws; anything unreadable gives fewer (or no) entries.
#pragma once

#include "platform/socket_wrapper.h"
#include "storage/keys.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace libcommunicator {

constexpr size_t compact_address_size = 6;
constexpr size_t user_tag_size = 4;
constexpr size_t record_buffer_size = 1500;
constexpr size_t stored_value_limit = 1000;
constexpr size_t record_plain_limit = 956;
constexpr size_t record_padding_count = 5;

using compact_address = std::array<uint8_t, compact_address_size>;
using user_tag = std::array<uint8_t, user_tag_size>;

// The first 4 bytes of an identity key: whose entry it is.
user_tag user_tag_of(const public_key_t& key);

// IPv4 address and port in network byte order; zeros for IPv6 or no address.
compact_address to_compact(const udp_endpoint& endpoint);
// 0.0.0.0:0 for zeros.
udp_endpoint from_compact(const compact_address& address);
bool is_none(const compact_address& address);

struct device_entry {
  uint32_t dev = 0;
  user_tag key{};
  compact_address ip{};
  compact_address local{};
  compact_address relay{};
  compact_address btrelay{};
  std::string token;
  int64_t seq = 0;

  bool operator==(const device_entry&) const = default;
};

// The entries of a plain record (see the reader rules above).
std::vector<device_entry> read_record(const uint8_t* data, size_t length);

// The plain record within `record_plain_limit`. When `keep` names an entry that the cut
// would drop, entries before it are dropped from the end until it fits, so that the
// writer's own entry is never the one that goes.
std::vector<uint8_t> write_record(const std::vector<device_entry>& entries, std::optional<size_t> keep = std::nullopt);

// The sealed record inside a stored value; nullopt when the value is not a byte string
// or does not open with the pair's keys.
std::optional<std::vector<uint8_t>> open_stored_value(const std::vector<uint8_t>& value, const public_key_t& contact,
                                                      const secret_key_t& own_secret);

// The stored value holding `plain` sealed for the contact.
std::vector<uint8_t> seal_stored_value(const std::vector<uint8_t>& plain, const public_key_t& contact,
                                       const secret_key_t& own_secret);

}  // namespace libcommunicator
