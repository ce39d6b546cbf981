/*
 * Tests on the reachability record of chat_endpoint.h: whether a slot holds an address, whether an
 * address is local, and from those which slot a packet goes to, how a directly received sender is
 * filed and whether a packet's source belongs to a known device.
 */
#include "transport/chat_endpoint.h"

namespace libcommunicator {

bool chat_endpoint::is_set(int slot) const {
  const auto& address = slots[slot].address();
  return address.is_v6() || !address.to_v4().is_unspecified();
}

bool chat_endpoint::usable(int slot) const { return is_set(slot) && (slot != relay_slot || !token.empty()); }

bool is_empty_ipv4(const udp_endpoint& endpoint) {
  return endpoint.address().is_v4() && endpoint.address().to_v4().is_unspecified() && endpoint.port() == 0;
}

bool is_local_address(const boost::asio::ip::address& address) {
  if (address.is_v4()) {
    const uint32_t a = address.to_v4().to_uint();
    // Compares the top `bits` bits: for a = 0x0A010203, net 0x0A000000 and bits 8, both shift down
    // to 0x0A, so it matches.
    const auto in = [a](uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
    return in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16) || in(0xA9FE0000, 16) || in(0x7F000000, 8);
  }
  const auto v6 = address.to_v6();
  const auto bytes = v6.to_bytes();
  if (v6.is_loopback()) return true;
  // First byte 0xFE with the second byte's top two bits 10 is fe80::/10; first byte 0xFF with
  // scope nibble 2 is link-local multicast.
  if (bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80) return true;
  return bytes[0] == 0xFF && (bytes[1] & 0x0F) == 0x02;
}

bool is_local_address(const udp_endpoint& endpoint) { return is_local_address(endpoint.address()); }

chat_endpoint direct_source_endpoint(const udp_endpoint& sender) {
  chat_endpoint endpoint;
  const int slot = is_local_address(sender) ? chat_endpoint::local_slot : chat_endpoint::public_slot;
  endpoint.slots[slot] = sender;
  endpoint.flags = static_cast<uint8_t>(1u << slot);
  return endpoint;
}

destination choose_destination(const chat_endpoint& endpoint) {
  // Flagged candidates come first; for flags 0b0100 with slot 2 unset and slots 0 and 3 usable,
  // the second pass returns slot 0.
  for (int slot = 0; slot < chat_endpoint::slot_count; ++slot)
    if ((endpoint.flags & (1u << slot)) && endpoint.usable(slot))
      return {endpoint.slots[slot], slot == chat_endpoint::relay_slot};
  for (int slot = 0; slot < chat_endpoint::slot_count; ++slot)
    if (endpoint.usable(slot)) return {endpoint.slots[slot], slot == chat_endpoint::relay_slot};
  return {};
}

bool source_matches(const chat_endpoint& record, const chat_endpoint& source) {
  for (const auto& known : record.slots) {
    if (is_empty_ipv4(known)) continue;
    for (const auto& from : source.slots)
      if (known == from) return true;
  }
  return false;
}

}  // namespace libcommunicator
