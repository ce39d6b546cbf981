// Datagrams from the user agent into a communicator's SIP engine that has a registered
// identity, its own presence subscription and a contact with a device. Nothing may
// crash, and the contact's record must stay consistent.
#include "platform/log.h"
#include "tests/gateway/router_fixture.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    tsy::set_log_sink([](std::string_view) {});
    return true;
  }();
  (void)quiet;
  fixture::router_fixture f;
  // Fixed keys, so that seeds can name them: alice is 0x22..., the contact 0x11... in key text.
  libcommunicator::key_pair alice;
  alice.public_key.fill(0x22);
  alice.secret_key.bytes.fill(0x33);
  f.identities.keys["alice"] = alice;
  libcommunicator::public_key_t fixed{};
  fixed.fill(0x11);
  const auto contact = f.register_and_subscribe("500", fixed);
  f.from_ua(fixture::router_fixture::subscribe_request("alice", "alice", "500"));
  auto* s = f.router.subscriptions().find_by_key(contact);
  s->devices[7].id = 7;
  f.router.incoming_sip_packet(data, size, f.ua);
  f.now += 3 * fixture::second;
  f.router.resend_pending();
  for (const auto& record : f.router.subscriptions().all())
    for (const auto& [id, d] : record->devices)
      if (d.id != id) std::abort();
  return 0;
}
