// The presence record, the put callback and the subscription table's scheduling, with a
// fake clock, a fake host (what the communicator would do) and an in-memory item that
// plays the DHT's get-then-put.
#include "presence/presence_publisher.h"
#include "presence/presence_record.h"
#include "presence/subscription.h"

#include "../communicator/log_capture.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using namespace libcommunicator;

// Times throughout are written as multiples of this, so "21 * 60 * second" is twenty-one minutes
// on the fake clocks.
constexpr int64_t second = ticks_per_second;

// Builds a UDP endpoint from a dotted address and a port, so expectations can compare against
// `from_compact` results.
udp_endpoint at(const char* address, uint16_t port) { return {boost::asio::ip::make_address(address), port}; }

// Gives a minimal device entry owned by `owner`: the user tag, device id and compact local address
// are set, and ip, relay, btrelay and token stay at their defaults.
device_entry entry(const public_key_t& owner, uint32_t dev, const char* local, uint16_t port) {
  device_entry e;
  e.key = user_tag_of(owner);
  e.dev = dev;
  e.local = to_compact(at(local, port));
  // A non-zero seq lets round trips be told apart from the reader's default of 0, which
  // AbsentFieldsDefault checks.
  e.seq = 3;
  return e;
}

// ---- the record ----

TEST(PresenceRecord, WrittenEntriesReadBack) {
  const key_pair owner = generate_key_pair();
  device_entry a = entry(owner.public_key, 0xfedcba98, "10.1.2.3", 40000);
  a.ip = to_compact(at("203.0.113.7", 50000));
  a.relay = to_compact(at("198.51.100.1", 3478));
  a.btrelay = to_compact(at("198.51.100.2", 8000));
  // The length constructor keeps all five bytes, including the leading zero byte that a C-string
  // constructor would stop at. This shows that tokens are binary-safe.
  a.token = std::string("\x00\x01tok", 5);
  device_entry b = entry(owner.public_key, 7, "192.168.0.9", 1);
  const auto plain = write_record({a, b});
  // The round trip must keep both the order of the entries and every field, including the embedded
  // zero in a's token.
  EXPECT_EQ(read_record(plain.data(), plain.size()), (std::vector<device_entry>{a, b}));
  EXPECT_EQ(from_compact(a.ip), at("203.0.113.7", 50000));
  // b never set a relay, so the default from `entry` must still read as none after from/to-compact
  // handling.
  EXPECT_TRUE(is_none(b.relay));
}

// One reader case: raw bencoded text and the number of entries `read_record` should return for it.
struct reader_case {
  const char* name;
  std::string record;
  size_t entries;
};

// In bencoding these are the dictionary key "ip" with a six-byte string and the key "key" with a
// four-byte string. Together they are the smallest element the reader accepts.
const std::string ip6 = "2:ip6:\x01\x02\x03\x04\x05\x06";
const std::string key4 = "3:key4:abcd";

// The expected counts set the reader's rules. An element needs ip of six bytes and key of four
// bytes. A wrong-sized local or a non-string relay rejects the whole element. Non-dictionary list
// items are skipped. A top-level dictionary or unterminated input yields nothing.
std::vector<reader_case> reader_cases() {
  return {
      {"not_a_list", "d" + ip6 + key4 + "e", 0},
      {"garbage", "not bencoding", 0},
      {"minimal_entry", "ld" + ip6 + key4 + "ee", 1},
      {"key_of_three_bytes", "ld" + ip6 + "3:key3:abce", 0},
      {"ip_missing", "ld" + key4 + "ee", 0},
      {"ip_of_four_bytes", "ld2:ip4:\x01\x02\x03\x04" + key4 + "ee", 0},
      {"local_of_four_bytes", "ld" + ip6 + key4 + "5:local4:abcdee", 0},
      {"relay_as_integer", "ld" + ip6 + key4 + "5:relayi5eee", 0},
      {"btrelay_of_six_bytes", "ld7:btrelay6:zzzzzz" + ip6 + key4 + "ee", 1},
      {"non_dictionary_elements_skipped", "li5e4:spamd" + ip6 + key4 + "ee", 1},
      {"truncated", "ld" + ip6 + key4, 0},
  };
}

// Parameterised over `reader_cases()`, one test instance per case.
class PresenceReader : public ::testing::TestWithParam<reader_case> {};

TEST_P(PresenceReader, TakesOnlyWellFormedElements) {
  const auto& c = GetParam();
  // `read_record` takes a byte pointer and a size, hence the cast from the string's char data.
  const auto out = read_record(reinterpret_cast<const uint8_t*>(c.record.data()), c.record.size());
  EXPECT_EQ(out.size(), c.entries);
}

