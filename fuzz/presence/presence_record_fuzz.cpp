// The presence record as a hostile contact could write it, through the put callback of a
// subscription with a known device. The first byte picks what the rest is: 0 the stored
// value as it comes from the DHT (length prefix and sealed record), 1 the plain record,
// which is sealed here with the contact's key so that the reader behind the seal is reached.
// Checked: the callback never throws or crashes, the value it writes stays within the
// item store's limit and holds our entry, and the known device stays.
#include "platform/log.h"
#include "presence/presence_publisher.h"

#include <cstdlib>

namespace {

using namespace libcommunicator;

struct quiet_host final : presence_host {
  key_pair own;
  std::optional<key_pair> local_keys(const std::string&) override { return own; }
  bool has_connection_table() const override { return true; }
  own_addresses addresses() override {
    own_addresses a;
    a.local = udp_endpoint(boost::asio::ip::make_address("10.0.0.5"), 30000);
    return a;
  }
  void presence_changed(subscription&) override {}
  void send_presence_notification(subscription&, device&, bool) override {}
  void deliver_undelivered(subscription& s) override { s.undelivered.clear(); }
  void connect_device(subscription&, device& d) override { d.connection_id = 1; }
};

key_pair fixed_pair(uint8_t secret_byte) {
  key_pair k;
  k.secret_key.bytes.fill(secret_byte);
  crypto_scalarmult_base(k.public_key.data(), k.secret_key.data());
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    tsy::set_log_sink([](std::string_view) {});
    return sodium_init() >= 0;
  }();
  if (!ready || size == 0) return 0;
  static const key_pair own = fixed_pair(0x33), contact = fixed_pair(0x44);

  quiet_host host;
  host.own = own;
  subscription_table table([] { return uint64_t(1); });
  presence_publisher publisher(table, host, nullptr, [] { return uint64_t(1); },
                               [](uint8_t* out, size_t n) { std::fill(out, out + n, 0x5a); });
  subscription request;
  request.contact_key = contact.public_key;
  request.contact_name = "contact";
  request.local_identity = "alice";
  request.expiry = 1'000'000'000;
  request.device_id = 0xa1;
  table.set_announce_hook([](subscription&, std::function<void()>, int) {});
  subscription* s = table.AddOrUpdateSubscription(request);
  s->devices[7].id = 7;

  std::vector<uint8_t> rest(data + 1, data + size);
  std::vector<uint8_t> value =
      data[0] % 2 == 0 ? rest : seal_stored_value(rest, own.public_key, contact.secret_key);
  presence_publisher::put_context context;
  context.contact = contact.public_key;
  publisher.PresencePutCallback(&context, value, 2);

  if (value.size() > stored_value_limit || s->devices.count(7) != 1) std::abort();
  const auto plain = open_stored_value(value, contact.public_key, own.secret_key);
  if (!plain) std::abort();
  bool ours = false;
  for (const auto& e : read_record(plain->data(), plain->size()))
    ours |= e.key == user_tag_of(own.public_key) && e.dev == 0xa1;
  if (!ours) std::abort();
  return 0;
}
