/*
 * Wraps QUIC endpoint and connection calls in free functions that translate results into this
 * layer's types: connect failures become EndpointError and ids become proto keys. The coroutines
 * take their arguments by value, so these live in the coroutine frame across each suspension.
 */
#include "kiv-net/net/endpoint.h"

#include <algorithm>

#include "base/diag.h"

namespace kiv::net {

std::string EndpointError::to_string() const {
  return (kind_ == Kind::Bind ? "endpoint bind failed: " : "connect failed: ") + text_;
}

std::string fmt_endpoint_error(const EndpointError& e) {
  return e.to_string();
}

Task<ConnectResult> connect_alpn(quic::Endpoint endpoint, quic::EndpointAddr addr,
                                 std::string alpn) {
  auto conn = co_await endpoint.connect(std::move(addr), std::move(alpn));
  if (!conn) co_return tl::unexpected(EndpointError::connect(conn.error().to_string()));
  co_return std::move(*conn);
}

Task<ConnectResult> connect_mesh(quic::Endpoint endpoint, quic::EndpointAddr addr) {
  return connect_alpn(std::move(endpoint), std::move(addr), std::string(MESH_ALPN));
}

proto::PublicKey local_public_key(const quic::Endpoint& endpoint) {
  auto key = proto::public_key_from_bytes(endpoint.id().bytes());
  // The dereference below has no other guard, so it relies on fatal not returning.
  if (!key) fatal("an endpoint id is always a valid Ed25519 public key");
  return *key;
}

std::string local_id_hex(const quic::Endpoint& endpoint) {
  return proto::public_key_hex(local_public_key(endpoint));
}

quic::EndpointAddr local_endpoint_addr(const quic::Endpoint& endpoint) {
  return endpoint.addr();
}

quic::EndpointAddr remote_endpoint_addr(const quic::Connection& conn) {
  quic::EndpointAddr out{conn.remote_id(), conn.remote_addrs()};
  // std::unique drops only neighbouring duplicates, hence the sort first: b, a, b becomes a, b.
  // The library's own order is lost.
  std::sort(out.addrs.begin(), out.addrs.end());
  out.addrs.erase(std::unique(out.addrs.begin(), out.addrs.end()), out.addrs.end());
  return out;
}

std::optional<proto::PublicKey> remote_public_key(const quic::Connection& conn) {
  auto key = proto::public_key_from_bytes(conn.remote_id().bytes());
  if (!key) return std::nullopt;
  return *key;
}

Task<IoResult<quic::BiStream>> open_bi_future(quic::Connection conn) {
  // Awaited here, not returned directly, so that `conn` stays alive in this frame until the stream
  // is open.
  co_return co_await conn.open_bi();
}

Task<IoResult<quic::BiStream>> accept_bi_future(quic::Connection conn) {
  co_return co_await conn.accept_bi();
}

}  // namespace kiv::net