// The name generator uses each case's name, so a failure reports "not_a_list" and so on rather
// than an index.
INSTANTIATE_TEST_SUITE_P(Cases, PresenceReader, ::testing::ValuesIn(reader_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// An element carrying only ip, key and token must still be kept, with dev and seq read as 0 and
// local as none.
TEST(PresenceRecord, AbsentFieldsDefault) {
  const std::string text = "ld" + ip6 + key4 + "5:token3:xyzee";
  const auto out = read_record(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].dev, 0u);
  EXPECT_EQ(out[0].seq, 0);
  EXPECT_TRUE(is_none(out[0].local));
  EXPECT_EQ(out[0].token, "xyz");
}

// Every plain record the writer emits seals into a value the item store accepts: the
// writer's limit, not the store, decides which entries go.
TEST(PresenceRecord, EveryWrittenRecordFitsTheStoredValueLimit) {
  // Sweeps 1 to 10 entries against first-entry tokens of 0 to 199 bytes. Each written record must
  // fit `record_plain_limit`, and once sealed it must fit `stored_value_limit`.
  const key_pair alice = generate_key_pair(), bob = generate_key_pair();
  size_t longest = 0;
  for (size_t count = 1; count <= 10; ++count) for (size_t token = 0; token < 200; ++token) {
    std::vector<device_entry> entries;
    for (uint32_t i = 0; i < count; ++i) {
      entries.push_back(entry(bob.public_key, 1000 + i, "10.0.0.1", uint16_t(i)));
      // Only the first entry's token grows, and the rest stay empty, so the record's length climbs
      // one byte at a time through the limit.
      entries.back().token = std::string(i == 0 ? token : 0, 't');
    }
    const auto plain = write_record(entries);
    EXPECT_LE(plain.size(), record_plain_limit);
    longest = std::max(longest, plain.size());
    // Sealed as alice writing for bob: bob's public key with alice's secret key, the same pairing
    // `side::record` opens with.
    const auto stored = seal_stored_value(plain, bob.public_key, alice.secret_key);
    EXPECT_LE(stored.size(), stored_value_limit);
  }
  // The sweep reached the limit itself: a 956-byte record is written, not cut further.
  EXPECT_EQ(longest, record_plain_limit);
}

// Ten of bob's entries plus alice's overflow the limit, so the writer drops entries from the end.
// The second form of `write_record` names an index whose entry must survive the cut.
TEST(PresenceRecord, CutDropsLaterEntriesButKeepsTheWritersOwn) {
  const key_pair alice = generate_key_pair(), bob = generate_key_pair();
  std::vector<device_entry> entries;
  for (uint32_t i = 0; i < 10; ++i) entries.push_back(entry(bob.public_key, i, "10.0.0.1", 9));
  entries.push_back(entry(alice.public_key, 42, "10.0.0.2", 9));
  // `write_record` is called twice, once for the data and once for the size. This relies on it
  // writing the same bytes for the same entries. The temporary lives until `read_record` returns.
  const auto cut = read_record(write_record(entries).data(), write_record(entries).size());
  EXPECT_LT(cut.size(), entries.size());
  // What survives is a prefix of the input in its original order. Entries are dropped only from
  // the tail.
  EXPECT_EQ(cut, std::vector<device_entry>(entries.begin(), entries.begin() + long(cut.size())));

  // Index 10 is alice's own entry, the last one. It must be kept as the last entry even though the
  // cut removes bob's entries before it.
  const auto plain = write_record(entries, entries.size() - 1);
  const auto kept = read_record(plain.data(), plain.size());
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept.back().dev, 42u);
  EXPECT_LE(plain.size(), record_plain_limit);
}

// A value sealed by alice for bob opens only with alice's public key and bob's secret key. A third
// party's secret key yields an empty result.
TEST(PresenceRecord, StoredValueOpensOnlyForThePair) {
  const key_pair alice = generate_key_pair(), bob = generate_key_pair(), eve = generate_key_pair();
  const std::vector<uint8_t> plain = {'l', 'e'};
  const auto stored = seal_stored_value(plain, bob.public_key, alice.secret_key);
  EXPECT_EQ(open_stored_value(stored, alice.public_key, bob.secret_key), plain);
  EXPECT_FALSE(open_stored_value(stored, alice.public_key, eve.secret_key));
  // Malformed length-prefixed shapes must all fail to open rather than throw: empty input, zero
  // length, a non-numeric length, a length past the data, a missing length and a missing colon.
  for (const std::string bad : {"", "0:", "x:abc", "99:short", ":", "12"}) {
    EXPECT_FALSE(open_stored_value(std::vector<uint8_t>(bad.begin(), bad.end()), alice.public_key, bob.secret_key))
        << bad;
  }
}

// `item_keys` mixes one's own secret key with the contact's public key. Alice and bob must reach
// the same item, and carol, pairing with bob, must reach a different one.
TEST(PresenceRecord, BothUsersDeriveTheSameItemKeys) {
  const key_pair alice = generate_key_pair(), bob = generate_key_pair(), carol = generate_key_pair();
  const auto [a_public, a_secret] = presence_publisher::item_keys(alice.secret_key, bob.public_key);
  const auto [b_public, b_secret] = presence_publisher::item_keys(bob.secret_key, alice.public_key);
  EXPECT_EQ(a_public, b_public);
  EXPECT_EQ(a_secret.bytes, b_secret.bytes);
  EXPECT_NE(presence_publisher::item_keys(carol.secret_key, bob.public_key).first, a_public);
}

// ---- the put callback ----

