// The external-address voter: reports of our public address (DHT "ip" fields with
// weight 1, relay reports with weight 50) are summed per address in rounds; a round
// closes once its total exceeds 50 or it is older than 600 seconds, and its leaders
// become the IPv4 and IPv6 winners. Each reporter counts once per round (bloom filter
// of SHA-1 over the last four address bytes). Local reporters and local or unspecified
// reported addresses are ignored. The observer hears of a winner whose address (not
// port) changed. Runs on the communicator thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>

#include "dht/bloom_filter.h"
#include "dht/node_id.h"
#include "dht/sock_addr.h"
#include "platform/sources.h"

namespace libcommunicator {

class ip_change_observer {
 public:
  virtual ~ip_change_observer() = default;
  virtual void on_ip_changed(const SockAddr& address) = 0;
};

class ExternalIPVoter {
 public:
  using sha1_function = std::function<sha1_hash(const uint8_t* data, size_t length)>;

  ExternalIPVoter(sha1_function sha1, wall_clock clock);

  void CastVote(const SockAddr& reported, const SockAddr& reporter, int weight);
  bool Winner(SockAddr& out) const;
  void SetObserver(ip_change_observer* observer) { observer_ = observer; }

  int Total() const { return total_; }

 private:
  struct Winning {
    SockAddr address;
    int weight = 0;
  };
  void CloseRoundIfDue(int64_t now);

  sha1_function sha1_;
  wall_clock clock_;
  std::map<SockAddr, int> votes_;
  std::optional<std::pair<SockAddr, int>> best_v4_, best_v6_;
  dht_bloom_filter voters_;
  int64_t round_start_ = 0;
  int total_ = 0;
  Winning last_v4_, last_v6_;
  ip_change_observer* observer_ = nullptr;
};

}  // namespace libcommunicator
