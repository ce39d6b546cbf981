/*
 * Converts between device entries and the bencoded presence record, and wraps the record in its
 * sealed, length-prefixed stored form. write_record encodes each entry as a dictionary, keeps as
 * many as fit under the plain-record limit and emits the list. read_record decodes such a list
 * back into entries, skipping any element it cannot read. seal_stored_value and open_stored_value
 * add and strip the decimal length prefix around the sealed bytes, and the compact-address helpers
 * pack IPv4 endpoints into the six-byte fields the entries carry.
 */
#include "presence/presence_record.h"

#include "bencode/bencode.h"
#include "storage/sealing.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace libcommunicator {
namespace {

constexpr const char* btrelay_key = "btrelay";
constexpr const char* dev_key = "dev";
constexpr const char* ip_key = "ip";
constexpr const char* key_key = "key";
constexpr const char* local_key = "local";
constexpr const char* relay_key = "relay";
constexpr const char* seq_key = "seq";
constexpr const char* token_key = "token";

constexpr size_t list_overhead = 2;  // "l" and "e"

template <size_t N>
std::string_view view(const std::array<uint8_t, N>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), N};
}

// Keys are inserted in sorted order, matching the record's dictionary layout. An empty token adds
// no key, and read_record then leaves the token empty, so such an entry reads back equal.
std::vector<uint8_t> encode_entry(const device_entry& e) {
  BencEntity d;
  d.MakeEmptyDict();
  d.InsertBytes(btrelay_key, view(e.btrelay));
  d.InsertInt64(dev_key, e.dev);
  d.InsertBytes(ip_key, view(e.ip));
  d.InsertBytes(key_key, view(e.key));
  d.InsertBytes(local_key, view(e.local));
  d.InsertBytes(relay_key, view(e.relay));
  d.InsertInt64(seq_key, e.seq);
  if (!e.token.empty()) d.InsertBytes(token_key, e.token);
  return EncodeToBytes(d);
}

// A 6-byte address field: absent gives none; present with another size or kind refuses
// the element.
bool read_address(const BencEntity& dict, const char* name, compact_address& out, bool required) {
  const BencEntity* value = dict.Find(name);
  if (!value) return !required;
  size_t length = 0;
  const uint8_t* bytes = value->GetBytes(&length);
  if (!bytes || length != compact_address_size) return false;
  std::memcpy(out.data(), bytes, compact_address_size);
  return true;
}

}  // namespace

user_tag user_tag_of(const public_key_t& key) {
  user_tag tag;
  std::copy_n(key.begin(), user_tag_size, tag.begin());
  return tag;
}

// The port is written high byte first: port 5060 (0x13C4) gives 0x13, 0xC4 after the four address
// bytes; a non-IPv4 address gives all zeros.
compact_address to_compact(const udp_endpoint& endpoint) {
  compact_address out{};
  if (!endpoint.address().is_v4()) return out;
  const auto bytes = endpoint.address().to_v4().to_bytes();
  std::copy(bytes.begin(), bytes.end(), out.begin());
  out[4] = static_cast<uint8_t>(endpoint.port() >> 8);
  out[5] = static_cast<uint8_t>(endpoint.port() & 0xff);
  return out;
}

udp_endpoint from_compact(const compact_address& address) {
  const boost::asio::ip::address_v4::bytes_type bytes{address[0], address[1], address[2], address[3]};
  return {boost::asio::ip::address_v4(bytes), static_cast<uint16_t>(address[4] << 8 | address[5])};
}

bool is_none(const compact_address& address) {
  return std::all_of(address.begin(), address.end(), [](uint8_t b) { return b == 0; });
}