struct fake_host final : presence_host {
  // Identities known to the host. `local_keys` returns nullopt for any name missing here, which
  // EarlyReturns uses to stop an announce.
  std::map<std::string, key_pair> identities;
  // Returned by `has_connection_table`. Setting it false makes the publisher log
  // "connection_manager = NULL" and leave the item alone.
  bool table = true;
  // The addresses handed to the publisher for our own entry. Tests set `external` or reset `local`
  // to steer what gets written.
  own_addresses own;
  // Each host callback in call order, as short strings, so tests compare the exact sequence.
  std::vector<std::string> events;

  std::optional<key_pair> local_keys(const std::string& identity) override {
    auto at = identities.find(identity);
    return at == identities.end() ? std::nullopt : std::optional<key_pair>(at->second);
  }
  bool has_connection_table() const override { return table; }
  own_addresses addresses() override { return own; }
  void presence_changed(subscription& s) override {
    events.push_back(std::string("notify ") + (s.has_live_device() ? "open" : "closed"));
  }
  void send_presence_notification(subscription&, device& d, bool online) override {
    // Device ids print in decimal, so 0xa1 appears as "ONLINE 161" and 0xb2 as "OFFLINE 178".
    events.push_back((online ? "ONLINE " : "OFFLINE ") + std::to_string(d.id));
  }
  void deliver_undelivered(subscription& s) override {
    // Clearing the queue after reporting its size means a second delivery would report nothing.
    events.push_back("deliver " + std::to_string(s.undelivered.size()));
    s.undelivered.clear();
  }
  void connect_device(subscription&, device& d) override {
    events.push_back("connect " + std::to_string(d.id));
    // A non-zero connection id records that the device was connected. 0xa1 gets 261.
    d.connection_id = 100 + d.id;
  }
};

// One user's side: identity, host, table and publisher, putting into a shared item.
struct side {
  // Each side has its own clock, starting at 1000 s. Tests move alice.now and bob.now
  // independently.
  int64_t now = 1000 * second;
  std::string name;
  key_pair keys = generate_key_pair();
  fake_host host;
  // The table reads the side's clock, so moving `now` moves the table's view of time.
  subscription_table table{[this] { return uint64_t(now); }};
  // Both sides point at the same item and sequence, since both users derive the same item keys.
  // One side's write is what the other reads.
  std::vector<uint8_t>* item;
  int64_t* item_seq;
  int puts = 0;
  int releases = 0;
  uint32_t next_random = 0x11111111;
  // The put runs synchronously, so an announce completes, callback and `done` included, inside the
  // call that started it.
  presence_publisher publisher{table, host,
                               [this](const std::array<uint8_t, 32>&, const DhtSecretKey&, DhtPutCallback callback,
                                      DhtDoneCallback done, int options) {
                                 // Every presence put must ask for two requests in flight and
                                 // compare-and-swap.
                                 EXPECT_EQ(options, kDhtTwoInFlight | kDhtUseCas);
                                 ++puts;
                                 // The callback gets a copy of the stored value as its "get",
                                 // along with the next sequence number.
                                 std::vector<uint8_t> value = *item;
                                 callback(value, ++*item_seq);
                                 // Only a non-empty result replaces the item. A callback that
                                 // empties `value` to decline leaves the stored value as it was.
                                 if (!value.empty()) *item = value;
                                 ++releases;
                                 done();
                               },
                               [this] { return uint64_t(now); },
                               [this](uint8_t* out, size_t size) {
                                 // Each byte is taken from `next_random` shifted by 8*(i%4). Since
                                 // every byte of the seed is 0x11, the first call fills 0x11
                                 // throughout. Adding 0x01010101 makes the next call 0x22, so the
                                 // values are deterministic but differ between calls.
                                 for (size_t i = 0; i < size; ++i) out[i] = uint8_t(next_random >> (8 * (i % 4)));
                                 next_random += 0x01010101;
                               }};

  side(std::string user, std::vector<uint8_t>& shared, int64_t& seq) : name(std::move(user)), item(&shared), item_seq(&seq) {
    host.identities[name] = keys;
    host.own.local = at("10.0.0.5", 30000);
    table.set_announce_hook([this](subscription& s, std::function<void()> completion, int flags) {
      publisher.announce(s, std::move(completion), flags);
    });
  }

  // The subscription expires 600 s ahead, and `device_id` is our own device id. Adding it
  // announces at once, so by return our entry is in the shared item.
  subscription& subscribe(const public_key_t& contact, uint32_t device_id) {
    subscription request;
    request.contact_key = contact;
    request.contact_name = key_to_text(contact);
    request.local_identity = name;
    request.own_key = keys.public_key;
    request.dialog_id = "sub";
    request.expiry = now + 600 * second;
    request.device_id = device_id;
    return *table.AddOrUpdateSubscription(request);
  }

  // The record as the contact reads it.
  std::vector<device_entry> record(const key_pair& contact) const {
    // Opened with our public key and the contact's secret key. If the value does not open, the
    // result is an empty record.
    const auto plain = open_stored_value(*item, keys.public_key, contact.secret_key);
    return plain ? read_record(plain->data(), plain->size()) : std::vector<device_entry>{};
  }
};

