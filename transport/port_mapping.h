// Port mapping toward the local Internet gateway: UPnP through miniupnpc and NAT-PMP
// through libnatpmp. Every call blocks on the network and runs on the communicator's
// worker thread, one after the other; failures are logged and otherwise ignored.
#pragma once

#include <atomic>
#include <cstdint>

namespace libcommunicator {

constexpr const char* port_mapping_description = "Orvanta Veyla";
constexpr int natpmp_lifetime = 720;
constexpr int natpmp_refresh_seconds = 480;
constexpr int upnp_discovery_milliseconds = 1000;

// State of the worker thread's jobs; `stopping` is the communicator's shutting-down flag.
struct port_mapping_state {
  const std::atomic<bool>& stopping;
  bool natpmp_mapped = false;
};

// Maps external UDP `port` to the same port of this machine on every connected gateway.
void upnp_add(uint16_t port);
void upnp_delete(uint16_t port);
// Adds or renews the NAT-PMP mapping for `lifetime` seconds; 0 deletes it.
void natpmp_map(port_mapping_state& state, uint16_t port, int lifetime);

}  // namespace libcommunicator
