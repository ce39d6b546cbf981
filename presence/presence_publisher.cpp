/*
 * Announces our device to one contact through a single DHT put on the item both users share, and
 * learns the contact's devices from what that item holds. announce first sends OFFLINE to known
 * devices when the subscription is being removed. It then derives the signing pair with item_keys
 * and hands the put two callbacks. PresencePutCallback opens the stored record, keeps one entry
 * for us and the contact's entries, then refreshes or drops ours, pads, sorts and seals the
 * record. After that, learn_devices and forget_departed_devices update the subscription's device
 * map and tell the host. ReleasePutContext reports the end of the put to the subscription table.
 */
#include "presence/presence_publisher.h"

#include "platform/log.h"

#include <sodium.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>

namespace libcommunicator {
namespace {

constexpr const char* own_entry_colour = "\33[32m";
constexpr const char* colour_end = "\33[0m";

// Two lower-case digits per byte, high nibble first; the byte 0x3a becomes "3a".
std::string hex(const void* data, size_t length) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < length; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

std::string key_hex(const public_key_t& key) { return hex(key.data(), key.size()); }

// A padding entry: a random key and nothing else.
bool is_padding(const device_entry& e) {
  return e.seq == 0 && e.dev == 0 && is_none(e.ip) && is_none(e.local) && is_none(e.relay) && is_none(e.btrelay) &&
         e.token.empty();
}

// An entry plus a mark for our own device's line. The mark lets its position be found again after
// the sort and lets the log colour it.
struct record_line {
  device_entry entry;
  bool ours = false;
};

// Logs one entry as: key in hex, device id as eight hex digits, the four endpoints as
// address:port, the token in hex and seq. Our own line is wrapped in a terminal colour sequence.
void log_entry(const record_line& line) {
  const device_entry& e = line.entry;
  const udp_endpoint ip = from_compact(e.ip), local = from_compact(e.local), relay = from_compact(e.relay),
                     btrelay = from_compact(e.btrelay);
  tsy::log("%s  %s - %08x  [%s:%d] [%s:%d] [%s:%d] [%s:%d] %s %" PRId64 "%s", line.ours ? own_entry_colour : "",
           hex(e.key.data(), e.key.size()).c_str(), e.dev, ip.address().to_string().c_str(), ip.port(),
           local.address().to_string().c_str(), local.port(), relay.address().to_string().c_str(), relay.port(),
           btrelay.address().to_string().c_str(), btrelay.port(), hex(e.token.data(), e.token.size()).c_str(), e.seq,
           line.ours ? colour_end : "");
}

}  // namespace

// Copies each address that is set into its slot and sets bit 1 << slot in flags, so an empty slot
// can be told from a filled one. An entry with only local and relay set gets just those two bits.
// The token is copied whether or not a relay address exists.
chat_endpoint endpoint_of(const device_entry& entry) {
  chat_endpoint out;
  const std::pair<int, const compact_address*> slots[] = {{chat_endpoint::local_slot, &entry.local},
                                                          {chat_endpoint::public_slot, &entry.ip},
                                                          {chat_endpoint::turn_slot, &entry.relay},
                                                          {chat_endpoint::relay_slot, &entry.btrelay}};
  for (const auto& [slot, address] : slots) {
    if (is_none(*address)) continue;
    out.slots[slot] = from_compact(*address);
    out.flags |= static_cast<uint8_t>(1u << slot);
  }
  out.token = entry.token;
  return out;
}

presence_publisher::presence_publisher(subscription_table& table, presence_host& host, put_function put,
                                       monotonic_clock clock, random_source random)
    : table_(table), host_(host), put_(std::move(put)), clock_(std::move(clock)), random_(std::move(random)) {}

presence_publisher::~presence_publisher() { *alive_ = false; }

// crypto_box_beforenm gives both users the same shared key from their two pairs. That shared key
// is used directly as the Ed25519 seed, so both sides derive the same signing pair and write the
// same item.
std::pair<std::array<uint8_t, 32>, DhtSecretKey> presence_publisher::item_keys(const secret_key_t& own_secret,
                                                                               const public_key_t& contact) {
  secret_key_t shared;
  std::pair<std::array<uint8_t, 32>, DhtSecretKey> keys;
  if (crypto_box_beforenm(shared.data(), contact.data(), own_secret.data()) != 0) {
    // A key that gives no shared secret (a low-order point) signs nothing useful; the
    // all-zero seed keeps the item apart from every real pair's.
    sodium_memzero(shared.data(), shared.size());
  }
  crypto_sign_seed_keypair(keys.first.data(), keys.second.bytes.data(), shared.data());
  return keys;
}

// The context is shared by both callbacks and lives as long as the put holds them. started lets
// the callback tell devices heard from before this announce from those heard from since.
void presence_publisher::announce(subscription& s, std::function<void()> completion, int flags) {
  auto context = std::make_shared<put_context>();
  context->contact = s.contact_key;
  context->flags = flags;
  context->removing = s.removing;
  context->started = now();
  context->completion = std::move(completion);

  // Going away: the contact's known devices hear it at once, before the put that may end
  // the subscription. Told so, they drop us, so a later announce that finds them again
  // (after waking up, say) tells them ONLINE.
  if (s.removing) {
    for (auto& [id, d] : s.devices) {
      host_.send_presence_notification(s, d, false);
      d.told_offline = true;
    }
  }

  const auto keys = host_.local_keys(s.local_identity);
  // With no keys for the local identity or no put function, the table is told at once that the
  // announce is over, so the completion still runs.
  if (!keys || !put_) {
    ReleasePutContext(*context);
    return;
  }
  const auto [item_public, item_secret] = item_keys(keys->secret_key, s.contact_key);
  // Both callbacks capture only a weak_ptr to alive_, which expires when the publisher is
  // destroyed. A put that ends later then returns without touching this object, and in that case
  // its release does not reach the table either.
  std::weak_ptr<bool> alive = alive_;
  put_(
      item_public, item_secret,
      [this, alive, context](std::vector<uint8_t>& value, int64_t seq) {
        if (alive.expired()) return;
        // Every exception is caught and logged, so none escapes into the DHT's callback path.
        try {
          PresencePutCallback(context.get(), value, seq);
        } catch (const std::exception& e) {
          tsy::log("put_callback failed: %s", e.what());
        }
      },
      [this, alive, context] {
        if (alive.expired()) return;
        try {
          ReleasePutContext(*context);
        } catch (const std::exception& e) {
          tsy::log("put release failed: %s", e.what());
        }
      },
      kDhtTwoInFlight | kDhtUseCas);
}

void presence_publisher::PresencePutCallback(const put_context* context, std::vector<uint8_t>& value, int64_t seq) {
  tsy::log("put_callback: buffer_size = %d", static_cast<int>(value.size()));
  if (!context) {
    tsy::log("context: %p comm: %p", static_cast<const void*>(context), static_cast<const void*>(&host_));
    return;
  }
  if (!host_.has_connection_table()) {
    tsy::log("connection_manager = NULL");
    return;
  }
  // The subscription is looked up again by key because the table may have changed since the
  // announce. If it is gone, value is left as it came.
  subscription* s = table_.find_by_key(context->contact);
  if (!s) {
    tsy::log("no such subscription %s", key_hex(context->contact).c_str());
    return;
  }
  // seq only grows, so a retried put that reports an older seq does not lower it.
  s->seq = std::max(s->seq, seq);
  const auto keys = host_.local_keys(s->local_identity);
  if (!keys) {
    tsy::log("did not find key for user: %s", s->local_identity.c_str());
    return;
  }

  std::vector<device_entry> entries;
  bool readable = false;
  // A value that open_stored_value rejects gives no entries and leaves readable false. The record
  // is then rebuilt from our entry and padding alone, and no device is forgotten as departed.
  if (auto plain = open_stored_value(value, s->contact_key, keys->secret_key)) {
    entries = read_record(plain->data(), plain->size());
    readable = true;
    sodium_memzero(plain->data(), plain->size());
  }

  const user_tag own_tag = user_tag_of(keys->public_key), contact_tag = user_tag_of(s->contact_key);
  const own_addresses addresses = host_.addresses();
  const compact_address own_ip = addresses.external ? to_compact(*addresses.external) : compact_address{};
  const compact_address own_local = addresses.local ? to_compact(*addresses.local) : compact_address{};

  std::vector<record_line> lines;
  std::vector<device_entry> contact_entries;
  std::optional<size_t> ours;
  // Sorts each old entry into one of three kinds. Ours with our device id is kept once, and any
  // second copy is dropped. Other devices of our user are kept, unless they show this machine's
  // current external and local addresses. The contact's entries are kept and also collected for
  // learning. Every other entry is dropped.
  for (auto& e : entries) {
    if (e.key == own_tag) {
      if (e.dev == s->device_id) {
        if (ours) continue;  // one entry per device
        ours = lines.size();
      } else if (e.ip == own_ip && e.local == own_local) {
        continue;  // a stale entry of this machine
      }
      lines.push_back({std::move(e), false});
    } else if (e.key == contact_tag) {
      contact_entries.push_back(e);
      lines.push_back({std::move(e), false});
    } else if (!is_padding(e)) {
      // Padding entries carry a random key by design and are made afresh below.
      tsy::log("DANGER: An unidentified client is detected...");
    }
  }

  // Removing drops only our device's entry. Our user's other devices and the contact's entries
  // stay in the record.
  const bool removing = s->removing;
  if (removing) {
    if (ours) {
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(*ours));
      tsy::log("removing ourself (subscription.removing = true)");
    } else {
      tsy::log("FAILED TO REMOVE OURSELF (could not find our entry in DHT blob)");
    }
    ours.reset();
  } else {
    // A missing entry is added at the end, and lines[*ours] then names it whether it is old or
    // new.
    if (!ours) {
      tsy::log("adding ourself to DHT blob");
      ours = lines.size();
      lines.push_back({});
    }
    record_line& own = lines[*ours];
    own.ours = true;
    device_entry& e = own.entry;
    e.seq = seq;
    e.dev = s->device_id;
    e.key = own_tag;
    // With no external address known now, e.ip keeps the old entry's value, or none for a new
    // entry. local, relay, btrelay and token are always overwritten, with none or empty when
    // absent.
    if (addresses.external) {
      e.ip = own_ip;
    } else if (addresses.local || addresses.turn || addresses.relay_server) {
      // Only public reporters tell us an external address: on a LAN or loopback swarm none
      // ever does, and the other slots still reach us.
      tsy::log("no external address known yet: announcing our other addresses");
    } else {
      tsy::log("ERROR: failed to acquire our own IP address. We are not reachable!");
    }
    e.local = own_local;
    e.relay = addresses.turn ? to_compact(*addresses.turn) : compact_address{};
    e.btrelay = addresses.relay_server ? to_compact(*addresses.relay_server) : compact_address{};
    e.token = addresses.relay_server ? addresses.relay_token : std::string();
  }

