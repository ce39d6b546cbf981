// The DHT node as its host sees it.
//
// The host (the communicator, or tessary-dht) creates one node with CreateDht, giving it
// the socket it sends through and the callbacks that save and load dht.dat; it feeds
// every datagram that looks like a DHT message to HandleDatagram and calls Tick once a
// second. Everything runs on the host's one thread; the host owns the node.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sodium.h>

#include "dht/node_id.h"
#include "dht/sock_addr.h"
#include "platform/socket_wrapper.h"

namespace libcommunicator {

class BencEntity;
class ExternalIPVoter;

// An Ed25519 secret key (libsodium's 64-byte form) that is zeroed before release.
struct DhtSecretKey {
  std::array<uint8_t, 64> bytes{};
  DhtSecretKey() = default;
  DhtSecretKey(const DhtSecretKey&) = default;
  DhtSecretKey& operator=(const DhtSecretKey&) = default;
  ~DhtSecretKey() { sodium_memzero(bytes.data(), bytes.size()); }
};

using DhtSaveCallback = std::function<void(const uint8_t* data, size_t length)>;
using DhtLoadCallback = std::function<void(BencEntity& state)>;
using DhtSha1Callback = std::function<sha1_hash(const uint8_t* data, size_t length)>;
using DhtSignCallback = std::function<void(std::array<uint8_t, 64>& signature, const uint8_t* message, size_t length,
                                           const DhtSecretKey& secret_key)>;
using DhtVerifyCallback = std::function<bool(const std::array<uint8_t, 64>& signature, const uint8_t* message,
                                             size_t length, const std::array<uint8_t, 32>& public_key)>;
using DhtPacketLogCallback = std::function<void(const uint8_t* data, size_t length, int received)>;
using DhtReplyCallback = std::function<void(bool replied, const SockAddr& router)>;

// Put: the callback may rewrite the current raw value for the given sequence number;
// `done` runs once when the chain has finished (it stands for the release function).
using DhtPutCallback = std::function<void(std::vector<uint8_t>& value, int64_t seq)>;
using DhtDoneCallback = std::function<void()>;
using DhtPeersCallback = std::function<void(const std::vector<std::array<uint8_t, 6>>& peers)>;
using DhtVoteCallback = std::function<void(const std::array<int, 5>& counts)>;

// Option bits of Put and AnnouncePeers.
enum DhtOptions : int {
  kDhtTwoInFlight = 2,  // at most 2 lookup requests in flight
  kDhtLookupOnly = 4,   // leave out the put / announce process
  kDhtUseCas = 8,       // record and send compare-and-swap hashes
};

// Outcome flags of one request, handed to the request's callback.
enum DhtOutcome : int {
  kDhtReplied = 1,      // a response or an error reply
  kDhtSoftTimeout = 2,  // still outstanding: a lookup may send another request
  kDhtFailed = 4,       // could not be sent, or failed otherwise
  kDhtHardTimeout = 8,  // gone
};

class IDht {
 public:
  virtual ~IDht() = default;

