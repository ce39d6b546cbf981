// Decrypted peer data and connection events into a communicator's SIP engine that has a
// registered identity and a subscription with a device. The first byte picks the event
// (data, reset, refused, idle expiry); the rest is the data.
#include "platform/log.h"
#include "tests/gateway/router_fixture.h"
#include "transport/connection_manager.h"

#include <boost/asio/error.hpp>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    tsy::set_log_sink([](std::string_view) {});
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  fixture::router_fixture f;
  // Fixed keys, so that seeds can name them: alice is 0x22..., the contact 0x11... in key text.
  libcommunicator::key_pair alice;
  alice.public_key.fill(0x22);
  alice.secret_key.bytes.fill(0x33);
  f.identities.keys["alice"] = alice;
  libcommunicator::public_key_t fixed{};
  fixed.fill(0x11);
  const auto contact = f.register_and_subscribe("500", fixed);
  auto* s = f.router.subscriptions().find_by_key(contact);
  s->devices[7].id = 7;
  s->devices[7].connection_id = 1;
  const char* text = reinterpret_cast<const char*>(data + 1);
  const int length = static_cast<int>(size - 1);
  f.connections.queued[1] = {std::string(text, static_cast<size_t>(length))};
  boost::system::error_code error;
  switch (data[0] % 4) {
    case 1: error = libcommunicator::transport_error::connection_reset; break;
    case 2: error = libcommunicator::transport_error::connection_refused; break;
    case 3: error = boost::asio::error::misc_errors::eof; break;
    default: break;
  }
  f.router.on_packet(error, text, length, 1, contact, {});
  f.now += 3 * fixture::second;
  f.router.resend_pending();
  for (const auto& record : f.router.subscriptions().all())
    for (const auto& [id, d] : record->devices)
      if (d.id != id) std::abort();
  return 0;
}