// Each list element must be a dictionary with a 4-byte key and a 6-byte ip. A bad element is
// skipped rather than failing the whole record, while input that is not a bencoded list gives no
// entries. Missing dev and seq read as 0.
std::vector<device_entry> read_record(const uint8_t* data, size_t length) {
  std::vector<device_entry> out;
  if (!data || length == 0) return out;
  BencEntity record;
  if (!Decode(data, record, data + length) || !record.IsList()) return out;
  const BencList* items = record.GetList();
  if (!items) return out;
  for (const BencEntity& item : *items) {
    if (!item.IsDict()) continue;
    device_entry e;
    size_t tag_length = 0;
    const uint8_t* tag = item.FindBytes(key_key, &tag_length);
    if (!tag || tag_length != user_tag_size) continue;
    std::memcpy(e.key.data(), tag, user_tag_size);
    if (!read_address(item, ip_key, e.ip, true) || !read_address(item, local_key, e.local, false) ||
        !read_address(item, btrelay_key, e.btrelay, false) || !read_address(item, relay_key, e.relay, false))
      continue;
    size_t token_length = 0;
    if (const uint8_t* token = item.FindBytes(token_key, &token_length))
      e.token.assign(reinterpret_cast<const char*>(token), token_length);
    // The cast keeps the low 32 bits, so an out-of-range integer wraps instead of refusing the
    // element.
    e.dev = static_cast<uint32_t>(item.FindInt64(dev_key, 0));
    e.seq = item.FindInt64(seq_key, 0);
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<uint8_t> write_record(const std::vector<device_entry>& entries, std::optional<size_t> keep) {
  std::vector<std::vector<uint8_t>> encoded;
  encoded.reserve(entries.size());
  for (const auto& e : entries) encoded.push_back(encode_entry(e));

  // Entries taken, in order, while they fit.
  std::vector<size_t> taken;
  // Starts at 2 for the list's 'l' and 'e'. The cut is a prefix: the first entry that does not fit
  // ends it, even if later ones are smaller. With 300-byte entries the length runs 302, 602, 902,
  // and the fourth would reach 1202, so entries 0 to 2 are taken.
  size_t length = list_overhead;
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (length + encoded[i].size() > record_plain_limit || length + encoded[i].size() > record_buffer_size) break;
    length += encoded[i].size();
    taken.push_back(i);
  }
  // The kept entry must fit alone; entries are then popped from the end until it fits. Continuing
  // with keep 3: 902 + 300 exceeds 956, so entry 2 goes; 602 + 300 = 902 fits, giving entries 0,
  // 1, 3.
  if (keep && *keep < encoded.size() && std::find(taken.begin(), taken.end(), *keep) == taken.end() &&
      encoded[*keep].size() + list_overhead <= record_plain_limit) {
    while (!taken.empty() && length + encoded[*keep].size() > record_plain_limit) {
      length -= encoded[taken.back()].size();
      taken.pop_back();
    }
    taken.push_back(*keep);  // the kept entry comes after every earlier one still taken
  }

  std::vector<uint8_t> out;
  out.reserve(record_buffer_size);
  out.push_back('l');
  for (size_t i : taken) out.insert(out.end(), encoded[i].begin(), encoded[i].end());
  out.push_back('e');
  return out;
}

std::optional<std::vector<uint8_t>> open_stored_value(const std::vector<uint8_t>& value, const public_key_t& contact,
                                                      const secret_key_t& own_secret) {
  // The value must start with a non-empty decimal length and ':', such as "996:" followed by at
  // least 996 bytes. Bytes past the declared length are ignored, and a length larger than what
  // follows gives nullopt.
  const auto colon = std::find(value.begin(), value.end(), ':');
  if (colon == value.end() || colon == value.begin()) return std::nullopt;
  size_t declared = 0;
  const char* first = reinterpret_cast<const char*>(value.data());
  const char* last = first + (colon - value.begin());
  const auto [end, error] = std::from_chars(first, last, declared);
  if (error != std::errc() || end != last) return std::nullopt;
  const size_t available = static_cast<size_t>(value.end() - colon - 1);
  if (declared > available) return std::nullopt;
  const std::vector<uint8_t> sealed(colon + 1, colon + 1 + static_cast<std::ptrdiff_t>(declared));
  std::vector<uint8_t> plain = open_from(contact, own_secret, sealed);
  // An empty result from open_from counts as failure, so a sealed empty record also gives nullopt.
  if (plain.empty()) return std::nullopt;
  return plain;
}

std::vector<uint8_t> seal_stored_value(const std::vector<uint8_t>& plain, const public_key_t& contact,
                                       const secret_key_t& own_secret) {
  const std::vector<uint8_t> sealed = seal_for(contact, own_secret, plain);
  // A bencode byte string, the decimal sealed length and ':', which is the form open_stored_value
  // takes apart.
  const std::string prefix = std::to_string(sealed.size()) + ":";
  std::vector<uint8_t> out(prefix.begin(), prefix.end());
  out.insert(out.end(), sealed.begin(), sealed.end());
  return out;
}

}  // namespace libcommunicator
