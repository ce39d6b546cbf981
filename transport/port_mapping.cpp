/*
 * Maps the communicator's UDP port on the local gateway. The UPnP functions rediscover devices on
 * every call and apply one add or delete to each connected gateway found, logging each outcome.
 * natpmp_map opens a NAT-PMP session per call and records in `state` whether a mapping currently
 * exists, which decides whether deletions and shutdown-time requests are sent.
 */
#include "transport/port_mapping.h"

#include "platform/log.h"
#include "platform/route_query.h"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>
#define ENABLE_STRNATPMPERR
#include <natpmp.h>
#include <sys/select.h>

#include <boost/asio/ip/address_v4.hpp>

#include <cerrno>
#include <cstring>
#include <string>

namespace libcommunicator {
namespace {

constexpr const char* protocol = "UDP";
constexpr const char* any_remote_host = "*";
constexpr const char* no_expiry = "0";

// Runs `action(urls, data, lan address)` on each connected gateway of the discovered devices.
template <typename Action>
void for_each_gateway(Action action) {
  tsy::log("looking for UPnP gateway devices");
  int error = 0;
  // Waits upnp_discovery_milliseconds, on any local port, IPv4 only (0), with multicast TTL 2.
  UPNPDev* devices = upnpDiscover(upnp_discovery_milliseconds, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &error);
  tsy::log("List of UPNP devices found on the network:");
  for (UPNPDev* device = devices; device; device = device->pNext) {
    tsy::log(" desc: %s", device->descURL);
    tsy::log(" st:   %s", device->st);
    UPNPUrls urls{};
    IGDdatas data{};
    char lan_address[64] = {};
    const int found = UPNP_GetValidIGD(device, &urls, &data, lan_address, sizeof lan_address);
    // Only 1 means a connected Internet gateway; other values are logged and skipped.
    if (found == 1) {
      action(urls, data, std::string(lan_address));
    } else {
      tsy::log(" not a connected Internet gateway (%d)", found);
    }
    // Any nonzero result has filled `urls`, so they are freed after the action or the log.
    if (found != 0) FreeUPNPUrls(&urls);
  }
  freeUPNPDevlist(devices);
}

}  // namespace

void upnp_add(uint16_t port) {
  tsy::log("adding UPnP port mapping");
  // The local address is only logged; the mapping targets the LAN address each gateway reports.
  const tsy::local_address_result local = tsy::local_address();
  if (!local.address) {
    tsy::log("Failed to get local IP address (%d) %s", local.error, std::strerror(local.error));
  } else {
    tsy::log("local ip: %s", boost::asio::ip::address_v4(*local.address).to_string().c_str());
  }
  const std::string port_text = std::to_string(port);
  for_each_gateway([&](const UPNPUrls& urls, const IGDdatas& data, const std::string& lan_address) {
    // External and internal port are the same, with any remote host and lease "0".
    const int result =
        UPNP_AddPortMapping(urls.controlURL, data.first.servicetype, port_text.c_str(), port_text.c_str(),
                            lan_address.c_str(), port_mapping_description, protocol, any_remote_host, no_expiry);
    if (result != 0) {
      tsy::log("AddPortMapping(%s, %s) failed with code %d (%s)", port_text.c_str(), lan_address.c_str(), result,
               strupnperror(result));
    } else {
      tsy::log("UPnP port mapping successful");
    }
  });
}

void upnp_delete(uint16_t port) {
  tsy::log("deleting UPnP port mapping");
  const std::string port_text = std::to_string(port);
  for_each_gateway([&](const UPNPUrls& urls, const IGDdatas& data, const std::string& lan_address) {
    const int result =
        UPNP_DeletePortMapping(urls.controlURL, data.first.servicetype, port_text.c_str(), protocol, any_remote_host);
    if (result != 0) {
      tsy::log("DeletePortMapping(%s, %s) failed with code %d (%s)", port_text.c_str(), lan_address.c_str(), result,
               strupnperror(result));
    } else {
      tsy::log("UPnP port mapping deletion successful");
    }
  });
}

void natpmp_map(port_mapping_state& state, uint16_t port, int lifetime) {
  // During shutdown with nothing mapped, there is nothing to delete and no new mapping is wanted,
  // so no session is opened.
  if (state.stopping && !state.natpmp_mapped) return;
  natpmp_t natpmp;
  if (initnatpmp(&natpmp, 0, 0) < 0) {
    tsy::log("NAT-PMP failed : %s", strnatpmperr(NATPMP_ERR_CANNOTGETGATEWAY));
    return;
  }
  if (lifetime == 0) {
    tsy::log("NAT-PMP: deleting port mapping %d", port);
    // Deleting a mapping that was never recorded sends nothing.
    if (!state.natpmp_mapped) {
      closenatpmp(&natpmp);
      return;
    }
  } else {
    tsy::log("NAT-PMP: new port mapping %d", port);
  }
  sendnewportmappingrequest(&natpmp, NATPMP_PROTOCOL_UDP, port, port, static_cast<uint32_t>(lifetime));
  natpmpresp_t response;
  // Starting at TRYAGAIN runs the loop at least once.
  int result = NATPMP_TRYAGAIN;
  while (result == NATPMP_TRYAGAIN) {
    // A shutdown stops the waiting only when no mapping is held; a delete in progress keeps
    // retrying.
    if (state.stopping && !state.natpmp_mapped) break;
    timeval timeout{};
    // select waits until a reply arrives or the library's retry time passes;
    // readnatpmpresponseorretry then resends when no reply is ready.
    getnatpmprequesttimeout(&natpmp, &timeout);
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(natpmp.s, &readable);
    if (select(natpmp.s + 1, &readable, nullptr, nullptr, &timeout) < 0) {
      tsy::log("select()");
      break;
    }
    result = readnatpmpresponseorretry(&natpmp, &response);
    if (result < 0 && result != NATPMP_TRYAGAIN) {
      // errno is saved before logging, which may change it.
      const int saved = errno;
      tsy::log("NAT-PMP failed : %s", strnatpmperr(result));
      tsy::log("  errno=%d '%s'", saved, std::strerror(saved));
    } else if (result >= 0) {
      // Success records a mapping for a nonzero lifetime and clears it for a delete.
      state.natpmp_mapped = lifetime != 0;
    }
  }
  closenatpmp(&natpmp);
  tsy::log("NAT-PMP: port mapping complete");
}

}  // namespace libcommunicator