// Keeps the entries whose key equals the user's tag, in record order.
std::vector<device_entry> entries_of(const std::vector<device_entry>& record, const key_pair& user) {
  std::vector<device_entry> out;
  for (const auto& e : record)
    if (e.key == user_tag_of(user.public_key)) out.push_back(e);
  return out;
}

// Alice and bob share one item and one sequence counter, and `log` collects what the code logs
// during the test.
class PresencePut : public ::testing::Test {
 protected:
  std::vector<uint8_t> item;
  int64_t seq = 0;
  side alice{"alice", item, seq};
  side bob{"bob", item, seq};
  log_capture log;
};

// An empty item gets our entry with seq 1 plus padding up to `record_padding_count`, sorted by key
// and then device id. The subscription is marked announced.
TEST_F(PresencePut, EmptyItemGetsOurEntryAndFourPaddingEntries) {
  alice.host.own.external = at("203.0.113.5", 30000);
  alice.subscribe(bob.keys.public_key, 0xa1);
  EXPECT_EQ(alice.puts, 1);
  EXPECT_EQ(log.count("adding ourself to DHT blob"), 1);
  const auto record = alice.record(bob.keys);
  ASSERT_EQ(record.size(), record_padding_count);
  const auto ours = entries_of(record, alice.keys);
  ASSERT_EQ(ours.size(), 1u);
  EXPECT_EQ(ours[0].dev, 0xa1u);
  EXPECT_EQ(ours[0].seq, 1);
  EXPECT_EQ(from_compact(ours[0].ip), at("203.0.113.5", 30000));
  EXPECT_EQ(from_compact(ours[0].local), at("10.0.0.5", 30000));
  EXPECT_TRUE(is_none(ours[0].relay));
  EXPECT_TRUE(std::is_sorted(record.begin(), record.end(),
                             [](const auto& a, const auto& b) { return std::tie(a.key, a.dev) < std::tie(b.key, b.dev); }));
  EXPECT_TRUE(alice.table.find_by_key(bob.keys.public_key)->announced);
}

// With no external address, the entry is written with ip none. This is logged as a notice and not
// as the unreachable error.
TEST_F(PresencePut, WithoutExternalAddressTheEntryIsWrittenAndOnlyAnUnreachableDeviceIsAFault) {
  // A LAN or loopback swarm never tells us an external address; the local one still reaches us.
  alice.subscribe(bob.keys.public_key, 0xa1);
  EXPECT_EQ(log.count("ERROR: failed to acquire our own IP address. We are not reachable!"), 0);
  EXPECT_EQ(log.count("no external address known yet: announcing our other addresses"), 1);
  const auto ours = entries_of(alice.record(bob.keys), alice.keys);
  ASSERT_EQ(ours.size(), 1u);
  EXPECT_TRUE(is_none(ours[0].ip));
}

// With the local address also reset there is nothing to announce, and the unreachable error is
// logged.
TEST_F(PresencePut, WithNoAddressAtAllTheFaultIsLogged) {
  alice.host.own.local.reset();
  alice.subscribe(bob.keys.public_key, 0xa1);
  EXPECT_EQ(log.count("ERROR: failed to acquire our own IP address. We are not reachable!"), 1);
}

// Alice writes first, so bob's subscribe reads her entry straight away. It learns device 0xa1 with
// only the local slot filled and its learned time at bob's now.
TEST_F(PresencePut, TheContactLearnsOurDeviceAndIsToldOnline) {
  alice.subscribe(bob.keys.public_key, 0xa1);
  subscription& s = bob.subscribe(alice.keys.public_key, 0xb2);
  // Bob's pass learned alice's device: the user agent sees her open, the device hears
  // ONLINE, and a connection is opened.
  ASSERT_EQ(s.devices.size(), 1u);
  const device& d = s.devices.at(0xa1);
  EXPECT_EQ(d.endpoint.slots[chat_endpoint::local_slot], at("10.0.0.5", 30000));
  EXPECT_EQ(d.endpoint.flags, 1u << chat_endpoint::local_slot);
  EXPECT_EQ(d.learned, bob.now);
  EXPECT_EQ(bob.host.events, (std::vector<std::string>{"notify open", "ONLINE 161", "connect 161"}));
  // The record now holds both users' entries; alice's next pass learns bob's device.
  EXPECT_EQ(entries_of(alice.record(bob.keys), bob.keys).size(), 1u);
  // Alice's clock moves on 21 minutes before her direct pass reads bob's entry out of the shared
  // item.
  alice.now += 21 * 60 * second;
  alice.table.AnnounceSubscription(*alice.table.find_by_key(bob.keys.public_key));
  EXPECT_EQ(alice.table.find_by_key(bob.keys.public_key)->devices.count(0xb2), 1u);
  // A second pass over the same record announces nothing new.
  bob.host.events.clear();
  bob.table.AnnounceSubscription(s);
  EXPECT_EQ(bob.host.events, std::vector<std::string>{});
}

