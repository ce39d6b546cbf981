/*
 * Keeps the followed contacts' subscriptions in a vector sorted by contact name and decides when
 * each one's shared presence item is announced. SUBSCRIBE requests enter through
 * AddOrUpdateSubscription, and the scheduling methods pick further subscriptions to announce. Each
 * announce goes to the hook or, without one, ends at once in announce_finished, which can erase a
 * removing subscription. Callers therefore gather contact keys first and look each one up again
 * before announcing. The insert and the erase both shift the round-robin cursor so that it keeps
 * pointing at the same next subscription.
 */
#include "presence/subscription.h"

#include "platform/log.h"

#include <algorithm>
#include <stdexcept>

namespace libcommunicator {

bool subscription::has_live_device() const {
  return std::any_of(devices.begin(), devices.end(), [](const auto& d) { return !d.second.gone; });
}

// Keeps the contact's name and key, own_key, the announce, removing and recheck state and
// went_offline; only the dialog, devices, undelivered queue and expiry are reset.
void subscription::clear() {
  dialog_id.clear();
  ua_address = udp_endpoint();
  devices.clear();
  cseq = 0;
  tag = 0;
  device_id = 0;
  subscriber.clear();
  watched.clear();
  standard_client = false;
  expiry = no_time;
  undelivered.clear();
}

subscription* subscription_table::find_by_key(const public_key_t& key) {
  for (auto& s : subscriptions_)
    if (s->contact_key == key) return s.get();
  return nullptr;
}

subscription* subscription_table::find_by_name(const std::string& name) {
  auto at = std::lower_bound(subscriptions_.begin(), subscriptions_.end(), name,
                             [](const auto& s, const std::string& n) { return s->contact_name < n; });
  // Binary search, valid only while the vector stays sorted by contact_name.
  return at != subscriptions_.end() && (*at)->contact_name == name ? at->get() : nullptr;
}

subscription& subscription_table::at_key(const public_key_t& key) {
  if (auto* s = find_by_key(key)) return *s;
  throw std::out_of_range("user_not_found");
}

namespace {

// The dialog data of the user agent's SUBSCRIBE: a renewed or restarted user agent may
// come with a new Call-ID and port, and NOTIFYs must follow it.
// A refresh in the same dialog keeps the tag and the CSeq count of the NOTIFYs sent so far.
void take_dialog(subscription& to, const subscription& from) {
  // Compared before dialog_id is overwritten: only a new Call-ID takes the request's tag and CSeq.
  const bool same_dialog = to.dialog_id == from.dialog_id;
  to.own_key = from.own_key;
  to.dialog_id = from.dialog_id;
  to.ua_address = from.ua_address;
  if (!same_dialog) {
    to.tag = from.tag;
    to.cseq = from.cseq;
  }
  to.device_id = from.device_id;
  to.notify_presence = from.notify_presence;
  to.subscriber = from.subscriber;
  to.watched = from.watched;
  to.standard_client = from.standard_client;
  to.local_identity = from.local_identity;
}

}  // namespace

subscription* subscription_table::AddOrUpdateSubscription(const subscription& request) {
  subscription* s = find_by_name(request.contact_name);
  const bool ended = request.expiry == no_time;
  if (s) {
    take_dialog(*s, request);
    if (ended) {
      s->removing = true;
      s->expiry = no_time;
      const auto key = s->contact_key;
      AnnounceSubscription(*s);
      // Looked up again because an announce without a hook erases the removing subscription at
      // once; the result is then null.
      return find_by_key(key);
    }
    s->expiry = request.expiry;
    // Asked for again while on its way out (a client that restarted unsubscribed and
    // deregistered, then subscribes anew): it stays, and writes our entry back at once.
    const bool revived = s->removing;
    s->removing = false;
    // The announce is skipped only for a subscription that was not removing, is not being
    // unpaused, was announced and was last announced under two minutes ago, so quick repeated
    // refreshes make no extra puts.
    if (!revived && (!s->paused || request.paused) && ticks_since(now(), s->last_announce) < repeat_spacing &&
        s->announced)
      return s;
    s->paused = false;
    const auto key = s->contact_key;
    AnnounceSubscription(*s);
    return find_by_key(key);
  }

  // A match by key but not by name means the contact's name changed, so the record is renamed and
  // the vector sorted again to keep find_by_name valid.
  s = find_by_key(request.contact_key);
  if (s) {
    take_dialog(*s, request);
    s->expiry = request.expiry;
    s->contact_name = request.contact_name;
    s->removing = false;
    std::stable_sort(subscriptions_.begin(), subscriptions_.end(),
                     [](const auto& a, const auto& b) { return a->contact_name < b->contact_name; });
  } else {
    auto fresh = std::make_unique<subscription>(request);
    fresh->last_announce = no_time;
    fresh->announced = false;
    fresh->removing = false;
    fresh->devices.clear();
    fresh->undelivered.clear();
    auto at = std::lower_bound(subscriptions_.begin(), subscriptions_.end(), fresh->contact_name,
                               [](const auto& x, const std::string& n) { return x->contact_name < n; });
    // An insert before the cursor shifts its target up by one: cursor 3 with an insert at index 1
    // becomes 4.
    if (static_cast<size_t>(at - subscriptions_.begin()) < cursor_) ++cursor_;
    s = subscriptions_.insert(at, std::move(fresh))->get();
  }
  if (s->expiry == no_time && !s->removing) s->removing = true;
  // A new record's last_announce is no_time, which ticks_since treats as infinitely long ago, so
  // it is announced unless paused; others wait the 20-minute period unless removing.
  if (!s->paused && (ticks_since(now(), s->last_announce) > announce_period || s->removing)) {
    const auto key = s->contact_key;
    AnnounceSubscription(*s);
    return find_by_key(key);
  }
  return s;
}

void subscription_table::AnnounceSubscription(subscription& s, std::function<void()> completion, int flags) {
  // A paused subscription gets no announce, and its completion is not run.
  if (s.paused) return;
  if (s.contact_name.empty())
    tsy::log("announcing subscription on behalf of unknown user: \"%s\"", s.contact_name.c_str());
  else
    tsy::log("announcing subscription for user: %s", s.contact_name.c_str());
  s.last_announce = now();
  if (announce_) {
    announce_(s, std::move(completion), flags);
    return;
  }
  // Without a hook the announce finishes at once and may erase `s`, so callers must not use it
  // afterwards.
  announce_finished(s.contact_key, completion, flags, s.removing);
}

void subscription_table::announce_finished(const public_key_t& contact, const std::function<void()>& completion,
                                           int flags, bool removing_announce) {
  // A subscription revived after its removing announce began has removing cleared, so the late
  // finish leaves it in the table.
  if (auto* s = find_by_key(contact); s && removing_announce && s->removing && !(flags & keep_subscription))
    RemoveSubscription(*s);
  if ((flags & run_completion) && completion) completion();
}

void subscription_table::ForceAnnounceAll() {
  tsy::log("Forcing announce subscriptions");
  std::vector<public_key_t> keys;
  for (auto& s : subscriptions_) {
    s->removing = false;
    keys.push_back(s->contact_key);
  }
  for (const auto& key : keys)
    if (auto* s = find_by_key(key)) AnnounceSubscription(*s);
}

void subscription_table::AnnounceDue() {
  const int64_t now_ticks = now();
  const size_t n = subscriptions_.size();
  const int64_t seconds = (now_ticks - last_due_run_) / int64_t(ticks_per_second);
  const int64_t period_seconds = announce_period / int64_t(ticks_per_second);
  if (n == 0 || seconds <= 0) return;
  // Example: 60 subscriptions after 10 seconds give 60*10/1200 = 0, so nothing runs and
  // last_due_run_ keeps its time; at 20 seconds k is 1. Over one 1200-second period each
  // subscription comes up roughly once.
  const size_t k = static_cast<size_t>(std::min<int64_t>(int64_t(n), int64_t(n) * seconds / period_seconds));
  if (k == 0) return;
  last_due_run_ = now_ticks;
  if (cursor_ >= n) cursor_ = 0;
  std::vector<public_key_t> keys;
  for (size_t i = 0; i < k; ++i) keys.push_back(subscriptions_[(cursor_ + i) % n]->contact_key);
  cursor_ = (cursor_ + k) % n;
  for (const auto& key : keys)
    if (auto* s = find_by_key(key)) AnnounceSubscription(*s);
}

void subscription_table::AnnounceRechecks() {
  const int64_t now_ticks = now();
  std::vector<public_key_t> due;
  for (const auto& s : subscriptions_)
    if (s->recheck_at != no_time && s->recheck_at <= now_ticks) due.push_back(s->contact_key);
  for (const auto& key : due) {
    if (auto* s = find_by_key(key)) {
      // Cleared before the check, so each due look is taken at most once.
      s->recheck_at = no_time;
      // Found meanwhile (the contact told us ONLINE): nothing left to look for.
      if (s->has_live_device() || s->removing) continue;
      s->rechecking = true;
      AnnounceSubscription(*s);
    }
  }
}

void subscription_table::PurgeExpired() {
  const int64_t now_ticks = now();
  std::vector<public_key_t> expired;
  for (const auto& s : subscriptions_)
    if (s->expiry <= now_ticks && !s->removing) expired.push_back(s->contact_key);
  for (const auto& key : expired) {
    if (auto* s = find_by_key(key)) {
      s->removing = true;
      AnnounceSubscription(*s);
    }
  }
  if (!expired.empty()) tsy::log("purged %d subscriptions\n", static_cast<int>(expired.size()));
}

size_t subscription_table::withdraw_all(std::function<void()> completion, int flags) {
  if ((flags & run_completion) && subscriptions_.empty()) {
    if (completion) completion();
    return 0;
  }
  std::vector<public_key_t> keys;
  for (auto& s : subscriptions_) {
    s->removing = true;
    keys.push_back(s->contact_key);
  }
  size_t made = 0;
  for (const auto& key : keys) {
    auto* s = find_by_key(key);
    if (!s || s->paused) continue;
    // Only the keep_subscription and run_completion bits pass on. The same completion goes to
    // every announce, so without a hook it runs once per announce when run_completion is set.
    // Paused subscriptions stay marked removing but are not counted.
    AnnounceSubscription(*s, completion, flags & (keep_subscription | run_completion));
    ++made;
  }
  return made;
}

void subscription_table::RemoveSubscription(const subscription& s) {
  auto at = std::find_if(subscriptions_.begin(), subscriptions_.end(), [&](const auto& p) { return p.get() == &s; });
  if (at == subscriptions_.end()) return;
  // Pending notifications of the contact go with it.
  const auto key = s.contact_key;
  pending.remove_if([&](const pending_notification& p) { return p.contact_key == key; });
  const auto index = static_cast<size_t>(at - subscriptions_.begin());
  subscriptions_.erase(at);
  // Keeps the cursor on the same next subscription; past the end it wraps to 0.
  if (index < cursor_) --cursor_;
  if (cursor_ >= subscriptions_.size()) cursor_ = 0;
  const bool self = self_subscribed_ && self_subscribed_();
  tsy::log("%d subscriptions left (%s)", static_cast<int>(subscriptions_.size()),
           self ? "subscribed" : "not subscribed");
}

}  // namespace libcommunicator
