// The QUIC endpoint on ngtcp2 0.12.
//
// ngtcp2 is a protocol core without I/O; around it, this layer owns the UDP socket, routes
// datagrams to connections by connection id, runs each connection's timer, writes packets (never
// from inside an ngtcp2 callback: a write is scheduled and runs after the call returns), keeps sent
// stream data until the peer acknowledges it, hands flow-control credit back as the application
// reads, and closes (closing and draining periods of three PTOs). Its parts:
//   endpoint.cc, connection.cc, streams.cc  the public handles
//   endpoint_core.cc                         datagram routing, accepting, closing everything
//   udp_io_posix.cc                          the UDP socket calls
//   conn_core.cc, conn_write.cc              one connection: set-up, timer, close; its writes
//   callbacks.cc                             what ngtcp2 calls back
//   tls_gnutls.cc                            the TLS 1.3 handshake with pinned raw public keys
// with their private types under private/platform/quic/detail/.
//
// Everything runs on the owning runtime's I/O thread. Each connection has one mutex that guards
// its wait queues (and what their wake conditions read), so tasks can park on them; nothing calls
// into ngtcp2 while holding it.
#include "platform/quic/endpoint.h"

#include <algorithm>

#include "platform/quic/detail/endpoint_core.h"

namespace kiv::platform::quic {

using detail::ConnCore;
using detail::EndpointCore;

// ---- Endpoint ----

IoResult<Endpoint> Endpoint::bind(Runtime& rt, EndpointSecret secret, EndpointOptions options) {
  auto e = std::make_shared<EndpointCore>(rt, std::move(secret), std::move(options));
  auto tls = detail::TlsIdentity::create(e->secret, e->id);
  if (!tls) return tl::unexpected(tls.error());
  e->tls = std::move(*tls);

  if (auto r = e->open_socket(); !r) return tl::unexpected(r.error());
  EndpointAddr own{e->id, {}};
  for (const auto& a : detail::interface_addrs(e->local))
    own.addrs.emplace_back(a);
  e->own_addr = own;
  if (e->opts.discovery) {
    if (auto r = e->opts.discovery->publish(own); !r) return tl::unexpected(r.error());
  }
  spawn(rt, e->recv_loop(e));
  // The socket cannot outlive the runtime's I/O services: a runtime that goes first closes it.
  rt.add_shutdown_hook(e, [w = std::weak_ptr<EndpointCore>(e)] {
    if (auto core = w.lock()) core->close_all();
  });
  Endpoint out;
  out.e_ = e;
  out.use_ = std::make_shared<detail::EndpointUse>(e);
  return out;
}

const EndpointId& Endpoint::id() const {
  return e_->id;
}

EndpointAddr Endpoint::addr() const {
  return e_->current_addr();
}

Task<IoResult<Connection>> Endpoint::connect(EndpointAddr addr, std::string alpn) {
  std::shared_ptr<EndpointCore> e = e_;
  detail::require_io_thread(e->rt, "connect");
  if (e->closed) co_return tl::unexpected(detail::quic_error("endpoint closed"));
  std::vector<SocketAddress> ips = addr.ip_addrs();
  if (ips.empty() && !addr.addrs.empty())
    co_return tl::unexpected(detail::quic_error(
        str_cat("no direct address for endpoint ", addr.id.short_hex(),
                "…: relay and custom addresses cannot be dialed by this endpoint")));
  if (ips.empty()) {
    std::optional<EndpointAddr> found;
    if (e->opts.discovery) {
      auto resolve = [d = e->opts.discovery, id = addr.id] { return d->resolve(id); };
      found = co_await run_blocking(std::move(resolve));
    }
    if (found) ips = found->ip_addrs();
    if (ips.empty())
      co_return tl::unexpected(
          detail::quic_error(str_cat("no address known for endpoint ", addr.id.to_hex())));
  }
  auto ip = std::find_if(ips.begin(), ips.end(),
                         [&](const SocketAddress& a) { return a.v6 == e->local.v6; });
  if (ip == ips.end())
    co_return tl::unexpected(detail::quic_error(str_cat(
        "no address of endpoint ", addr.id.short_hex(), "… in this endpoint's address family")));
  if (e->closed) co_return tl::unexpected(detail::quic_error("endpoint closed"));

  auto c = std::make_shared<ConnCore>(e, false);
  if (auto r = c->init_client(*ip, addr.id, alpn); !r) co_return tl::unexpected(r.error());
  e->conns.insert(c);
  // Abandoned (cancelled) before the handshake completed: close it.
  struct Abandon {
    std::shared_ptr<ConnCore> c;
    ~Abandon() {
      if (c && !c->rt->stopping()) c->close_app(0, "abandoned", CloseReason::Kind::LocallyClosed);
    }
  } abandon{c};
  c->write_now();
  co_await platform::detail::park(c, c->mu, c->handshake_waiters,
                                  [&] { return c->handshake_done || c->reason.has_value(); });
  if (!c->handshake_done || c->state != ConnCore::State::Open) {
    std::string why;
    {
      std::unique_lock lk(c->mu);
      why = c->reason ? c->reason->to_string() : "connection failed";
      if (c->reason && c->reason->kind == CloseReason::Kind::TransportError)
        why = c->reason->reason;
    }
    co_return tl::unexpected(detail::quic_error(str_cat(
        "handshake with ", addr.id.short_hex(), "… at ", ip->to_string(), " failed: ", why)));
  }
  abandon.c.reset();
  Connection out;
  out.c_ = c;
  out.use_ = std::make_shared<detail::ConnUse>(c);
  co_return out;
}

Task<IoResult<Connection>> Endpoint::accept() {
  std::shared_ptr<EndpointCore> e = e_;
  detail::require_io_thread(e->rt, "accept");
  for (;;) {
    co_await platform::detail::park(e, e->mu, e->accept_waiters,
                                    [&] { return !e->accepted.empty() || e->accept_closed; });
    std::shared_ptr<ConnCore> c;
    {
      std::unique_lock lk(e->mu);
      if (e->accepted.empty()) co_return tl::unexpected(detail::quic_error("endpoint closed"));
      c = std::move(e->accepted.front());
      e->accepted.pop_front();
    }
    if (!c->usable()) continue;  // ended while it waited in the queue
    Connection out;
    out.c_ = c;
    out.use_ = std::make_shared<detail::ConnUse>(c);
    co_return out;
  }
}

void Endpoint::close() {
  auto doit = [e = e_] { e->close_all(); };
  if (e_->rt->on_io_thread()) {
    doit();
  } else {
    asio::post(e_->ex, doit);
  }
}

}  // namespace kiv::platform::quic
