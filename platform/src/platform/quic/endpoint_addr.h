// Endpoint addresses: an endpoint id with the transport addresses it may be reached at. Only
// direct (Ip) addresses are dialed here; Relay and Custom addresses are carried and written back
// unchanged (this layer has no relay service).
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "platform/quic/endpoint_id.h"

namespace kiv::platform::quic {

// An IPv4 or IPv6 address with a port, written "127.0.0.1:4433" or "[::1]:4433".
struct SocketAddress {
  bool v6 = false;
  std::array<uint8_t, 16> ip{};  // v4 uses the first 4 bytes
  uint16_t port = 0;

  static tl::expected<SocketAddress, std::string> parse(std::string_view text);
  static SocketAddress v4(std::array<uint8_t, 4> ip, uint16_t port);
  std::string to_string() const;
  bool is_unspecified() const;

  auto operator<=>(const SocketAddress&) const = default;
};

// A relay server URL, kept as written. Parsed strictly on the way in (RFC 3986, scheme http or
// https, a host).
struct RelayUrl {
  std::string url;

  static tl::expected<RelayUrl, std::string> parse(std::string_view text);
  auto operator<=>(const RelayUrl&) const = default;
};

// An address of a kind this layer does not know, kept as the compact JSON texts of its "id" and
// "data" members.
struct CustomAddr {
  std::string id_json;
  std::string data_json;
  auto operator<=>(const CustomAddr&) const = default;
};

using TransportAddr = std::variant<RelayUrl, SocketAddress, CustomAddr>;

struct EndpointAddr {
  EndpointId id;
  std::vector<TransportAddr> addrs;

  std::vector<SocketAddress> ip_addrs() const;
  bool operator==(const EndpointAddr&) const = default;
};

}  // namespace kiv::platform::quic