  // Old padding was dropped in the loop above, so fresh random-key entries fill the record up to
  // record_padding_count lines. A record that already has that many real lines gets no padding.
  while (lines.size() < record_padding_count) {
    record_line padding;
    random_(padding.entry.key.data(), padding.entry.key.size());
    lines.push_back(std::move(padding));
  }
  // Sorts by key, then device id; the stable sort keeps equal pairs in their earlier order.
  // own_index is taken after the sort, so write_record gets our entry's final position, or none
  // when removing.
  std::stable_sort(lines.begin(), lines.end(), [](const record_line& a, const record_line& b) {
    return std::tie(a.entry.key, a.entry.dev) < std::tie(b.entry.key, b.entry.dev);
  });
  std::vector<device_entry> sorted;
  std::optional<size_t> own_index;
  for (const auto& line : lines) {
    log_entry(line);
    if (line.ours) own_index = sorted.size();
    sorted.push_back(line.entry);
  }

  // The plaintext is wiped as soon as it has been sealed into value.
  std::vector<uint8_t> plain = write_record(sorted, own_index);
  value = seal_stored_value(plain, s->contact_key, keys->secret_key);
  sodium_memzero(plain.data(), plain.size());
  // A recheck pass only clears its flag, so one recheck never schedules another. Otherwise, when
  // the record held no contact entry and no device is live, a recheck is set at now plus
  // recheck_delay plus a random spread. The spread is a 32-bit value modulo 2·10^7 ticks, which
  // adds 0 to just under 2 s, so the recheck lands 1 to 3 s away.
  if (!removing) {
    s->announced = true;
    if (s->rechecking) {
      s->rechecking = false;
    } else if (contact_entries.empty() && !s->has_live_device()) {
      uint32_t spread = 0;
      random_(reinterpret_cast<uint8_t*>(&spread), sizeof spread);
      s->recheck_at = now() + recheck_delay + int64_t(spread % uint64_t(recheck_spread));
    }
  }