// Bob subscribes before alice exists in the item, so a message waits. Three minutes later his pass
// finds her, and delivery comes after ONLINE and before connect.
TEST_F(PresencePut, WaitingMessagesGoWhenTheContactComesOnline) {
  subscription& s = bob.subscribe(alice.keys.public_key, 0xb2);
  EXPECT_TRUE(s.devices.empty());
  s.undelivered.push_back({"MESSAGE", bob.now});
  alice.subscribe(bob.keys.public_key, 0xa1);
  bob.host.events.clear();
  bob.now += 3 * 60 * second;
  bob.table.AnnounceSubscription(s);
  EXPECT_EQ(bob.host.events, (std::vector<std::string>{"notify open", "ONLINE 161", "deliver 1", "connect 161"}));
  EXPECT_EQ(log.count("Found undelivered messages to deliver to " + key_to_text(alice.keys.public_key) +
                      ", delivering now..."),
            0);  // the host logs it; the fake does not
}

// Bob's first put finds nothing, so a second look is scheduled within [recheck_delay,
// recheck_delay + recheck_spread) of his now. Clearing the item then stands for his write being
// overwritten.
TEST_F(PresencePut, CrossedFirstPutsAreResolvedByOneSecondLook) {
  // Both read the empty item; only alice's write survived.
  subscription& s = bob.subscribe(alice.keys.public_key, 0xb2);
  item.clear();                                // bob's write lost to alice's crossing one
  alice.subscribe(bob.keys.public_key, 0xa1);
  ASSERT_NE(s.recheck_at, no_time);
  EXPECT_GE(s.recheck_at, bob.now + presence_publisher::recheck_delay);
  EXPECT_LT(s.recheck_at, bob.now + presence_publisher::recheck_delay + presence_publisher::recheck_spread);
  // Nothing is due yet, so the recheck pass issues no put.
  bob.table.AnnounceRechecks();
  EXPECT_EQ(bob.puts, 1);  // not due yet
  bob.now = s.recheck_at;
  // The due recheck puts again, learns alice's 0xa1 and clears the schedule.
  bob.table.AnnounceRechecks();
  EXPECT_EQ(bob.puts, 2);
  EXPECT_EQ(s.devices.count(0xa1), 1u);
  EXPECT_EQ(s.recheck_at, no_time);
  // A contact found meanwhile needs no second look.
  subscription& told = bob.subscribe(generate_key_pair().public_key, 0xb4);
  ASSERT_NE(told.recheck_at, no_time);
  // Inserting device 5 by hand stands for a contact already found, so its due recheck issues no
  // put and only clears `recheck_at`.
  told.devices[5].id = 5;
  const int puts = bob.puts;
  bob.now = told.recheck_at;
  bob.table.AnnounceRechecks();
  EXPECT_EQ(bob.puts, puts);
  EXPECT_EQ(told.recheck_at, no_time);
  // A second look that finds nothing schedules no third.
  subscription& lonely = bob.subscribe(generate_key_pair().public_key, 0xb3);
  // A second look that again finds nobody ends with neither a schedule nor the rechecking flag.
  bob.now = lonely.recheck_at;
  bob.table.AnnounceRechecks();
  EXPECT_EQ(lonely.recheck_at, no_time);
  EXPECT_FALSE(lonely.rechecking);
}

// Writes a record as `writer` would seal it for `reader`, with the given entries.
void store(std::vector<uint8_t>& item, const key_pair& writer, const key_pair& reader,
           const std::vector<device_entry>& entries) {
  // Seals as `writer` for `reader`, the pairing `side::record` opens for the reader side's
  // contact.
  item = seal_stored_value(write_record(entries), reader.public_key, writer.secret_key);
}

// Bob rewrites a record alice padded. Her padding must not count as an unidentified client, and
// the result is padded to the same size.
TEST_F(PresencePut, PaddingIsRenewedWithoutAnAlarm) {
  alice.subscribe(bob.keys.public_key, 0xa1);
  ASSERT_EQ(alice.record(bob.keys).size(), record_padding_count);
  // Bob rewrites the record alice padded: her entry, his own, and fresh padding.
  bob.subscribe(alice.keys.public_key, 0xb2);
  ASSERT_EQ(bob.puts, 1);
  EXPECT_EQ(log.count("DANGER: An unidentified client is detected..."), 0);
  EXPECT_EQ(bob.record(alice.keys).size(), record_padding_count);
}

