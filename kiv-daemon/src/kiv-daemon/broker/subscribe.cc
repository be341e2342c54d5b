/*
 * Handles three requests about a session's output: attaching a connection as subscriber, detaching
 * it, and resizing the terminal. Each handler decodes its payload, finds the session under the
 * table lock, then works on the session's output log under the log's own lock. The two locks are
 * taken one after the other, not nested. A session can end in that gap, so subscribe and resize
 * check under the log lock that the log is not closed.
 */
#include "kiv-daemon/broker/subscribe.h"

#include <chrono>

#include "base/diag.h"
#include "base/record.h"
#include "base/strcat.h"
#include "kiv-daemon/broker/output_log.h"
#include "kiv-daemon/ipc/msg/builders.h"
#include "kiv-daemon/ipc/msg/requests.h"
#include "kiv-daemon/ipc/msg/session.h"
#include "kiv-term/pty.h"

namespace kiv::daemon {

namespace {

using Clock = std::chrono::steady_clock;

// The session's output log, or none when the table does not hold the session or, unless
// `ended_too`, the session has ended. The table is released before the caller locks the log.
// `lock_wait_us` gets the time spent waiting for it.
SharedOutputLog find_log(Broker& broker, uint64_t session_id, bool ended_too,
                         uint64_t* lock_wait_us = nullptr) {
  const auto start = Clock::now();
  MutexLock lock(broker.sessions->mu);
  if (lock_wait_us != nullptr) *lock_wait_us = micros_since(start);
  auto it = broker.sessions->entries.find(session_id);
  if (it == broker.sessions->entries.end()) return nullptr;
  if (!ended_too && session_ended(it->second)) return nullptr;
  return it->second.log;
}

}  // namespace

IdResult handle_subscribe(Broker& broker, const Envelope& req, const ConnRef& conn) {
  auto decoded = rec::decode<SubscribeReq>(req.payload);
  if (!decoded) return tl::unexpected(str_cat("bad subscribe payload: ", decoded.error()));
  const SubscribeReq& sub = *decoded;
  const uint64_t sid = sub.session_id;

  const bool trace = wedge_trace_enabled();
  uint64_t table_wait_us = 0;
  SharedOutputLog log = find_log(broker, sid, /*ended_too=*/false, &table_wait_us);
  if (trace)
    diag_line(str_cat("WEDGE_TRACE subscribe sid=", sid, " sessions_lock_wait_us=", table_wait_us));
  if (!log) return tl::unexpected(no_such_session(sid));

  SubscribeOutcome outcome;
  {
    const auto start = Clock::now();
    MutexLock lock(log->mu);
    const uint64_t wait_us = micros_since(start);
    const auto locked_at = Clock::now();
    // The session ended between the table look-up and here.
    if (log->value.closed()) return tl::unexpected(no_such_session(sid));
    outcome = log->value.attach(conn, sub.from_seq, sub.intent, sub.by);
    // Unlocked early so that writing the trace line does not hold up others who need this log. The
    // resolve_us figure is taken after this point, so it spans the attach and the unlock.
    lock.unlock();
    if (trace) {
      diag_line(str_cat("WEDGE_TRACE subscribe sid=", sid, " log_lock_wait_us=", wait_us,
                        " resolve_us=", micros_since(locked_at),
                        " drain_appends_so_far=", drain_appends().load(std::memory_order_relaxed)));
    }
  }

  const auto reply_start = Clock::now();
  // The reply goes out with the log lock released, so a slow peer cannot stall the log's other
  // users. A failed write is not seen here: send_envelope drops the result, and the session id is
  // returned all the same.
  send_envelope(conn, subscribed_envelope(sid, std::move(outcome)));
  if (trace)
    diag_line(
        str_cat("WEDGE_TRACE subscribe sid=", sid, " reply_send_us=", micros_since(reply_start)));
  return sid;
}

HandlerResult handle_unsubscribe(Broker& broker, const Envelope& req, const ConnRef& conn) {
  auto decoded = rec::decode<UnsubscribeReq>(req.payload);
  if (!decoded) return tl::unexpected(str_cat("bad unsubscribe payload: ", decoded.error()));
  const uint64_t sid = decoded->session_id;

  // An ended session still holds its subscribers until it leaves the table; leaving lets go of
  // a viewer's place at once.
  SharedOutputLog log = find_log(broker, sid, /*ended_too=*/true);
  // An unknown session is not an error: there is nothing to detach from, so the request succeeds
  // and leaves only a diagnostic line.
  if (!log) {
    diag_line(str_cat("DBG unsubscribe: no session ", sid));
    return {};
  }
  MutexLock lock(log->mu);
  log->value.detach_connection(conn);
  return {};
}

HandlerResult handle_resize(Broker& broker, const Envelope& req, const ConnRef& conn) {
  auto decoded = rec::decode<ResizeReq>(req.payload);
  if (!decoded) return tl::unexpected(str_cat("bad resize payload: ", decoded.error()));
  const ResizeReq& rz = *decoded;

  std::shared_ptr<term::PtySession> pty;
  SharedOutputLog log;
  {
    MutexLock lock(broker.sessions->mu);
    auto it = broker.sessions->entries.find(rz.session_id);
    if (it == broker.sessions->entries.end() || session_ended(it->second))
      return tl::unexpected(no_such_session(rz.session_id));
    pty = it->second.pty;
    log = it->second.log;
  }
  {
    // The controller check has its own short lock, so that neither the table nor the log is locked
    // while the pty is resized below.
    MutexLock lock(log->mu);
    if (log->value.closed()) return tl::unexpected(no_such_session(rz.session_id));
    if (!log->value.is_controller(conn)) return tl::unexpected(std::string(kResizeNotController));
  }
  if (auto r = pty->resize(term::TermSize::new_(rz.rows, rz.cols)); !r)
    return tl::unexpected(str_cat("resize failed: ", r.error().to_string()));
  // The log takes the new size only after the pty has accepted it; a failed resize returns above
  // and leaves the log untouched.
  MutexLock lock(log->mu);
  log->value.resize(rz.rows, rz.cols);
  return {};
}

}  // namespace kiv::daemon
