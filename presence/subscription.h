// The subscription table: one `subscription` per followed contact (dialog data of the user
// agent's SUBSCRIBE, the contact's devices, the undelivered queue), the logged-in user
// name and the list of ONLINE/OFFLINE notifications waiting for their answer.
//
// Contract:
// - Records are kept in order of the contact's user name (the contact key text) and do
//   not move in memory while they stay in the table.
// - Times are 100 ns ticks of the clock the table is given; `no_time` is the smallest
//   value and stands for "never" and for an ended expiry.
// - Announcing (the DHT put of the shared presence item) is a hook: without one an
//   announce completes at once, so that removing subscriptions leave the table and
//   shutdown does not wait for puts that are never made.
// - Single-threaded: the communicator's run thread only.
#pragma once

#include "platform/sources.h"
#include "storage/keys.h"
#include "transport/chat_endpoint.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace libcommunicator {

constexpr int64_t no_time = std::numeric_limits<int64_t>::min();

// Ticks from `then` to `now`; "never" is infinitely long ago.
inline int64_t ticks_since(int64_t now, int64_t then) {
  return then == no_time ? std::numeric_limits<int64_t>::max() : now - then;
}

// One device of a contact.
struct device {
  uint32_t id = 0;
  int64_t last_seen = no_time;
  int64_t last_response = no_time;  // last SIP response received ("received ACK")
  int64_t last_request = no_time;   // last tracked request sent
  int64_t last_connect = no_time;
  chat_endpoint endpoint;
  uint32_t connection_id = 0;
  bool gone = false;
  int reconnect_count = 0;
  int64_t seq = 0;  // presence record fields
  int64_t learned = no_time;
  bool told_offline = false;  // we sent it OFFLINE; the next record that shows it tells it ONLINE
};

struct undelivered_message {
  std::string datagram;
  int64_t queued = 0;
};

struct subscription {
  std::string contact_name;  // key text of the contact key; the table's sort key
  public_key_t contact_key{};
  public_key_t own_key{};
  std::string dialog_id;  // Call-ID of the SUBSCRIBE; empty: inactive
  int64_t expiry = no_time;
  udp_endpoint ua_address;
  int tag = 0;
  int cseq = 1;
  uint32_t device_id = 0;
  bool notify_presence = false;  // presence change action: NOTIFY "open"/"closed" to the user agent
  std::string subscriber;        // From of the SUBSCRIBE
  std::string watched;           // To of the SUBSCRIBE
  // A standard SIP client subscribed: NOTIFY names our loopback address as Contact and
  // writes the presence document in the default namespace.
  bool standard_client = false;

  int64_t last_announce = no_time;
  bool announced = false;
  std::string local_identity;
  std::map<uint32_t, device> devices;
  bool removing = false;
  bool paused = false;
  int64_t seq = 0;
  std::deque<undelivered_message> undelivered;
  // A second look at the shared item, due when an announce found no entry of the contact
  // (see presence_publisher); `rechecking` marks that look, which schedules no other.
  int64_t recheck_at = no_time;
  bool rechecking = false;
  // When each device that told us OFFLINE did so: a record read by an announce that
  // started earlier may still show it, and is no sign of life.
  std::map<uint32_t, int64_t> went_offline;

  bool active() const { return !dialog_id.empty(); }
  bool has_live_device() const;
  // Back to the state of a record that no SUBSCRIBE has activated.
  void clear();
};

struct pending_notification {
  int64_t sent = 0;
  public_key_t contact_key{};
  std::shared_ptr<const std::string> request;
  uint32_t device_id = 0;
  int attempts = 1;
};

class subscription_table {
 public:
  static constexpr int64_t announce_period = 20 * 60 * int64_t(ticks_per_second);
  static constexpr int64_t repeat_spacing = 2 * 60 * int64_t(ticks_per_second);

  // Options of an announce and of withdraw_all, combined as bits.
  enum announce_flags : int {
    keep_subscription = 1,  // a removing subscription stays in the table afterwards
    run_completion = 2,     // the completion runs once the announce is finished
  };

  // announce(subscription, completion, flags); see AnnounceSubscription.
  using announce_hook = std::function<void(subscription&, std::function<void()>, int)>;

  explicit subscription_table(monotonic_clock clock = steady_ticks) : clock_(std::move(clock)), last_due_run_(now()) {}

  std::string local_user;  // empty: not registered
  uint16_t sip_port = 0;
  std::list<pending_notification> pending;

  subscription* find_by_key(const public_key_t& key);
  subscription* find_by_name(const std::string& name);
  // Throws std::out_of_range("user_not_found") when no subscription has the key.
  subscription& at_key(const public_key_t& key);
  const std::vector<std::unique_ptr<subscription>>& all() const { return subscriptions_; }
  size_t size() const { return subscriptions_.size(); }

  // Adds or refreshes the subscription of a subscribe request; returns the stored record.
  // Null when the announce dropped it at once (an ending request without announce hook).
  subscription* AddOrUpdateSubscription(const subscription& request);
  // One announce, with announce_flags.
  void AnnounceSubscription(subscription& s, std::function<void()> completion = nullptr, int flags = 0);
  void ForceAnnounceAll();
  // The periodic scheduler: with n subscriptions and s whole seconds since the previous
  // run, the next min(n, n * s / 1200) subscriptions from the round-robin cursor are
  // announced; when that is none, the previous run keeps its time.
  void AnnounceDue();
  // Announces the subscriptions whose second look is due (called every second), unless
  // a live device of the contact is known by then.
  void AnnounceRechecks();
  // Withdraws every subscription whose expiry has passed (marked removing and announced).
  void PurgeExpired();
  // Marks every subscription removing and announces it; with run_completion and an empty
  // table the completion runs at once. Returns the number of announces made (paused
  // subscriptions are not announced).
  size_t withdraw_all(std::function<void()> completion, int flags);
  void RemoveSubscription(const subscription& s);
  // An announce of the contact is over. One that was made to remove our entry
  // (`removing_announce`) drops the subscription if it is still removing, unless
  // keep_subscription keeps it; an earlier announce finishing late never drops it.
  // run_completion runs the completion.
  void announce_finished(const public_key_t& contact, const std::function<void()>& completion, int flags,
                         bool removing_announce);

  void set_announce_hook(announce_hook hook) { announce_ = std::move(hook); }
  // Reports whether the user agent's own presence subscription exists (for the log line).
  void set_self_subscribed(std::function<bool()> query) { self_subscribed_ = std::move(query); }

 private:
  int64_t now() const { return static_cast<int64_t>(clock_()); }

  monotonic_clock clock_;
  std::vector<std::unique_ptr<subscription>> subscriptions_;
  size_t cursor_ = 0;         // the next subscription AnnounceDue announces
  int64_t last_due_run_ = 0;  // the latest AnnounceDue run that announced
  announce_hook announce_;
  std::function<bool()> self_subscribed_;
};

}  // namespace libcommunicator
