// Announcing a subscription: one DHT put on the item that the local user shares with
// the contact, whose callback merges our device entry into the presence record and
// learns the contact's devices.
//
// Contract:
// - The shared item is keyed by the pair: the crypto_box precomputed key of our identity
//   secret key and the contact's public key is the seed of the Ed25519 key pair that
//   signs it. Neither the shared key nor the seed is logged; both are wiped after use.
// - The put runs with two requests in flight per lookup step and with compare-and-swap:
//   when both users update an existing item at once, the later write is refused, runs
//   again and merges, instead of silently replacing the other's entry.
// - The put callback leaves the value untouched on every early return (the put then
//   stores the old value again or fails at signing) and never throws.
// - What the callback needs of the communicator (identities, our addresses, notifying
//   the user agent and the devices, connecting) goes through `presence_host`.
// - Runs on the communicator's run thread only.
#pragma once

#include "dht/dht.h"
#include "platform/sources.h"
#include "presence/presence_record.h"
#include "presence/subscription.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace libcommunicator {

// Where our device can be reached, as written into our entry.
struct own_addresses {
  std::optional<udp_endpoint> external;      // the external-address voter's winner
  std::optional<udp_endpoint> local;         // LAN address with the peer port
  std::optional<udp_endpoint> turn;          // TURN allocation
  std::optional<udp_endpoint> relay_server;  // relay server, with our token
  std::string relay_token;
};

class presence_host {
 public:
  virtual ~presence_host() = default;
  virtual std::optional<key_pair> local_keys(const std::string& identity) = 0;
  virtual bool has_connection_table() const = 0;
  virtual own_addresses addresses() = 0;
  // NOTIFY "open" or "closed" to the user agent for the contact.
  virtual void presence_changed(subscription& s) = 0;
  // ONLINE or OFFLINE to one device (connecting when needed).
  virtual void send_presence_notification(subscription& s, device& d, bool online) = 0;
  virtual void deliver_undelivered(subscription& s) = 0;
  // Opens a connection to the device when it has none.
  virtual void connect_device(subscription& s, device& d) = 0;
};

class presence_publisher {
 public:
  using put_function = std::function<void(const std::array<uint8_t, 32>& public_key, const DhtSecretKey& secret_key,
                                          DhtPutCallback callback, DhtDoneCallback done, int options)>;

  // The most devices kept per contact; entries beyond it are not learned.
  static constexpr size_t max_devices = 32;
  // When an announce finds no entry of a contact that we do not know online, the item is
  // looked at once more after this delay plus up to `recheck_spread`: two users whose
  // first puts crossed (both read an empty item, one write survived) then still find
  // each other at once instead of at the next period.
  static constexpr int64_t recheck_delay = 1 * int64_t(ticks_per_second);
  static constexpr int64_t recheck_spread = 2 * int64_t(ticks_per_second);

  presence_publisher(subscription_table& table, presence_host& host, put_function put,
                     monotonic_clock clock = steady_ticks, random_source random = system_random);
  ~presence_publisher();

  // The subscription table's announce hook: the put of the shared item.
  void announce(subscription& s, std::function<void()> completion, int flags);

  // What one put carries from the announce to its callback and release.
  struct put_context {
    public_key_t contact{};
    int flags = 0;
    bool removing = false;  // the announce was made to remove our entry
    int64_t started = 0;    // when the announce was made
    std::function<void()> completion;
  };
  // The put callback: rewrites `value` (the raw bencoded value, empty for a new item).
  void PresencePutCallback(const put_context* context, std::vector<uint8_t>& value, int64_t seq);
  // The put is over: a removing subscription leaves the table, the completion runs.
  void ReleasePutContext(const put_context& context);

  // The Ed25519 key pair that signs the item shared with `contact`.
  static std::pair<std::array<uint8_t, 32>, DhtSecretKey> item_keys(const secret_key_t& own_secret,
                                                                    const public_key_t& contact);

 private:
  int64_t now() const { return static_cast<int64_t>(clock_()); }
  void learn_devices(subscription& s, const std::vector<device_entry>& contact_entries, int64_t announced);
  void forget_departed_devices(const public_key_t& contact, const std::vector<device_entry>& contact_entries,
                               int64_t announced);

  subscription_table& table_;
  presence_host& host_;
  put_function put_;
  monotonic_clock clock_;
  random_source random_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The endpoint of a contact device as its entry describes it.
chat_endpoint endpoint_of(const device_entry& entry);

}  // namespace libcommunicator
