// The connection core: set-up, datagrams and the timer handed to ngtcp2, the close (closing and
// draining periods of three PTOs), and the flow-control credit given back as the application reads.
// The write path is in conn_write.cc.
#include "platform/quic/detail/conn_core.h"

#include <array>
#include <charconv>
#include <cstring>
#include <initializer_list>

#include "platform/quic/detail/callbacks.h"
#include "platform/quic/detail/endpoint_core.h"
#include "platform/quic/detail/udp_io.h"
#include "platform/quic/quic_stats.h"

namespace kiv::platform::quic::detail {

std::atomic<int64_t> g_live_conns{0};

namespace {

std::string alert_text(uint8_t alert) {
  const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
  return str_cat("TLS alert ", static_cast<unsigned>(alert), name ? str_cat(" (", name, ")") : "");
}

// The text of a transport error code received from or sent to a peer.
std::string transport_error_text(uint64_t code, std::string_view reason) {
  std::string out;
  if (code >= 0x100 && code <= 0x1ff) {
    out = alert_text(static_cast<uint8_t>(code - 0x100));
  } else {
    out = str_cat("transport error 0x", [&] {
      char buf[20];
      auto r = std::to_chars(buf, buf + sizeof buf, code, 16);
      return std::string(buf, r.ptr);
    }());
  }
  if (!reason.empty()) out += str_cat(" (", reason, ")");
  return out;
}

}  // namespace

ConnCore::ConnCore(std::shared_ptr<EndpointCore> endpoint, bool is_server)
    : ep(endpoint), rt(endpoint->rt), ex(endpoint->ex), server(is_server), timer(endpoint->ex) {
  ++g_live_conns;
  link.ref.get_conn = get_conn_from_ref;
  link.ref.user_data = this;
  local_sa = endpoint->local_sa;
  local_salen = endpoint->local_salen;
}

ConnCore::~ConnCore() {
  if (conn != nullptr) ngtcp2_conn_del(conn);
  if (tls != nullptr) gnutls_deinit(tls);
  --g_live_conns;
}

IoResult<void> ConnCore::init_client(const SocketAddress& to, const EndpointId& expected,
                                     const std::string& want_alpn) {
  auto e = ep.lock();
  link.expected = expected;
  remote = to;
  remote_salen = to_sockaddr(to, &remote_sa);
  auto session = e->tls->client_session(&link, want_alpn);
  if (!session) return tl::unexpected(session.error());
  tls = *session;

  ngtcp2_cid dcid, scid;
  dcid.datalen = scid.datalen = kCidLen;
  rand_bytes(dcid.data, kCidLen);
  rand_bytes(scid.data, kCidLen);
  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local_sa), local_salen},
                   {reinterpret_cast<sockaddr*>(&remote_sa), remote_salen},
                   nullptr};
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  fill_settings(settings, params, e->opts);
  ngtcp2_callbacks cb = make_callbacks(false);
  int rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings,
                                  &params, nullptr, this);
  if (rv != 0) return tl::unexpected(quic_error(str_cat("quic set-up: ", ngtcp2_strerror(rv))));
  ngtcp2_conn_set_tls_native_handle(conn, tls);
  if (e->opts.keep_alive.count() > 0)
    ngtcp2_conn_set_keep_alive_timeout(
        conn, static_cast<ngtcp2_duration>(e->opts.keep_alive.count()) * NGTCP2_MILLISECONDS);
  std::string key = cid_key(scid.data, scid.datalen);
  e->by_cid[key] = weak_from_this();
  cids.push_back(std::move(key));
  return {};
}

IoResult<void> ConnCore::init_server(const ngtcp2_pkt_hd& hd, const sockaddr* from,
                                     socklen_t fromlen) {
  auto e = ep.lock();
  std::memcpy(&remote_sa, from, fromlen);
  remote_salen = fromlen;
  remote = from_sockaddr(from);
  auto session = e->tls->server_session(&link, e->opts.accept_alpns);
  if (!session) return tl::unexpected(session.error());
  tls = *session;

  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  rand_bytes(scid.data, kCidLen);
  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local_sa), local_salen},
                   {reinterpret_cast<sockaddr*>(&remote_sa), remote_salen},
                   nullptr};
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  fill_settings(settings, params, e->opts);
  params.original_dcid = hd.dcid;
  ngtcp2_callbacks cb = make_callbacks(true);
  int rv = ngtcp2_conn_server_new(&conn, &hd.scid, &scid, &path, hd.version, &cb, &settings,
                                  &params, nullptr, this);
  if (rv != 0) return tl::unexpected(quic_error(str_cat("quic set-up: ", ngtcp2_strerror(rv))));
  ngtcp2_conn_set_tls_native_handle(conn, tls);
  if (e->opts.keep_alive.count() > 0)
    ngtcp2_conn_set_keep_alive_timeout(
        conn, static_cast<ngtcp2_duration>(e->opts.keep_alive.count()) * NGTCP2_MILLISECONDS);
  for (const ngtcp2_cid* c : std::initializer_list<const ngtcp2_cid*>{&scid, &hd.dcid}) {
    std::string key = cid_key(c->data, c->datalen);
    e->by_cid[key] = weak_from_this();
    cids.push_back(std::move(key));
  }
  return {};
}

