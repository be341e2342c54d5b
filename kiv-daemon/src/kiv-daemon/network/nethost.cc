/*
 * Puts a blocking interface over QUIC work that runs on a runtime owned by the host. A dial, a
 * stream open or a send copies what it needs out from under a lock, releases the lock, and then
 * blocks the caller on a task that runs under the time bound. Dialed connections and new streams
 * go through register_connection and register_stream, which number them, store them in the shared
 * tables and spawn the tasks that work on them. Those tasks are handed the shared tables by
 * shared_ptr, not the host itself. Subscribers attach to a log under that log's own lock, the same
 * one append_chunk takes.
 */
#include "kiv-daemon/network/nethost.h"

#include <chrono>

#include "base/diag.h"
#include "base/strcat.h"
#include "kiv-daemon/network/pairhost.h"
#include "platform/async/time.h"
#include "platform/quic/endpoint_addr_json.h"

namespace kiv::daemon {

namespace {

using Clock = std::chrono::steady_clock;

IoError no_such_conn(uint64_t id) {
  return IoError(IoErrorKind::NotFound, str_cat("no such conn ", id));
}

IoError no_such_stream(uint64_t id) {
  return IoError(IoErrorKind::NotFound, str_cat("no such stream ", id));
}

// Returns the id by value, so nothing points into the map once the lock is released. An operation
// that was never recorded gives nullopt.
std::optional<uint64_t> lookup(Guarded<std::map<uint64_t, uint64_t>>& ops, uint64_t op_id) {
  MutexLock lock(ops.mu);
  auto it = ops.value.find(op_id);
  if (it == ops.value.end()) return std::nullopt;
  return it->second;
}

// A failed conversion becomes a null value, so an address that cannot be written does not throw
// out of the calls that report it.
json::Json addr_json(const quic::EndpointAddr& addr) {
  try {
    return quic::to_json(addr);
  } catch (const std::exception&) {
    return json::Json();
  }
}

}  // namespace

std::string op_bound_text(uint64_t ms) {
  if (ms == 0) return "0ns";
  if (ms < 1000) return str_cat(ms, "ms");
  std::string out = str_cat(ms / 1000);
  if (uint64_t frac = ms % 1000; frac != 0) {
    std::string digits = str_cat(frac);
    // The remainder counts thousandths, so it needs its leading zeros: 1050 leaves 50, which
    // becomes "050", then "05", and the result is "1.05s" and not "1.5s".
    digits.insert(0, 3 - digits.size(), '0');
    // Cannot empty the string, because a remainder other than zero has at least one digit that is
    // not '0'.
    while (digits.back() == '0')
      digits.pop_back();
    out += "." + digits;
  }
  return out + "s";
}

std::string op_bound_error(uint64_t ms) {
  return "broker QUIC op exceeded the " + op_bound_text(ms) +
         " bound (peer unresponsive) \u2014 failing as an ordinary per-peer error";
}

tl::expected<std::shared_ptr<NetHost>, net::EndpointError> NetHost::create(quic::EndpointSecret key,
                                                                           NetHostConfig config) {
  // The constructor is private, so std::make_shared cannot reach it.
  std::shared_ptr<NetHost> host(new NetHost());
  host->runtime_ = std::make_unique<platform::Runtime>(platform::RuntimeOptions{"kiv-net", 4});
  quic::EndpointOptions opts;
  opts.bind = config.bind;
  opts.discovery = config.discovery;
  opts.handshake_timeout = config.handshake_timeout;
  opts.idle_timeout = config.idle_timeout;
  opts.max_peer_streams = config.max_peer_streams;
  // The key is moved away here, which is why own_key_ is read back from the bound endpoint below.
  // After a failed bind the host is dropped with endpoint_ still unset, a case the destructor
  // checks for.
  auto endpoint = quic::Endpoint::bind(*host->runtime_, std::move(key), std::move(opts));
  if (!endpoint) return tl::unexpected(net::EndpointError::bind(endpoint.error().to_string()));
  host->endpoint_ = std::move(*endpoint);
  host->own_key_ = proto::public_key_bytes(net::local_public_key(host->endpoint_));
  host->shared_ = std::make_shared<NetShared>(host->runtime_->executor(), config.presence_capacity,
                                              config.presence_first_seq, config.first_conn_id,
                                              config.first_stream_id, config.stream_log_capacity,
                                              config.stream_limits);
  {
    MutexLock lock(host->mesh_.mu);
    host->mesh_.value = std::move(config.mesh);
  }
  host->membership_ = std::move(config.membership);
  // The bound is kept as an unsigned number of milliseconds, so it must not be negative.
  host->op_bound_ms_.store(static_cast<uint64_t>(config.op_bound.count()));
  host->join_ceremony_ =
      config.join_ceremony ? std::move(config.join_ceremony) : JoinCeremony(pair_join_task);
  return host;
}

NetHost::~NetHost() {
  // Close the endpoint while the runtime runs; the runtime (destroyed last) then ends the tasks
  // that still hold connections and streams.
  if (endpoint_) endpoint_.close();
}

// Keeps two kinds of failure apart. An empty outer result means the time limit passed and turns
// into the bound's error; otherwise the operation's own result, good or bad, is handed on
// unchanged.
template <class T>
IoResult<T> NetHost::bounded(Task<IoResult<T>> op) {
  // Read once, so the error text names the bound that was really applied even when set_op_bound
  // runs during the wait.
  const uint64_t ms = op_bound_ms_.load(std::memory_order_relaxed);
  auto r = platform::block_on(*runtime_,
                              platform::with_timeout(std::chrono::milliseconds(ms), std::move(op)));
  if (!r) return io_err(IoErrorKind::Other, op_bound_error(ms));
  return std::move(*r);
}

void NetHost::set_op_bound(std::chrono::milliseconds bound) {
  // Relaxed order is enough because the number stands alone and publishes no other data. An
  // operation under way keeps the bound it read at its start.
  op_bound_ms_.store(static_cast<uint64_t>(bound.count()), std::memory_order_relaxed);
}

void NetHost::set_mesh_state(std::optional<MeshState> mesh) {
  MutexLock lock(mesh_.mu);
  mesh_.value = std::move(mesh);
}

// Includes the loopback entry once dial_loopback has made it.
uint64_t NetHost::conn_count() const {
  MutexLock lock(shared_->conns.mu);
  return shared_->conns.value.size();
}

std::string NetHost::node_id_hex() const {
  return net::local_id_hex(endpoint_);
}

json::Json NetHost::local_addr_json() const {
  return addr_json(net::local_endpoint_addr(endpoint_));
}

DialResult NetHost::dial(quic::EndpointAddr peer) {
  // The initialisers follow the field order of DialInputs. The mesh state starts empty and is
  // filled in below under its own lock.
  DialInputs in{local_addr_json(), net::clone_endpoint(endpoint_),
                shared_,           std::move(peer),
                membership_,       own_key_,
                std::nullopt};
  {
    // The lock covers the copy alone, so a set_mesh_state during the dial does not wait for it,
    // and this dial goes on with the state copied here.
    MutexLock lock(mesh_.mu);
    in.mesh = mesh_.value;
  }
  return bounded(dial_task(std::move(in)));
}

std::pair<uint64_t, std::string> NetHost::dial_loopback() {
  std::string remote = proto::hex_lower(own_key_);
  // Held from the check to the assignment, so two first callers at the same moment cannot create
  // two loopback entries. The conns lock is taken inside this one, and that order must be kept.
  MutexLock lock(loopback_conn_.mu);
  if (loopback_conn_.value) return {*loopback_conn_.value, remote};
  // Drawn from the same counter as the ids of dialed connections, so the two kinds can share one
  // table.
  const uint64_t id = shared_->next_conn_id.fetch_add(1, std::memory_order_relaxed);
  {
    MutexLock conns(shared_->conns.mu);
    // The missing connection is what marks an entry as the loopback: open_stream and
    // conn_remote_addr_json both test for it. Unlike register_connection, this path writes no
    // presence event and starts no tasks.
    shared_->conns.value.emplace(id, ConnEntry{std::nullopt, remote, {}});
  }
  loopback_conn_.value = id;
  return {id, remote};
}

IoResult<uint64_t> NetHost::open_stream(uint64_t conn_id) {
  std::optional<quic::Connection> conn;
  std::string remote;
  {
    MutexLock lock(shared_->conns.mu);
    auto it = shared_->conns.value.find(conn_id);
    if (it == shared_->conns.value.end()) return tl::unexpected(no_such_conn(conn_id));
    // Copied out so that the conns lock is free while the stream opens, which may take as long as
    // the whole bound.
    conn = it->second.conn;
    remote = it->second.remote_id_hex;
  }
  if (!conn) {
    // The loopback: a pipe pair, made on the runtime without the bound (it never waits).
    auto make = [](uint64_t id, std::string remote,
                   std::shared_ptr<NetShared> shared) -> Task<uint64_t> {
      // The values arrive as parameters because a coroutine keeps those in its own frame, whereas
      // captures would stay behind in the lambda object.
      co_return open_loopback_stream(id, remote, shared);
    };
    return platform::block_on(*runtime_, make(conn_id, std::move(remote), shared_));
  }
  return bounded(open_stream_task(std::move(*conn), conn_id, std::move(remote), shared_));
}

IoResult<void> NetHost::send(uint64_t stream_id, std::vector<uint8_t> bytes, bool finish) {
  std::shared_ptr<StreamEntry> entry;
  {
    MutexLock lock(shared_->streams.mu);
    auto it = shared_->streams.value.find(stream_id);
    if (it == shared_->streams.value.end()) return tl::unexpected(no_such_stream(stream_id));
    // The shared pointer keeps the entry alive for the task even if the stream leaves the table
    // while the send is waiting.
    entry = it->second;
  }
  return bounded(send_task(std::move(entry), stream_id, std::move(bytes), finish));
}

// The finished_streams lock is held to the end, while the log locks are taken one at a time inside
// it. Code that holds a log's lock must therefore not wait for finished_streams, or the two could
// deadlock.
std::vector<NetStreamInfo> NetHost::list_streams() const {
  // No log finishes while the streams are listed: otherwise a log could be seen finished before
  // the oldest finished entry beyond the limit leaves the table, and the listing would show more
  // finished streams than are kept.
  MutexLock finishing(shared_->finished_streams.mu);
  // The table is copied and released before any log is locked: a log may be held by its appender
  // for a moment, and the table must never wait for that.
  std::vector<std::pair<uint64_t, std::shared_ptr<StreamEntry>>> entries;
  {
    MutexLock lock(shared_->streams.mu);
    entries.assign(shared_->streams.value.begin(), shared_->streams.value.end());
  }
  std::vector<NetStreamInfo> out;
  out.reserve(entries.size());
  for (const auto& [id, entry] : entries) {
    MutexLock log(entry->log->mu);
    // The next sequence number and the finished flag are read under one hold of the log's lock, so
    // they describe the same moment.
    out.push_back(NetStreamInfo{id, entry->conn_id, entry->remote_id_hex,
                                entry->log->value.next_seq(), entry->log->value.finished(),
                                entry->initiated_locally});
  }
  return out;
}

// Tells which connection the operation once produced, not whether that connection is still in the
// table.
std::optional<uint64_t> NetHost::dial_op_conn(uint64_t op_id) const {
  return lookup(dial_ops_, op_id);
}

void NetHost::record_dial_op(uint64_t op_id, uint64_t conn_id) {
  MutexLock lock(dial_ops_.mu);
  // Recording the same operation again replaces the earlier id.
  dial_ops_.value[op_id] = conn_id;
}

std::optional<uint64_t> NetHost::opened_stream_for_op(uint64_t op_id) const {
  return lookup(stream_open_ops_, op_id);
}

void NetHost::record_stream_open_op(uint64_t op_id, uint64_t stream_id) {
  MutexLock lock(stream_open_ops_.mu);
  stream_open_ops_.value[op_id] = stream_id;
}

// Answers for the loopback too, whose entry carries this host's own key in hex.
std::optional<std::string> NetHost::conn_remote_id_hex(uint64_t conn_id) const {
  MutexLock lock(shared_->conns.mu);
  auto it = shared_->conns.value.find(conn_id);
  if (it == shared_->conns.value.end()) return std::nullopt;
  return it->second.remote_id_hex;
}

json::Json NetHost::conn_remote_addr_json(uint64_t conn_id) const {
  std::optional<quic::Connection> conn;
  {
    MutexLock lock(shared_->conns.mu);
    auto it = shared_->conns.value.find(conn_id);
    if (it == shared_->conns.value.end()) return json::Json();
    conn = it->second.conn;
  }
  if (!conn) return json::Json();
  // Asked on the copied handle after the conns lock is released, so other users of the table do
  // not wait for it.
  quic::EndpointAddr addr = net::remote_endpoint_addr(*conn);
  if (addr.addrs.empty()) return json::Json();
  return addr_json(addr);
}

// Finds the log under the streams lock and attaches under the log's own lock, without holding both
// at once. The stream may leave the table between the two steps; the shared pointer keeps its log
// alive and the attach still goes ahead.
IoResult<void> NetHost::subscribe_stream(uint64_t stream_id, ConnRef conn, uint64_t from_seq) {
  const bool trace = wedge_trace_enabled();
  StreamTraceCounters& counters = stream_trace_counters();
  std::shared_ptr<Guarded<StreamLog>> log;
  {
    // The clock is read only while tracing. Otherwise t0 is a placeholder that micros_since is not
    // given.
    const auto t0 = trace ? Clock::now() : Clock::time_point();
    MutexLock lock(shared_->streams.mu);
    const uint64_t wait_us = trace ? micros_since(t0) : 0;
    auto it = shared_->streams.value.find(stream_id);
    if (it == shared_->streams.value.end()) return tl::unexpected(no_such_stream(stream_id));
    log = it->second->log;
    if (trace) {
      diag_line(str_cat(
          "WEDGE_TRACE subscribe_stream stream=", stream_id, " streams_lock_wait_us=", wait_us,
          " drain_appends=", drain_appends().load(std::memory_order_relaxed),
          " stream_appends=", counters.stream_appends.load(std::memory_order_relaxed)));
    }
  }
  const auto t0 = trace ? Clock::now() : Clock::time_point();
  MutexLock lock(log->mu);
  // Waiting for the log's lock is timed apart from the attach itself, so the trace can tell a busy
  // log from a slow attach.
  const uint64_t wait_us = trace ? micros_since(t0) : 0;
  const auto t1 = trace ? Clock::now() : Clock::time_point();
  // append_chunk takes the same lock, so no chunk can slip in while the subscriber is being
  // attached.
  log->value.attach(std::move(conn), from_seq);
  if (trace) {
    diag_line(str_cat("WEDGE_TRACE subscribe_stream stream=", stream_id,
                      " streamlog_log_lock_wait_us=", wait_us, " attach_us=", micros_since(t1),
                      " stream_append_wait_total_us=",
                      counters.stream_append_wait_total_us.load(std::memory_order_relaxed),
                      " stream_append_wait_max_us=",
                      counters.stream_append_wait_max_us.load(std::memory_order_relaxed)));
  }
  return {};
}

void NetHost::detach_stream_subscriber(uint64_t stream_id, const ConnRef& conn) {
  std::shared_ptr<Guarded<StreamLog>> log;
  {
    MutexLock lock(shared_->streams.mu);
    auto it = shared_->streams.value.find(stream_id);
    // An unknown stream is no error here, since there is no log to detach from.
    if (it == shared_->streams.value.end()) return;
    log = it->second->log;
  }
  MutexLock lock(log->mu);
  log->value.detach(conn);
}

void NetHost::subscribe_presence(ConnRef conn, uint64_t from_seq) {
  // There is one presence log for all connections, and register_connection pushes to it under this
  // same lock.
  MutexLock lock(shared_->presence.mu);
  shared_->presence.value.attach(std::move(conn), from_seq);
}

void NetHost::detach_presence_subscriber(const ConnRef& conn) {
  MutexLock lock(shared_->presence.mu);
  shared_->presence.value.detach(conn);
}

PairJoinResult NetHost::pair_join(std::string subnet, std::string code,
                                  std::optional<quic::EndpointAddr> responder) {
  return platform::block_on(
      *runtime_, join_ceremony_(net::clone_endpoint(endpoint_), std::move(subnet), std::move(code),
                                std::move(responder)));
}

std::pair<uint64_t, std::string> NetHost::register_connection(
    const std::shared_ptr<NetShared>& shared, quic::Connection conn, SubnetSet verified) {
  auto key = net::remote_public_key(conn);
  // A key that cannot be read is treated as a broken invariant and not as an ordinary error of
  // this peer.
  if (!key) fatal("a peer's endpoint id is always a valid Ed25519 public key");
  std::string remote = proto::public_key_hex(*key);
  const uint64_t id = shared->next_conn_id.fetch_add(1, std::memory_order_relaxed);
  {
    // The entry goes in before "connected" is pushed, so a subscriber that reacts to the event can
    // already look the id up.
    MutexLock lock(shared->conns.mu);
    shared->conns.value.insert_or_assign(id, ConnEntry{conn, remote, std::move(verified)});
  }
  {
    MutexLock lock(shared->presence.mu);
    shared->presence.value.push("connected", id, remote);
  }
  // Spawned after the push, so nothing the close watcher does can come ahead of the "connected"
  // event. Each task gets its own copy of the connection handle.
  platform::spawn(shared->executor, run_close_watcher(conn, remote, shared, id));
  platform::spawn(shared->executor, run_stream_acceptor(conn, id, remote, shared));
  return {id, remote};
}

uint64_t NetHost::register_stream(const std::shared_ptr<NetShared>& shared, uint64_t conn_id,
                                  const std::string& remote_id_hex, StreamWriter writer,
                                  StreamReader reader, bool initiated_locally) {
  const uint64_t id = shared->next_stream_id.fetch_add(1, std::memory_order_relaxed);
  auto log =
      std::make_shared<Guarded<StreamLog>>(id, shared->stream_log_capacity, shared->log_budget);
  // The table entry and the reader share this one object and the log, so the reader needs no
  // look-up in the streams table to reach them.
  auto room = std::make_shared<platform::Notify>();
  auto entry = std::make_shared<StreamEntry>(conn_id, remote_id_hex, initiated_locally,
                                             std::move(writer), log, room);
  {
    MutexLock lock(shared->streams.mu);
    // Stored before the reader starts, so the stream can be found before its first chunk is read.
    shared->streams.value.insert_or_assign(id, std::move(entry));
  }
  platform::spawn(shared->executor, run_stream_reader(std::move(reader), log, room, shared));
  return id;
}

// Both paths do the same append. The traced one also measures the wait for the lock and adds it to
// the counters that subscribe_stream prints.
void append_chunk(Guarded<StreamLog>& log, std::span<const uint8_t> bytes) {
  if (!wedge_trace_enabled()) {
    MutexLock lock(log.mu);
    log.value.append(bytes);
    return;
  }
  const auto t0 = Clock::now();
  MutexLock lock(log.mu);
  const uint64_t wait = micros_since(t0);
  // These counters are shared by all streams while the lock held here covers a single log, so they
  // have to be atomic.
  StreamTraceCounters& c = stream_trace_counters();
  c.stream_appends.fetch_add(1, std::memory_order_relaxed);
  c.stream_append_wait_total_us.fetch_add(wait, std::memory_order_relaxed);
  uint64_t max = c.stream_append_wait_max_us.load(std::memory_order_relaxed);
  // Raises the maximum without a lock, since a failed exchange reloads max with the current value.
  // With a wait of 40 against a stored 25, if another thread stores 60 first, the exchange fails,
  // max becomes 60 and the loop ends.
  while (wait > max &&
         !c.stream_append_wait_max_us.compare_exchange_weak(max, wait, std::memory_order_relaxed)) {
  }
  log.value.append(bytes);
}

}  // namespace kiv::daemon
