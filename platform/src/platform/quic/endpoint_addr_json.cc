/*
 * Translates endpoint addresses to and from JSON. The functions at the end hand the whole
 * EndpointAddr to the record mechanism, which relies on the two codecs here for the id and for the
 * transport addresses. A transport address is an object whose single key names its kind, and that
 * key selects the parser for the value. Decoding applies the same checks as the parsers of
 * EndpointId, SocketAddress and RelayUrl and passes their messages on.
 */
#include "platform/quic/endpoint_addr_json.h"

#include <array>
#include <type_traits>

namespace kiv::rec {

using platform::quic::CustomAddr;
using platform::quic::EndpointId;
using platform::quic::RelayUrl;
using platform::quic::SocketAddress;
using platform::quic::TransportAddr;

Json Codec<EndpointId>::encode(const EndpointId& id) {
  return Json(id.to_hex());
}

// from_hex takes either case and to_hex writes lower case, so an id given in upper case is encoded
// differently from how it was read.
Decoded<EndpointId> Codec<EndpointId>::decode(const Json& j, const Ctx&) {
  if (!j.is_string()) return invalid_type(j, "an endpoint id");
  auto id = EndpointId::from_hex(j.get_ref<const std::string&>());
  if (!id) return decode_error(id.error());
  return *id;
}

Json Codec<TransportAddr>::encode(const TransportAddr& a) {
  Json obj = Json::object();
  // The last branch takes whatever is neither RelayUrl nor SocketAddress. A new alternative in the
  // variant needs its own branch here and in decode.
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, RelayUrl>) {
          obj["Relay"] = v.url;
        } else if constexpr (std::is_same_v<T, SocketAddress>) {
          obj["Ip"] = v.to_string();
        } else {
          // The texts were written by the decoder from parsed values: they parse again.
          Json custom = Json::object();
          // A CustomAddr filled in by hand with text that does not parse gets a default Json value
          // here, and no error is reported.
          custom["id"] = json::parse(v.id_json).value_or(Json());
          custom["data"] = json::parse(v.data_json).value_or(Json());
          obj["Custom"] = std::move(custom);
        }
      },
      a);
  return obj;
}

Decoded<TransportAddr> Codec<TransportAddr>::decode(const Json& j, const Ctx&) {
  static constexpr std::array<std::string_view, 3> kinds{"Relay", "Ip", "Custom"};
  if (!j.is_object()) return invalid_type(j, "a transport address");
  const auto& members = json::members_of(j.get_ref<const Json::object_t&>());
  // Refuses {} as well as {"Ip": ..., "Relay": ...}. The front() calls below depend on there being
  // a member.
  if (members.size() != 1)
    return decode_error("invalid value: map, expected map with a single key");
  const std::string& kind = members.front().first;
  const Json& value = members.front().second;
  if (kind == "Ip") {
    if (!value.is_string()) return invalid_type(value, "a socket address");
    auto a = SocketAddress::parse(value.get_ref<const std::string&>());
    if (!a) return decode_error(a.error());
    return TransportAddr(*a);
  }
  if (kind == "Relay") {
    if (!value.is_string()) return invalid_type(value, "a relay url");
    auto r = RelayUrl::parse(value.get_ref<const std::string&>());
    if (!r) return decode_error(r.error());
    return TransportAddr(*r);
  }
  if (kind == "Custom") {
    if (!value.is_object()) return invalid_type(value, "struct CustomAddr");
    // Only the presence of the keys is checked, so a null "id" is accepted. Other members are
    // dropped: {"id": 1, "data": [2], "x": 3} keeps the texts of 1 and [2] and loses "x".
    for (const char* m : {"id", "data"})
      if (!value.contains(m)) return decode_error("missing field `" + std::string(m) + "`");
    return TransportAddr(CustomAddr{json::dump(value["id"]), json::dump(value["data"])});
  }
  // kinds serves this message alone; the branches above do the matching, so both must change when
  // a kind is added.
  return decode_error("unknown variant `" + kind + "`, expected " +
                      expected_list(kinds.data(), kinds.size()));
}

}  // namespace kiv::rec

namespace kiv::platform::quic {

json::Json to_json(const EndpointAddr& addr) {
  return rec::encode(addr);
}

tl::expected<EndpointAddr, std::string> endpoint_addr_from_json(const json::Json& value) {
  return rec::decode<EndpointAddr>(value);
}

std::string to_json_text(const EndpointAddr& addr) {
  return json::dump(to_json(addr));
}

tl::expected<EndpointAddr, std::string> endpoint_addr_from_json_text(std::string_view text) {
  return rec::decode_text<EndpointAddr>(text);
}

}  // namespace kiv::platform::quic