std::shared_ptr<StreamCore> ConnCore::add_stream(int64_t sid, bool local) {
  auto s = std::make_shared<StreamCore>(sid, local);
  streams[sid] = s;
  ngtcp2_conn_set_stream_user_data(conn, sid, s.get());
  return s;
}

void ConnCore::on_datagram(const sockaddr* from, socklen_t fromlen, const uint8_t* data, size_t n) {
  if (state == State::Closing) {
    // Whatever the peer still sends is answered with our close again.
    if (!close_packet.empty()) send_packet(close_packet.data(), close_packet.size());
    return;
  }
  if (state != State::Handshaking && state != State::Open) return;
  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local_sa), local_salen},
                   {const_cast<sockaddr*>(from), fromlen},
                   nullptr};
  ngtcp2_pkt_info pi{};
  auto self = shared_from_this();  // callbacks may end the connection
  int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, data, n, now_ts());
  if (rv != 0) {
    switch (rv) {
      case NGTCP2_ERR_DRAINING:
        enter_draining();
        return;
      case NGTCP2_ERR_DROP_CONN:
        set_reason({CloseReason::Kind::TransportError, 0, "connection dropped"});
        die();
        return;
      default:
        close_transport(rv);
        return;
    }
  }
  schedule_write();
}

void ConnCore::arm_timer() {
  if (state == State::Dead) return;
  if (state == State::Closing || state == State::Draining) return;  // armed by the close
  ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn);
  // A timer that fires before the expiry is harmless (handle_expiry does nothing yet, and the
  // timer is armed again), so it is only moved earlier: most writes then cost no timer call.
  if (expiry >= armed_at) return;
  if (expiry == UINT64_MAX) return;
  uint64_t gen = ++timer_gen;
  armed_at = expiry;
  timer.expires_at(ts_to_time(expiry));
  timer.async_wait([w = weak_from_this(), gen](std::error_code ec) {
    auto self = w.lock();
    if (!self || ec || gen != self->timer_gen) return;
    self->armed_at = UINT64_MAX;
    self->on_timer();
  });
}

void ConnCore::on_timer() {
  if (state == State::Closing || state == State::Draining) {
    die();
    return;
  }
  if (!usable()) return;
  auto self = shared_from_this();
  int rv = ngtcp2_conn_handle_expiry(conn, now_ts());
  if (rv != 0) {
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
      set_reason({CloseReason::Kind::TimedOut, 0, ""});
      die();
    } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
      set_reason({CloseReason::Kind::HandshakeTimedOut, 0, ""});
      die();
    } else {
      close_transport(rv);
    }
    return;
  }
  write_now();
}

void ConnCore::set_reason(CloseReason r) {
  std::unique_lock lk(mu);
  if (reason) return;
  reason = std::move(r);
  handshake_waiters.wake_all();
  close_waiters.wake_all();
  accept_waiters.wake_all();
  open_waiters.wake_all();
  for (auto& [id, s] : streams) {
    s->readers.wake_all();
    s->writers.wake_all();
  }
  for (auto& s : incoming) {
    s->readers.wake_all();
    s->writers.wake_all();
  }
}

