// The JSON form of an endpoint address:
//   {"id": "<64 hex>", "addrs": [{"Ip": "127.0.0.1:4433"}, {"Relay": "https://..."},
//                                {"Custom": {"id": ..., "data": ...}}]}
// EndpointAddr is a record of the record mechanism; its id and its transport addresses (one
// member named after the kind) have codecs of their own.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include <tl/expected.hpp>

#include "base/json.h"
#include "base/record.h"
#include "platform/quic/endpoint_addr.h"

namespace kiv::rec {

template <>
struct Codec<platform::quic::EndpointId> {
  static Json encode(const platform::quic::EndpointId& id);
  static Decoded<platform::quic::EndpointId> decode(const Json& j, const Ctx& ctx);
};

template <>
struct Codec<platform::quic::TransportAddr> {
  static Json encode(const platform::quic::TransportAddr& a);
  static Decoded<platform::quic::TransportAddr> decode(const Json& j, const Ctx& ctx);
};

template <>
struct RecordDesc<platform::quic::EndpointAddr> {
  static constexpr std::string_view name = "EndpointAddr";
  static constexpr auto members =
      std::make_tuple(req("id", &platform::quic::EndpointAddr::id),
                      req("addrs", &platform::quic::EndpointAddr::addrs));
};

}  // namespace kiv::rec

namespace kiv::platform::quic {

json::Json to_json(const EndpointAddr& addr);
tl::expected<EndpointAddr, std::string> endpoint_addr_from_json(const json::Json& value);

std::string to_json_text(const EndpointAddr& addr);
tl::expected<EndpointAddr, std::string> endpoint_addr_from_json_text(std::string_view text);

}  // namespace kiv::platform::quic