  // True when the datagram was a DHT message that the node took (answered, matched to a
  // request, or counted and dropped); false for anything classify_datagram does not call
  // DHT (platform/datagram_kind.h).
  virtual bool HandleDatagram(socket_wrapper* socket, const uint8_t* data, size_t length, const SockAddr& from) = 0;
  // As HandleDatagram, and the packet-log callback sees the datagram.
  virtual bool HandleDatagramLogged(socket_wrapper* socket, const uint8_t* data, size_t length,
                                    const SockAddr& from) = 0;
  // Once a second: timeouts, lookups, refreshes, router pings, token rotation.
  virtual void Tick() = 0;
  virtual void Vote(const node_id_t& target, int rating, DhtVoteCallback callback) = 0;
  // Get-then-put of the mutable item signed by the key pair; `callback` rewrites the value,
  // `done` runs once when the chain has finished. Options are DhtOptions bits.
  virtual void Put(const std::array<uint8_t, 32>& public_key, const DhtSecretKey& secret_key, DhtPutCallback callback,
                   DhtDoneCallback done, int options) = 0;
  virtual void AnnouncePeers(const sha1_hash& info_hash, const std::string& name, DhtPeersCallback peers,
                             DhtDoneCallback done, int options) = 0;
  virtual void SetNodeId(const node_id_t& id) = 0;
  virtual void Enable(bool on, int bytes_per_second) = 0;
  virtual void SetVersion(const char client[2], uint8_t major, uint8_t minor) = 0;
  virtual void SetRate(int bytes_per_second) = 0;
  virtual void SetExternalAddressVoter(ExternalIPVoter* voter) = 0;
  virtual void SetPacketLogCallback(DhtPacketLogCallback callback) = 0;
  virtual void SetReplyCallback(DhtReplyCallback callback) = 0;
  virtual void SetSha1Callback(DhtSha1Callback callback) = 0;
  virtual void SetVerifyCallback(DhtVerifyCallback callback) = 0;
  virtual void SetSignCallback(DhtSignCallback callback) = 0;
  virtual void AddRouter(const SockAddr& address) = 0;
  virtual void PingRouter(const SockAddr& address) = 0;
  // True once bootstrapped, past the first maintenance and with at least 32 nodes.
  virtual bool IsReady() const = 0;
  // Saves the state through the save callback and stops sending.
  virtual void Shutdown() = 0;
  virtual void SetSockets(socket_wrapper* ipv4, socket_wrapper* ipv6) = 0;
  virtual bool IsEnabled() const = 0;
  virtual void ResetRefreshCycle() = 0;
  // True when the datagram was an IPv4 DHT message that the node handled.
  virtual bool ProcessDatagram(const uint8_t* data, size_t length, const SockAddr& from) = 0;
  virtual void DumpPeerStore() = 0;
  virtual void DumpTable() = 0;
  // Table insertions still allowed in this tick.
  virtual int InsertionBudgetLeft() const = 0;
  // Takes one insertion from this tick's budget; false when none is left.
  virtual bool ConsumeInsertionBudget() = 0;
  // Nodes in the routing table.
  virtual int NodeCount() const = 0;
  // True while lookups or requests are outstanding.
  virtual bool IsBusy() const = 0;
  // -2 once bootstrapped; otherwise the bootstrap's progress (>= -1).
  virtual int BootstrapState() const = 0;
  // Bytes per second allowed for sending.
  virtual int Rate() const = 0;
  // Bytes that may still be sent now.
  virtual int64_t Quota() const = 0;
  virtual int OutstandingRouterPings() const = 0;
  virtual int InsertionBudgetPerTick() const = 0;
  // Peers held in the peer store.
  virtual int StoredPeerCount() const = 0;
  virtual void RebuildTable() = 0;
  virtual void NewNodeId() = 0;
};

// A node owned by the caller; SetSockets has run (the state is loaded). The clocks and the
// random source are the node's only time and randomness.
std::unique_ptr<IDht> CreateDht(socket_wrapper* ipv4, socket_wrapper* ipv6, DhtSaveCallback save, DhtLoadCallback load,
                                monotonic_clock ticks = steady_ticks, wall_clock wall_seconds = system_seconds,
                                random_source random = system_random);

// The production callbacks: SHA-1 (Boost) and Ed25519 (libsodium).
sha1_hash DhtSha1(const uint8_t* data, size_t length);
void DhtEd25519Sign(std::array<uint8_t, 64>& signature, const uint8_t* message, size_t length,
                    const DhtSecretKey& secret_key);
bool DhtEd25519Verify(const std::array<uint8_t, 64>& signature, const uint8_t* message, size_t length,
                      const std::array<uint8_t, 32>& public_key);

}  // namespace libcommunicator
