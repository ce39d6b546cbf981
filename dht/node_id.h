// Node ids: 20 bytes, compared as 160-bit big-endian numbers; distance is the bytewise
// XOR. A fresh id is random, or derived from our external address by the security
// extension rule (CRC-32C over the masked address, random bytes elsewhere).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "dht/sock_addr.h"
#include "platform/sources.h"

namespace libcommunicator {

using node_id_t = std::array<uint8_t, 20>;
using sha1_hash = std::array<uint8_t, 20>;

// True when a is closer to target than b.
bool CloserTo(const node_id_t& target, const node_id_t& a, const node_id_t& b);
node_id_t XorDistance(const node_id_t& a, const node_id_t& b);
// Bit n of the id, counting from the least significant bit 0 of the 160-bit number.
bool IdBit(const node_id_t& id, int n);
void SetIdBit(node_id_t& id, int n, bool value);

uint32_t Crc32c(const uint8_t* data, size_t length);

// A fresh id: from the external address when one is known, else fully random.
node_id_t MakeNodeId(const random_source& random, const std::optional<SockAddr>& external);

std::string IdToHex(const node_id_t& id);

}  // namespace libcommunicator
