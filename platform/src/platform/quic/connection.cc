// The connection handle: its peer, streams opened and accepted, and its close.
#include "platform/quic/detail/conn_core.h"
#include "platform/quic/endpoint.h"

namespace kiv::platform::quic {

using detail::ConnCore;
using detail::quic_error;
using detail::StreamCore;

// The code appears only for the two application closes, and the reason in parentheses only when it
// isn't empty: a local close with code 3 gives "closed locally: code 3", or "closed locally: code
// 3 (done)" with the reason "done". A transport error prints its reason alone, without the code.
std::string CloseReason::to_string() const {
  auto with_reason = [&](std::string head) {
    return reason.empty() ? head : str_cat(head, " (", reason, ")");
  };
  switch (kind) {
    case Kind::LocallyClosed:
      return with_reason(str_cat("closed locally: code ", code));
    case Kind::ApplicationClosed:
      return with_reason(str_cat("closed by peer: code ", code));
    case Kind::TransportError:
      return str_cat("transport error: ", reason);
    case Kind::TimedOut:
      return "timed out: nothing heard from the peer";
    case Kind::HandshakeTimedOut:
      return "handshake timed out";
    case Kind::EndpointClosed:
      return "endpoint closed";
  }
  return "closed";
}

// ---- Connection ----

const EndpointId& Connection::remote_id() const {
  return c_->remote_id;
}

std::vector<TransportAddr> Connection::remote_addrs() const {
  // The address has its own mutex, separate from the one guarding the wait queues, and the result
  // is a copy made under it.
  std::unique_lock lk(c_->addr_mu);
  return {TransportAddr(c_->remote)};
}

const std::string& Connection::alpn() const {
  return c_->alpn;
}

// Both halves point at one StreamCore and share one ConnUse, so the stream's state stays alive
// until neither half refers to it.
BiStream Connection::make_bi(const std::shared_ptr<StreamCore>& s,
                             const std::shared_ptr<detail::ConnUse>& u) {
  BiStream b;
  b.send.s_ = s;
  b.send.use_ = u;
  b.recv.s_ = s;
  b.recv.use_ = u;
  return b;
}

Task<IoResult<BiStream>> Connection::open_bi() {
  std::shared_ptr<ConnCore> c = c_;
  detail::require_io_thread(c->rt, "open_bi");
  for (;;) {
    uint64_t epoch = 0;
    {
      std::unique_lock lk(c->mu);
      if (c->reason)
        co_return tl::unexpected(quic_error("connection lost: " + c->reason->to_string()));
      // Taken before the attempt to open, so that credit granted after this point makes the wait
      // below end at once instead of being missed. The lock ends with this block because ngtcp2
      // must not be called while holding it.
      epoch = c->open_credit_epoch;
    }
    if (!c->usable()) co_return tl::unexpected(quic_error(c->lost_text()));
    int64_t sid = -1;
    int rv = ngtcp2_conn_open_bidi_stream(c->conn, &sid, nullptr);
    if (rv == 0) co_return make_bi(c->add_stream(sid, true), use_);
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED)
      co_return tl::unexpected(quic_error(str_cat("open stream: ", ngtcp2_strerror(rv))));
    // The peer's limit is reached: wait for it to give credit back.
    co_await platform::detail::park(c, c->mu, c->open_waiters, [&] {
      // Waking promises no stream: the loop tries again, and either opens one, waits with a fresh
      // epoch, or returns the close reason.
      return c->reason.has_value() || c->open_credit_epoch != epoch;
    });
  }
}

Task<IoResult<BiStream>> Connection::accept_bi() {
  std::shared_ptr<ConnCore> c = c_;
  detail::require_io_thread(c->rt, "accept_bi");
  co_await platform::detail::park(c, c->mu, c->accept_waiters,
                                  [&] { return !c->incoming.empty() || c->reason.has_value(); });
  std::shared_ptr<StreamCore> s;
  {
    std::unique_lock lk(c->mu);
    // The queue is checked before the reason, so streams that arrived before the connection ended
    // are still handed out; the error comes only once none are left.
    if (c->incoming.empty())
      co_return tl::unexpected(quic_error("connection lost: " + c->reason->to_string()));
    s = std::move(c->incoming.front());
    c->incoming.pop_front();
  }
  co_return make_bi(s, use_);
}

void Connection::close(uint64_t code, std::string_view reason) {
  // The lambda owns a copy of the reason text and a reference to the core, since a posted close
  // runs after this call has returned, when the caller's string may be gone.
  auto doit = [c = c_, code, r = std::string(reason)] {
    c->close_app(code, r, CloseReason::Kind::LocallyClosed);
  };
  if (c_->rt->on_io_thread()) {
    doit();
  } else {
    asio::post(c_->ex, doit);
  }
}

Task<CloseReason> Connection::closed() {
  std::shared_ptr<ConnCore> c = c_;
  co_await platform::detail::park(c, c->mu, c->close_waiters,
                                  [&] { return c->reason.has_value(); });
  std::unique_lock lk(c->mu);
  co_return *c->reason;
}

std::optional<CloseReason> Connection::close_reason() const {
  std::unique_lock lk(c_->mu);
  return c_->reason;
}

}  // namespace kiv::platform::quic
