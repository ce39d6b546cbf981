// Conversions between DHT addresses and Boost.Asio UDP endpoints: the one place where the
// node's addresses meet the sockets it sends through and the hosts that feed it.
#pragma once

#include <utility>

#include <boost/asio/ip/udp.hpp>

#include "dht/sock_addr.h"

namespace libcommunicator {

inline SockAddr ToSockAddr(const boost::asio::ip::udp::endpoint& e) {
  const auto a = e.address();
  if (a.is_v4()) return SockAddr::FromV4(a.to_v4().to_uint(), e.port());
  const auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return SockAddr::FromV4(v6.to_v4().to_uint(), e.port());
  SockAddr s;
  const auto bytes = v6.to_bytes();
  std::copy(bytes.begin(), bytes.end(), s.bytes.begin());
  s.port = e.port();
  return s;
}

inline boost::asio::ip::udp::endpoint ToEndpoint(const SockAddr& s) {
  namespace ip = boost::asio::ip;
  if (s.IsV4()) return {ip::address_v4(s.V4()), s.port};
  ip::address_v6::bytes_type bytes;
  std::copy(s.bytes.begin(), s.bytes.end(), bytes.begin());
  return {ip::address_v6(bytes), s.port};
}

}  // namespace libcommunicator