// Alice's stale 0x99 entry, with her current addresses, is dropped. Her 0x77 entry at another
// address stays. Mallory's entry is removed with one DANGER log. Bob's entry survives unchanged.
// Alice's entries come out ordered by device id.
TEST_F(PresencePut, ForeignAndStaleEntriesAreRemovedOurOtherDevicesKept) {
  const key_pair mallory = generate_key_pair();
  alice.host.own.external = at("203.0.113.5", 30000);
  device_entry stale = entry(alice.keys.public_key, 0x99, "10.0.0.5", 30000);
  stale.ip = to_compact(at("203.0.113.5", 30000));
  const device_entry other_device = entry(alice.keys.public_key, 0x77, "10.9.9.9", 1234);
  const device_entry foreign = entry(mallory.public_key, 0x55, "10.6.6.6", 666);
  const device_entry bobs = entry(bob.keys.public_key, 0xb2, "10.0.0.6", 30001);
  store(item, bob.keys, alice.keys, {stale, other_device, foreign, bobs});
  alice.subscribe(bob.keys.public_key, 0xa1);
  EXPECT_EQ(log.count("DANGER: An unidentified client is detected..."), 1);
  const auto record = alice.record(bob.keys);
  EXPECT_EQ(entries_of(record, mallory).size(), 0u);
  const auto ours = entries_of(record, alice.keys);
  ASSERT_EQ(ours.size(), 2u);
  EXPECT_EQ(ours[0].dev, 0x77u);
  EXPECT_EQ(ours[1].dev, 0xa1u);
  EXPECT_EQ(entries_of(record, bob.keys), std::vector<device_entry>{bobs});
  EXPECT_EQ(record.size(), record_padding_count);  // four real entries and one padding
}

// Withdrawing with `run_completion` removes our entry, tells the known device 0xb2 OFFLINE
// (printed as 178), drops the subscription and runs the completion, all synchronously.
TEST_F(PresencePut, RemovingTakesOurEntryOutAndDropsTheSubscription) {
  alice.subscribe(bob.keys.public_key, 0xa1);
  subscription& s = *alice.table.find_by_key(bob.keys.public_key);
  s.devices[0xb2].id = 0xb2;
  alice.host.events.clear();
  bool completed = false;
  alice.table.withdraw_all([&] { completed = true; }, subscription_table::run_completion);
  EXPECT_EQ(log.count("removing ourself (subscription.removing = true)"), 1);
  EXPECT_EQ(alice.host.events, std::vector<std::string>{"OFFLINE 178"});
  EXPECT_TRUE(entries_of(alice.record(bob.keys), alice.keys).empty());
  EXPECT_EQ(alice.table.size(), 0u);
  EXPECT_TRUE(completed);
}

// Sleeping keeps the subscription. After `gone` is reset by hand, waking with ForceAnnounceAll
// tells alice open and ONLINE again and writes bob's entry back.
TEST_F(PresencePut, WakingUpTellsTheDevicesThatHeardOfflineOnlineAgain) {
  alice.subscribe(bob.keys.public_key, 0xa1);
  subscription& s = bob.subscribe(alice.keys.public_key, 0xb2);
  ASSERT_EQ(s.devices.count(0xa1), 1u);
  bob.table.withdraw_all(nullptr, subscription_table::keep_subscription);  // sleep
  s.devices.at(0xa1).gone = false;                 // alice's answer to our OFFLINE came back
  bob.host.events.clear();
  bob.table.ForceAnnounceAll();                    // awake, the DHT ready again
  EXPECT_EQ(bob.host.events, (std::vector<std::string>{"notify open", "ONLINE 161"}));
  EXPECT_EQ(entries_of(alice.record(bob.keys), bob.keys).size(), 1u);
}

TEST_F(PresencePut, ARecordReadBeforeADevicesOfflineDoesNotReviveIt) {
  alice.subscribe(bob.keys.public_key, 0xa1);
  subscription& s = bob.subscribe(alice.keys.public_key, 0xb2);
  // Bob's next announce is under way when alice's device says OFFLINE.
  std::function<void()> finish;
  // The publisher is rebuilt in place with a put that only stores its callbacks in `finish`. The
  // announce then stays open until the test calls `finish`, while the OFFLINE is injected in
  // between.
  bob.publisher.~presence_publisher();
  new (&bob.publisher) presence_publisher(
      bob.table, bob.host,
      [&](const std::array<uint8_t, 32>&, const DhtSecretKey&, DhtPutCallback callback, DhtDoneCallback done, int) {
        // `callback` and `done` are captured by value because the put's own arguments are gone
        // once it returns. Item and seq are the fixture's.
        finish = [&, callback, done] {
          std::vector<uint8_t> value = item;
          callback(value, ++seq);
          item = value;
          done();
        };
      },
      [&] { return uint64_t(bob.now); });
  bob.now += 3 * 60 * second;
  bob.table.AnnounceSubscription(s);
  bob.now += second;
  s.devices.erase(0xa1);
  s.went_offline[0xa1] = bob.now;
  bob.host.events.clear();
  // The record was read for an announce that began before the OFFLINE at bob.now, so it must not
  // bring 0xa1 back or raise events.
  finish();
  EXPECT_EQ(s.devices.count(0xa1), 0u);
  EXPECT_TRUE(bob.host.events.empty());
  // An announce made after the OFFLINE may learn the device again.
  bob.now += 3 * 60 * second;
  // This announce starts after the OFFLINE time, so finishing it learns the device again and
  // clears `went_offline`.
  bob.table.AnnounceSubscription(s);
  finish();
  EXPECT_EQ(s.devices.count(0xa1), 1u);
  EXPECT_TRUE(s.went_offline.empty());
}