void ConnCore::close_app(uint64_t code, std::string_view text, CloseReason::Kind kind) {
  if (!usable()) return;
  auto self = shared_from_this();
  set_reason({kind, code, std::string(text)});
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  if (handshake_done) {
    ngtcp2_connection_close_error_set_application_error(
        &ccerr, code, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  } else {
    // Before the handshake an application close cannot be sent: it goes as a transport close.
    ngtcp2_connection_close_error_set_transport_error(&ccerr, NGTCP2_APPLICATION_ERROR,
                                                      reinterpret_cast<const uint8_t*>(text.data()),
                                                      text.size());
  }
  send_close(ccerr);
}

void ConnCore::close_transport(int liberr) {
  if (!usable()) return;
  auto self = shared_from_this();
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  std::string text;
  if (liberr == NGTCP2_ERR_CRYPTO) {
    uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
    text = !link.failure.empty() ? link.failure : alert_text(alert);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
    text = ngtcp2_strerror(liberr);
  }
  set_reason({CloseReason::Kind::TransportError, ccerr.error_code, text});
  send_close(ccerr);
}

void ConnCore::enter_closing() {
  if (!handshake_done) {
    // Nothing was established: no need to linger answering retransmissions.
    die();
    return;
  }
  linger(State::Closing);
}

void ConnCore::enter_draining() {
  if (!usable()) return;
  auto self = shared_from_this();
  ngtcp2_connection_close_error ccerr;
  ngtcp2_conn_get_connection_close_error(conn, &ccerr);
  std::string text(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
  if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    set_reason({CloseReason::Kind::ApplicationClosed, ccerr.error_code, text});
  } else if (!handshake_done && ccerr.error_code == NGTCP2_APPLICATION_ERROR) {
    // The peer closed (or gave up on) the handshake with an application code.
    set_reason({CloseReason::Kind::ApplicationClosed, 0, text});
  } else {
    set_reason({CloseReason::Kind::TransportError, ccerr.error_code,
                str_cat("peer closed: ", transport_error_text(ccerr.error_code, text))});
  }
  linger(State::Draining);
}

void ConnCore::send_close(const ngtcp2_connection_close_error& ccerr) {
  std::array<uint8_t, kMaxPacket> buf;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf.data(), buf.size(),
                                                      &ccerr, now_ts());
  if (n > 0) {
    close_packet.assign(buf.data(), buf.data() + n);
    send_packet(close_packet.data(), close_packet.size());
  }
  enter_closing();
}

void ConnCore::linger(State closing_or_draining) {
  // Three probe timeouts, long enough for the peer to see the close, then the connection goes.
  state = closing_or_draining;
  ngtcp2_duration pto = ngtcp2_conn_get_pto(conn);
  ++timer_gen;
  timer.expires_after(std::chrono::nanoseconds(3 * pto));
  timer.async_wait([w = weak_from_this()](std::error_code ec) {
    if (auto self = w.lock(); self && !ec) self->die();
  });
}

void ConnCore::die() {
  if (state == State::Dead) return;
  auto self = shared_from_this();
  if (!reason) set_reason({CloseReason::Kind::EndpointClosed, 0, ""});
  state = State::Dead;
  ++timer_gen;
  timer.cancel();
  if (auto e = ep.lock()) {
    for (const auto& key : cids) {
      auto it = e->by_cid.find(key);
      if (it != e->by_cid.end() && it->second.lock().get() == this) e->by_cid.erase(it);
    }
    e->conns.erase(self);
  }
  cids.clear();
  sendq.clear();
  // Streams ngtcp2 still knew end here; their handles see the close reason.
  for (auto& [id, s] : streams)
    s->closed = true;
  streams.clear();
}

void ConnCore::consumed(StreamCore& s, uint64_t n) {
  if (!usable() || n == 0) return;
  if (!s.closed) ngtcp2_conn_extend_max_stream_offset(conn, s.id, n);
  ngtcp2_conn_extend_max_offset(conn, n);
  schedule_write();
}

void ConnCore::maybe_return_credit(StreamCore& s) {
  // A stream the peer opened gives its slot back once the application has read its data to the
  // end (this side may still be sending on it), or once ngtcp2 is done with it and the
  // application is done reading it (or never will read it): an unaccepted or unread stream keeps
  // its slot, so a peer cannot make this side hold more incoming streams than the limit.
  if (s.local || s.credit_returned || (!s.closed && !s.fin_read)) return;
  bool recv_done = s.fin_read || s.reset_by_peer || s.recv_stopped || !s.recv_handle;
  if (!recv_done || !usable()) return;
  s.credit_returned = true;
  ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  schedule_write();
}

std::string ConnCore::lost_text() {
  std::unique_lock lk(mu);
  return reason ? "connection lost: " + reason->to_string() : "connection lost";
}

ConnUse::~ConnUse() {
  // The last handle of a connection closes it (code 0), as dropping it would.
  if (c->rt->stopping()) return;
  auto close = [c = c] { c->close_app(0, "", CloseReason::Kind::LocallyClosed); };
  if (c->rt->on_io_thread()) {
    close();
  } else {
    asio::post(c->ex, close);
  }
}

int64_t live_connection_cores() {
  return g_live_conns.load();
}

}  // namespace kiv::platform::quic::detail
