/*
 * Keeps two maps in step: by_token_ (token to endpoint and last_seen) and by_endpoint_ (endpoint
 * to token). register_client adds to both maps, and forget removes from both. handle parses each
 * datagram: a ping registers its sender and gets a reply carrying its token, and a forward is
 * re-addressed to the client its token names. expire sweeps idle clients through forget.
 */
#include "tools/tessary-relay/relay_server.h"

#include "platform/log.h"
#include "transport/relay_client.h"
#include "transport/relay_messages.h"

#include <sodium.h>

#include <algorithm>

namespace tessary_relay {

using namespace libcommunicator;

relay_server::relay_server(relay_options options) : options_(options) {}

// A known endpoint keeps its token and only has last_seen refreshed.
std::string relay_server::register_client(const endpoint& from, uint64_t now) {
  if (auto known = by_endpoint_.find(from); known != by_endpoint_.end()) {
    by_token_[known->second].last_seen = now;
    return known->second;
  }
  // When the table is full, a linear scan finds the longest-silent client and evicts it. The
  // non-empty check keeps min_element from returning end() when max_clients is 0.
  if (by_token_.size() >= options_.max_clients && !by_token_.empty()) {
    const auto oldest = std::min_element(by_token_.begin(), by_token_.end(), [](const auto& a, const auto& b) {
      return a.second.last_seen < b.second.last_seen;
    });
    forget(oldest->first);
    ++counters_.evicted;
  }
  std::string token(token_size, '\0');
  // Redraws the token until it is unused, so tokens stay unique.
  do {
    randombytes_buf(token.data(), token.size());
  } while (by_token_.count(token));
  by_token_[token] = {from, now};
  by_endpoint_[from] = token;
  tsy::log("client %s:%d is %s (%zu clients)", from.address().to_string().c_str(), from.port(), hex_text(token).c_str(),
           by_token_.size());
  return token;
}

void relay_server::forget(const std::string& token) {
  auto it = by_token_.find(token);
  if (it == by_token_.end()) return;
  by_endpoint_.erase(it->second.address);
  by_token_.erase(it);
}

// Tokens are collected first because forget erases from by_token_, which would invalidate the loop
// iterator.
void relay_server::expire(uint64_t now) {
  std::vector<std::string> idle;
  for (const auto& [token, c] : by_token_)
    if (now - c.last_seen > options_.idle_seconds) idle.push_back(token);
  for (const auto& token : idle) forget(token);
  if (!idle.empty()) tsy::log("forgot %zu idle clients (%zu left)", idle.size(), by_token_.size());
}

std::optional<outgoing> relay_server::handle(const uint8_t* data, size_t length, const endpoint& from, uint64_t now) {
  const auto message = parse_relay_message(data, length);
  if (!message) {
    ++counters_.dropped;
    return std::nullopt;
  }
  if (message->kind == relay_kind::ping) {
    // A ping with a wrong-size transaction id is dropped before registering anyone.
    if (message->transaction_id.size() != relay_transaction_id_size) {
      ++counters_.dropped;
      return std::nullopt;
    }
    ++counters_.pings;
    const std::string token = register_client(from, now);
    return outgoing{from, build_relay_ping_reply(message->transaction_id, token, from)};
  }
  if (message->kind != relay_kind::forward) {
    ++counters_.dropped;
    return std::nullopt;
  }
  // Only a client that pinged may send: its token is what the receiver answers to.
  const auto sender = by_endpoint_.find(from);
  // The message token names the receiver. The sender is recognised only by its endpoint.
  const auto receiver = by_token_.find(message->token);
  if (sender == by_endpoint_.end() || receiver == by_token_.end()) {
    ++counters_.dropped;
    return std::nullopt;
  }
  // A forward refreshes the sender's last_seen only, never the receiver's.
  by_token_[sender->second].last_seen = now;
  ++counters_.forwarded;
  return outgoing{receiver->second.address, build_relay_forward(sender->second, data + message->payload_offset,
                                                                length - message->payload_offset)};
}

}  // namespace tessary_relay
