// The thin layer through which the network host, the seed proof and pairing use the QUIC
// endpoint: connecting by application protocol name, the mesh connect, the endpoint's own and its
// peers' ids and addresses, and opening and accepting bidirectional streams. Nothing here retries,
// times out or logs: time bounds belong to the callers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "base/io_error.h"
#include "kiv-proto/identity.h"
#include "platform/async/runtime.h"
#include "platform/quic/endpoint.h"

namespace kiv::net {

namespace quic = platform::quic;
using platform::Task;

// The application protocol of mesh connections.
inline constexpr std::string_view MESH_ALPN = "kiv-core/net/0";

class EndpointError {
 public:
  enum class Kind {
    Bind,     // creating the local endpoint failed
    Connect,  // a connect attempt failed; the text is the library's
  };
  static EndpointError bind(std::string text) { return {Kind::Bind, std::move(text)}; }
  static EndpointError connect(std::string text) { return {Kind::Connect, std::move(text)}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // "endpoint bind failed: {}" / "connect failed: {}".
  std::string to_string() const;

 private:
  EndpointError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
};

std::string fmt_endpoint_error(const EndpointError& e);

using ConnectResult = tl::expected<quic::Connection, EndpointError>;

// Connects to `addr` speaking `alpn`; a failure carries the library error's display text.
Task<ConnectResult> connect_alpn(quic::Endpoint endpoint, quic::EndpointAddr addr,
                                 std::string alpn);
// connect_alpn on MESH_ALPN.
Task<ConnectResult> connect_mesh(quic::Endpoint endpoint, quic::EndpointAddr addr);

// The endpoint's own id as a key (an endpoint id always is a valid key; anything else is fatal).
proto::PublicKey local_public_key(const quic::Endpoint& endpoint);
// 64 lower-case hex characters.
std::string local_id_hex(const quic::Endpoint& endpoint);
// The endpoint's own address as it is now.
quic::EndpointAddr local_endpoint_addr(const quic::Endpoint& endpoint);
// The peer's id with the transport addresses currently known for the connection, without
// duplicates (the list may be empty).
quic::EndpointAddr remote_endpoint_addr(const quic::Connection& conn);
// The peer's id as a key; nothing when the id is not a valid key.
std::optional<proto::PublicKey> remote_public_key(const quic::Connection& conn);

// A new bidirectional stream towards the peer / the next one the peer opens. The library's
// connection error is returned unchanged.
Task<IoResult<quic::BiStream>> open_bi_future(quic::Connection conn);
Task<IoResult<quic::BiStream>> accept_bi_future(quic::Connection conn);

inline quic::Endpoint clone_endpoint(const quic::Endpoint& endpoint) {
  return endpoint;
}

}  // namespace kiv::net