  // Going away, we tell nobody that we found them.
  if (removing) return;
  // learn_devices runs first and stamps each listed device as learned now, so
  // forget_departed_devices cannot drop it. Forgetting needs a readable record, because an
  // unreadable one lists nobody.
  learn_devices(*s, contact_entries, context->started);
  if (readable) forget_departed_devices(context->contact, contact_entries, context->started);
}

// A device learned from an earlier record that this one no longer holds has withdrawn its
// entry (its node stopped, or went to sleep) even when its OFFLINE never reached us: it
// is gone, unless it spoke to us since this announce began.
void presence_publisher::forget_departed_devices(const public_key_t& contact,
                                                 const std::vector<device_entry>& contact_entries, int64_t announced) {
  // Looked up by key again, because learn_devices calls into the host, which may change the table.
  subscription* s = table_.find_by_key(contact);
  if (!s) return;
  bool changed = false;
  for (auto& [id, d] : s->devices) {
    const uint32_t device_id = id;  // a lambda cannot capture a structured binding
    const bool listed = std::any_of(contact_entries.begin(), contact_entries.end(),
                                    [&](const device_entry& e) { return e.dev == device_id; });
    const bool from_a_record = d.learned != no_time && d.learned < announced;
    const bool silent = d.last_seen == no_time || d.last_seen < announced;
    // A device is marked gone only when all of these hold: this record does not list it, it is not
    // already gone, a record taught it before this announce began, and nothing was heard from it
    // since. A device known only from direct contact has learned unset and is kept.
    if (listed || d.gone || !from_a_record || !silent) continue;
    tsy::log("device %08x of %s left the presence record", id, key_hex(contact).c_str());
    d.gone = true;
    changed = true;
  }
  // The host hears once, however many devices left.
  if (changed) host_.presence_changed(*s);
}

