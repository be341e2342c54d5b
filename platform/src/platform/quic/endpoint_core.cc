// The endpoint core: routes each datagram to its connection by connection id (a new connection
// for an Initial packet when the endpoint accepts), and closes everything at the end.
#include "platform/quic/detail/endpoint_core.h"

#include "platform/quic/detail/conn_core.h"

namespace kiv::platform::quic::detail {

void EndpointCore::on_datagram(const sockaddr* from, socklen_t fromlen, const uint8_t* data,
                               size_t n) {
  if (n == 0) return;  // ngtcp2 asserts on an empty datagram
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, n, kCidLen);
  if (rv != 0) return;  // garbage, or a version we do not speak: dropped
  auto it = by_cid.find(cid_key(vc.dcid, vc.dcidlen));
  if (it != by_cid.end()) {
    if (auto c = it->second.lock()) {
      c->on_datagram(from, fromlen, data, n);
      return;
    }
    by_cid.erase(it);
  }
  if (opts.accept_alpns.empty() || closed) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, n) != 0) return;
  auto c = std::make_shared<ConnCore>(shared_from_this(), true);
  if (auto r = c->init_server(hd, from, fromlen); !r) {
    diag_line(str_cat("QUIC: cannot accept a connection: ", r.error().message));
    return;
  }
  conns.insert(c);
  c->on_datagram(from, fromlen, data, n);
}

void EndpointCore::close_all() {
  if (closed) return;
  closed = true;
  auto self = shared_from_this();
  std::vector<std::shared_ptr<ConnCore>> all(conns.begin(), conns.end());
  for (auto& c : all) {
    c->close_app(0, "endpoint closed", CloseReason::Kind::EndpointClosed);
    c->die();
  }
  conns.clear();
  {
    std::unique_lock lk(mu);
    accept_closed = true;
    accepted.clear();
    accept_waiters.wake_all();
  }
  std::error_code ec;
  sock.close(ec);
  fd = -1;
  if (opts.discovery) {
    // Withdrawing the published address is file work: not on the I/O thread.
    rt->post_blocking([d = opts.discovery, id = id] { d->unpublish(id); });
  }
}

EndpointUse::~EndpointUse() {
  if (e->rt->stopping()) {
    if (e->opts.discovery) e->opts.discovery->unpublish(e->id);
    return;
  }
  auto close = [e = e] { e->close_all(); };
  if (e->rt->on_io_thread()) {
    close();
  } else {
    asio::post(e->ex, close);
  }
}

}  // namespace kiv::platform::quic::detail