// Alice's entry leaves the record without an OFFLINE reaching bob. His next pass marks 0xa1 gone
// and reports closed, without a per-device OFFLINE event.
TEST_F(PresencePut, ADeviceThatLeftTheRecordGoesClosedThoughItsOfflineWasLost) {
  alice.subscribe(bob.keys.public_key, 0xa1);
  subscription& s = bob.subscribe(alice.keys.public_key, 0xb2);
  ASSERT_EQ(s.devices.count(0xa1), 1u);
  // Alice's node stops: her entry leaves the record, her OFFLINE never reaches bob.
  alice.table.withdraw_all(nullptr, subscription_table::run_completion);
  ASSERT_TRUE(entries_of(alice.record(bob.keys), alice.keys).empty());
  bob.now += 3 * 60 * second;
  bob.host.events.clear();
  bob.table.AnnounceSubscription(s);
  EXPECT_TRUE(s.devices.at(0xa1).gone);
  EXPECT_EQ(bob.host.events, std::vector<std::string>{"notify closed"});
  // Nothing more to say on the next pass; once she is back, she is open again.
  bob.now += 3 * 60 * second;
  bob.host.events.clear();
  bob.table.AnnounceSubscription(s);
  EXPECT_TRUE(bob.host.events.empty());
  alice.now += 3 * 60 * second;
  // After alice's new subscribe writes her entry again, bob's next pass clears `gone` and reports
  // open and ONLINE.
  alice.subscribe(bob.keys.public_key, 0xa1);
  bob.now += 3 * 60 * second;
  bob.host.events.clear();
  bob.table.AnnounceSubscription(s);
  EXPECT_FALSE(s.devices.at(0xa1).gone);
  EXPECT_EQ(bob.host.events, (std::vector<std::string>{"notify open", "ONLINE 161"}));
}

TEST_F(PresencePut, ADeviceThatSpokeDuringTheAnnounceStays) {
  alice.subscribe(bob.keys.public_key, 0xa1);
  subscription& s = bob.subscribe(alice.keys.public_key, 0xb2);
  alice.table.withdraw_all(nullptr, subscription_table::run_completion);
  bob.now += 3 * 60 * second;
  // `last_seen` equal to the pass's start time keeps the device even though its entry has left the
  // record.
  s.devices.at(0xa1).last_seen = bob.now;  // a message arrived as the announce began
  bob.table.AnnounceSubscription(s);
  EXPECT_FALSE(s.devices.at(0xa1).gone);
}

// With the item emptied, the removal finds no entry of ours. It logs the failure and still writes
// a padded record. Under `keep_subscription` the subscription stays, marked removing, until the
// wake-up announce puts our entry back.
TEST_F(PresencePut, RemovingWithoutOurEntryLogsTheFailureAndStillWrites) {
  alice.subscribe(bob.keys.public_key, 0xa1);
  item.clear();
  alice.table.withdraw_all(nullptr, subscription_table::keep_subscription);
  EXPECT_EQ(log.count("FAILED TO REMOVE OURSELF (could not find our entry in DHT blob)"), 1);
  EXPECT_EQ(alice.record(bob.keys).size(), record_padding_count);
  // Kept for the wake-up announce, marked removing until then.
  ASSERT_EQ(alice.table.size(), 1u);
  EXPECT_TRUE(alice.table.find_by_key(bob.keys.public_key)->removing);
  alice.table.ForceAnnounceAll();
  EXPECT_EQ(entries_of(alice.record(bob.keys), alice.keys).size(), 1u);
}

// Three early exits must leave the stored value byte-for-byte unchanged: no connection table, no
// local keys for the identity, and a callback for a contact with no subscription.
TEST_F(PresencePut, EarlyReturnsLeaveTheValueUntouched) {
  alice.subscribe(bob.keys.public_key, 0xa1);
  const auto before = item;
  alice.host.table = false;
  alice.now += 21 * 60 * second;
  alice.table.AnnounceSubscription(*alice.table.find_by_key(bob.keys.public_key));
  EXPECT_EQ(log.count("connection_manager = NULL"), 1);
  EXPECT_EQ(item, before);
  alice.host.table = true;
  alice.host.identities.clear();
  alice.table.AnnounceSubscription(*alice.table.find_by_key(bob.keys.public_key));
  EXPECT_EQ(item, before);
  std::vector<uint8_t> value = before;
  presence_publisher::put_context unknown;
  unknown.contact = generate_key_pair().public_key;
  // A default `put_context` with only the contact set is enough to reach the lookup. 9 is an
  // arbitrary sequence number.
  alice.publisher.PresencePutCallback(&unknown, value, 9);
  EXPECT_EQ(value, before);
  EXPECT_EQ(log.count("no such subscription " + key_to_text(unknown.contact)), 1);
}