void presence_publisher::learn_devices(subscription& s, const std::vector<device_entry>& contact_entries,
                                       int64_t announced) {
  const public_key_t contact = s.contact_key;
  std::vector<uint32_t> came_online, learned;
  for (const auto& e : contact_entries) {
    // A device that sent OFFLINE at or after the announce began is skipped, since the record may
    // have been read before it withdrew. An older OFFLINE is erased, and the device is learned
    // again.
    if (auto gone = s.went_offline.find(e.dev); gone != s.went_offline.end()) {
      if (gone->second >= announced) continue;  // the record may predate its OFFLINE
      s.went_offline.erase(gone);
    }
    auto at = s.devices.find(e.dev);
    if (at == s.devices.end()) {
      // New devices past max_devices are ignored, but devices already known are still refreshed. A
      // new device starts out gone, so the check below counts it as coming online.
      if (s.devices.size() >= max_devices) continue;
      at = s.devices.emplace(e.dev, device{}).first;
      at->second.id = e.dev;
      at->second.gone = true;  // not online before this pass
    }
    device& d = at->second;
    // A device counts as coming online when it was gone, or when we had told it OFFLINE.
    if (d.gone || d.told_offline) came_online.push_back(e.dev);
    d.told_offline = false;
    d.endpoint = endpoint_of(e);
    d.seq = e.seq;
    d.learned = now();
    d.gone = false;
    d.reconnect_count = 0;
    learned.push_back(e.dev);
  }
  // Host calls may change the table, so each pass looks the subscription up again and stops if it
  // is gone, and finds each device again by id. The passes run in this order: one NOTIFY to the
  // user agent, ONLINE to each device that came online, queued messages, then a connection to
  // every learned device whose connection_id is 0.
  if (!came_online.empty()) host_.presence_changed(s);
  for (uint32_t id : came_online) {
    subscription* current = table_.find_by_key(contact);
    if (!current) return;
    if (auto d = current->devices.find(id); d != current->devices.end())
      host_.send_presence_notification(*current, d->second, true);
  }
  if (subscription* current = table_.find_by_key(contact); current && !current->undelivered.empty())
    host_.deliver_undelivered(*current);
  for (uint32_t id : learned) {
    subscription* current = table_.find_by_key(contact);
    if (!current) return;
    if (auto d = current->devices.find(id); d != current->devices.end() && d->second.connection_id == 0)
      host_.connect_device(*current, d->second);
  }
}

// The put's done callback and announce's early return both end here. The table receives the
// announce's contact, completion, flags and removing state.
void presence_publisher::ReleasePutContext(const put_context& context) {
  table_.announce_finished(context.contact, context.completion, context.flags, context.removing);
}

}  // namespace libcommunicator