// Eight large bob entries leave no room for alice's. Her pass learns all eight into `s.devices`
// first, then the cut keeps her entry and drops some of bob's, within both limits.
TEST_F(PresencePut, EightContactEntriesAndOursStayWithinTheStoredValueLimit) {
  std::vector<device_entry> bobs;
  for (uint32_t i = 0; i < 8; ++i) {
    bobs.push_back(entry(bob.keys.public_key, 0xb000 + i, "10.0.0.6", uint16_t(30000 + i)));
    bobs.back().ip = to_compact(at("198.51.100.9", uint16_t(40000 + i)));
    bobs.back().seq = 123456789;
    bobs.back().token = "abcde";  // 914 bytes for the eight: stored whole, no room for ours as well
  }
  store(item, bob.keys, alice.keys, bobs);
  alice.host.own.external = at("203.0.113.5", 30000);
  subscription& s = alice.subscribe(bob.keys.public_key, 0xa1);
  EXPECT_LE(item.size(), stored_value_limit);
  const auto plain = open_stored_value(item, alice.keys.public_key, bob.keys.secret_key);
  ASSERT_TRUE(plain);
  EXPECT_LE(plain->size(), record_plain_limit);
  const auto record = read_record(plain->data(), plain->size());
  EXPECT_EQ(entries_of(record, alice.keys).size(), 1u);
  EXPECT_LT(entries_of(record, bob.keys).size(), 8u);  // the cut took some of bob's
  EXPECT_EQ(s.devices.size(), 8u);                     // all of them were learned first
}

// ---- records written by a hostile contact ----

struct hostile_case {
  const char* name;
  // Builds the stored value mallory plants, given her keys and the victim's.
  std::function<std::vector<uint8_t>(const key_pair& mallory, const key_pair& victim)> value;
};

std::vector<hostile_case> hostile_cases() {
  // Seals `plain` as mallory writing for the victim, so it opens normally and only its content is
  // hostile.
  auto sealed = [](const std::string& plain, const key_pair& m, const key_pair& v) {
    return seal_stored_value(std::vector<uint8_t>(plain.begin(), plain.end()), v.public_key, m.secret_key);
  };
  return {
      {"empty", [](auto&, auto&) { return std::vector<uint8_t>{}; }},
      {"not_sealed", [](auto&, auto&) { return std::vector<uint8_t>{'4', ':', 'a', 'b', 'c', 'd'}; }},
      {"length_beyond_value", [](auto&, auto&) { return std::vector<uint8_t>{'9', '9', '9', ':', 'a'}; }},
      {"sealed_garbage", [=](auto& m, auto& v) { return sealed("l", m, v); }},
      {"deep_nesting", [=](auto& m, auto& v) { return sealed(std::string(5000, 'l') + std::string(5000, 'e'), m, v); }},
      {"oversized_token",
       [=](auto& m, auto& v) {
         // The key field is the first four bytes of mallory's public key, followed by a 20000-byte
         // token.
         return sealed("ld2:ip6:aaaaaa3:key4:" + std::string(reinterpret_cast<const char*>(m.public_key.data()), 4) +
                           "5:token20000:" + std::string(20000, 'x') + "ee",
                       m, v);
       }},
      {"many_devices",
       [=](auto& m, auto& v) {
         std::string plain = "l";
         for (uint32_t i = 0; i < 200; ++i) {
           // Each one-entry record is a bencoded list. Dropping its first and last byte leaves the
           // bare dictionary, so 200 dictionaries are spliced into one list.
           const auto one = write_record({entry(m.public_key, 5000 + i, "10.1.1.1", uint16_t(i + 1))});
           plain.append(one.begin() + 1, one.end() - 1);
         }
         return sealed(plain + "e", m, v);
       }},
      {"our_device_elsewhere",
       [](auto& m, auto& v) {
         // Mallory's entry claims the victim's own tag and device id 0xa1 with another address and
         // a token.
         device_entry fake = entry(v.public_key, 0xa1, "10.66.66.66", 6666);
         fake.token = "steal";
         return seal_stored_value(write_record({fake}), v.public_key, m.secret_key);
       }},
  };
}

class HostileRecord : public ::testing::TestWithParam<hostile_case> {};

// Whatever mallory plants, the victim's pass keeps the known device 0x1234 and does not mark it
// gone. Devices stay within `max_devices`, and the victim writes its own entry with its own local
// address and an empty token.
TEST_P(HostileRecord, NeverRemovesTheContactsKnownDevices) {
  std::vector<uint8_t> item;
  int64_t seq = 0;
  side victim{"victim", item, seq};
  const key_pair mallory = generate_key_pair();
  subscription& s = victim.subscribe(mallory.public_key, 0xa1);
  s.devices[0x1234].id = 0x1234;
  item = GetParam().value(mallory, victim.keys);
  victim.now += 21 * 60 * second;
  victim.table.AnnounceSubscription(s);
  EXPECT_EQ(s.devices.count(0x1234), 1u);
  EXPECT_FALSE(s.devices.at(0x1234).gone);
  EXPECT_LE(s.devices.size(), presence_publisher::max_devices);
  // Our entry is written afresh, within the limit.
  EXPECT_LE(item.size(), stored_value_limit);
  const auto ours = entries_of(victim.record(mallory), victim.keys);
  ASSERT_EQ(ours.size(), 1u);
  EXPECT_EQ(from_compact(ours[0].local), at("10.0.0.5", 30000));
  EXPECT_EQ(ours[0].token, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileRecord, ::testing::ValuesIn(hostile_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
