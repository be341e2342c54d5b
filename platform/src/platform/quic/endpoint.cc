// The QUIC endpoint on ngtcp2 0.12 (every ngtcp2 call of the layer is in this file).
//
// ngtcp2 is a protocol core without I/O: this file owns the UDP socket, routes datagrams to
// connections by connection id, runs each connection's timer, writes packets (never from inside
// an ngtcp2 callback: a write is scheduled and runs after the call returns), keeps sent stream
// data until the peer acknowledges it, hands flow-control credit back as the application reads,
// and closes (closing and draining periods of three PTOs).
//
// Everything runs on the owning runtime's I/O thread. Each connection has one mutex that guards
// its wait queues (and what their wake conditions read), so tasks can park on them; nothing calls
// into ngtcp2 while holding it.
#include "platform/quic/endpoint.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <list>
#include <unordered_map>
#include <unordered_set>

#include "base/diag.h"
#include "base/strcat.h"
#include "platform/quic/quic_stats.h"
#include "platform/quic/tls_gnutls.h"

namespace kiv::platform::quic {

namespace pdetail = kiv::platform::detail;

namespace detail {

namespace {

constexpr size_t kCidLen = 18;
constexpr size_t kMaxPacket = 1452;             // UDP payload of the packets we build
constexpr size_t kRecvBuffer = 65536;           // one datagram
constexpr uint64_t kSendBufferLimit = 4 << 20;  // unacknowledged bytes held per stream
constexpr uint64_t kStreamWindow = 8 << 20;     // receive window per stream
constexpr uint64_t kConnWindow = 32 << 20;      // receive window per connection
constexpr int kPacketsPerWrite = 128;           // packets written before yielding to other work
constexpr size_t kMaxBatch = 40;                // packets per segmented send (under 64 KiB)

std::atomic<int64_t> g_live_streams{0};
std::atomic<int64_t> g_live_conns{0};

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

std::chrono::steady_clock::time_point ts_to_time(ngtcp2_tstamp ts) {
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ts));
}

std::string cid_key(const uint8_t* data, size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

void rand_bytes(uint8_t* dest, size_t len) {
  randombytes_buf(dest, len);
}

IoError quic_error(std::string message) {
  return IoError(IoErrorKind::Other, std::move(message));
}

SocketAddress from_sockaddr(const sockaddr* sa) {
  SocketAddress a;
  if (sa->sa_family == AF_INET6) {
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
    a.v6 = true;
    std::memcpy(a.ip.data(), &s6->sin6_addr, 16);
    a.port = ntohs(s6->sin6_port);
  } else {
    const auto* s4 = reinterpret_cast<const sockaddr_in*>(sa);
    std::memcpy(a.ip.data(), &s4->sin_addr, 4);
    a.port = ntohs(s4->sin_port);
  }
  return a;
}

socklen_t to_sockaddr(const SocketAddress& a, sockaddr_storage* out) {
  std::memset(out, 0, sizeof *out);
  if (a.v6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(out);
    s6->sin6_family = AF_INET6;
    std::memcpy(&s6->sin6_addr, a.ip.data(), 16);
    s6->sin6_port = htons(a.port);
    return sizeof(sockaddr_in6);
  }
  auto* s4 = reinterpret_cast<sockaddr_in*>(out);
  s4->sin_family = AF_INET;
  std::memcpy(&s4->sin_addr, a.ip.data(), 4);
  s4->sin_port = htons(a.port);
  return sizeof(sockaddr_in);
}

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

// ---------------------------------------------------------------------------------------------

struct EndpointCore;
struct ConnCore;

struct StreamCore {
  StreamCore(int64_t sid, bool is_local) : id(sid), local(is_local) { ++g_live_streams; }
  ~StreamCore() { --g_live_streams; }

  const int64_t id;
  const bool local;  // opened by this side

  // Send side. `chunks` hold written bytes from offset `acked` on, until acknowledged.
  std::deque<std::vector<uint8_t>> chunks;
  uint64_t chunks_base = 0;  // stream offset of chunks.front()[0]
  uint64_t acked = 0;        // bytes acknowledged by the peer
  uint64_t sent = 0;         // bytes handed to ngtcp2
  uint64_t written = 0;      // bytes accepted from the application
  bool fin_wanted = false;
  bool fin_sent = false;
  bool reset_sent = false;
  bool stopped_by_peer = false;  // the peer sent STOP_SENDING (ngtcp2 0.12 does not pass its code)
  bool in_send_queue = false;
  pdetail::WaitQueue writers;

  // Receive side.
  std::deque<std::vector<uint8_t>> rbuf;
  size_t rfront = 0;  // bytes of rbuf.front() already read
  uint64_t rbytes = 0;
  bool fin_received = false;
  bool fin_read = false;  // the application saw the end
  std::optional<uint64_t> reset_by_peer;
  bool recv_stopped = false;
  pdetail::WaitQueue readers;

  bool closed = false;  // ngtcp2 forgot the stream
  bool credit_returned = false;
  bool send_handle = true;  // a SendStream handle refers to it
  bool recv_handle = true;

  bool has_unsent() const { return sent < written || (fin_wanted && !fin_sent); }
};

struct ConnUse {
  explicit ConnUse(std::shared_ptr<ConnCore> core) : c(std::move(core)) {}
  ~ConnUse();
  std::shared_ptr<ConnCore> c;
};

struct EndpointUse {
  explicit EndpointUse(std::shared_ptr<EndpointCore> core) : e(std::move(core)) {}
  ~EndpointUse();
  std::shared_ptr<EndpointCore> e;
};

struct ConnCore : std::enable_shared_from_this<ConnCore> {
  enum class State { Handshaking, Open, Closing, Draining, Dead };

  ConnCore(std::shared_ptr<EndpointCore> endpoint, bool is_server);
  ~ConnCore();

  // Set-up.
  IoResult<void> init_client(const SocketAddress& remote, const EndpointId& expected,
                             const std::string& alpn);
  IoResult<void> init_server(const ngtcp2_pkt_hd& hd, const sockaddr* remote, socklen_t len);

  // Events from the socket and the timer.
  void on_datagram(const sockaddr* remote, socklen_t len, const uint8_t* data, size_t n);
  void on_timer();

  // Writing.
  void schedule_write();
  void write_now();
  void queue_stream(const std::shared_ptr<StreamCore>& s);
  void arm_timer();
  void send_packet(const uint8_t* data, size_t n);
  void send_batch(const uint8_t* data, size_t n, size_t segment);

  // Ending.
  void set_reason(CloseReason r);
  void close_app(uint64_t code, std::string_view reason, CloseReason::Kind kind);
  void close_transport(int liberr);
  void enter_closing();
  void enter_draining();
  void die();
  bool usable() const { return state == State::Handshaking || state == State::Open; }

  // Streams.
  std::shared_ptr<StreamCore> add_stream(int64_t sid, bool local);
  void consumed(StreamCore& s, uint64_t n);
  void maybe_return_credit(StreamCore& s);
  std::string lost_text();

  std::weak_ptr<EndpointCore> ep;
  Runtime* rt;
  Executor ex;
  const bool server;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  TlsLink link;
  State state = State::Handshaking;
  bool handshake_done = false;
  EndpointId remote_id;
  std::string alpn;
  SocketAddress remote;  // the peer's address on the path in use
  sockaddr_storage remote_sa{};
  socklen_t remote_salen = 0;
  sockaddr_storage local_sa{};
  socklen_t local_salen = 0;
  std::vector<std::string> cids;  // keys registered in the endpoint's table
  std::unordered_map<int64_t, std::shared_ptr<StreamCore>> streams;
  std::list<std::shared_ptr<StreamCore>> sendq;
  std::vector<uint8_t> close_packet;  // repeated while closing
  asio::steady_timer timer;
  uint64_t timer_gen = 0;
  ngtcp2_tstamp armed_at = UINT64_MAX;  // when the armed timer fires; UINT64_MAX: not armed
  bool write_scheduled = false;

  // Guarded by mu: read by parked tasks' conditions and by other threads.
  mutable std::mutex mu;
  std::optional<CloseReason> reason;
  std::deque<std::shared_ptr<StreamCore>> incoming;
  pdetail::WaitQueue handshake_waiters;
  pdetail::WaitQueue close_waiters;
  pdetail::WaitQueue accept_waiters;
  pdetail::WaitQueue open_waiters;
  uint64_t open_credit_epoch = 0;

  mutable std::mutex addr_mu;  // remote, for readers on other threads
};

struct EndpointCore : std::enable_shared_from_this<EndpointCore> {
  EndpointCore(Runtime& runtime, EndpointSecret s, EndpointOptions o)
      : rt(&runtime),
        ex(runtime.executor()),
        secret(std::move(s)),
        id(secret.public_id()),
        opts(std::move(o)),
        sock(ex) {}

  Task<void> recv_loop(std::shared_ptr<EndpointCore> self);
  void on_datagram(const sockaddr* from, socklen_t fromlen, const uint8_t* data, size_t n);
  void send_to(const sockaddr* to, socklen_t tolen, const uint8_t* data, size_t n);
  // Sends n bytes of packets of `segment` bytes each (the last may be shorter) in one call.
  void send_segments(const sockaddr* to, socklen_t tolen, const uint8_t* data, size_t n,
                     size_t segment);
  void close_all();
  EndpointAddr current_addr() const {
    std::unique_lock lk(addr_mu);
    return own_addr;
  }

  Runtime* rt;
  Executor ex;
  EndpointSecret secret;
  EndpointId id;
  EndpointOptions opts;
  std::unique_ptr<TlsIdentity> tls;
  asio::ip::udp::socket sock;
  int fd = -1;
  bool gso = true;             // the kernel takes segmented sends (UDP_SEGMENT)
  bool gro = false;            // the kernel hands over coalesced datagrams (UDP_GRO)
  std::vector<uint8_t> batch;  // write buffer shared by the connections (one I/O thread)
  SocketAddress local;
  sockaddr_storage local_sa{};
  socklen_t local_salen = 0;
  bool closed = false;

  mutable std::mutex addr_mu;
  EndpointAddr own_addr;

  std::unordered_map<std::string, std::weak_ptr<ConnCore>> by_cid;
  std::unordered_set<std::shared_ptr<ConnCore>> conns;  // not yet dead

  std::mutex mu;  // guards the accept queue and `accept_closed`
  pdetail::WaitQueue accept_waiters;
  std::deque<std::shared_ptr<ConnCore>> accepted;
  bool accept_closed = false;
};

// ---------------------------------------------------------------------------------------------
// ngtcp2 callbacks. user_data is the ConnCore; they record and wake, and never write packets.

namespace {

ConnCore* core_of(void* user_data) {
  return static_cast<ConnCore*>(user_data);
}

ngtcp2_conn* get_conn_from_ref(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<ConnCore*>(ref->user_data)->conn;
}

void cb_rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
  rand_bytes(dest, len);
}

int cb_get_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
  ConnCore* c = core_of(ud);
  rand_bytes(cid->data, cidlen);
  cid->datalen = cidlen;
  rand_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  if (auto e = c->ep.lock()) {
    std::string key = cid_key(cid->data, cid->datalen);
    e->by_cid[key] = c->weak_from_this();
    c->cids.push_back(std::move(key));
  }
  return 0;
}

int cb_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  ConnCore* c = core_of(ud);
  std::string key = cid_key(cid->data, cid->datalen);
  if (auto e = c->ep.lock()) e->by_cid.erase(key);
  c->cids.erase(std::remove(c->cids.begin(), c->cids.end(), key), c->cids.end());
  return 0;
}

int cb_handshake_completed(ngtcp2_conn*, void* ud) {
  ConnCore* c = core_of(ud);
  if (!c->link.peer) return NGTCP2_ERR_CALLBACK_FAILURE;  // verification always sets it
  c->handshake_done = true;
  c->state = ConnCore::State::Open;
  c->remote_id = *c->link.peer;
  c->alpn = negotiated_alpn(c->tls);
  {
    std::unique_lock lk(c->mu);
    c->handshake_waiters.wake_all();
  }
  if (c->server) {
    // Offered to accept() only now that the client has proven its key.
    if (auto e = c->ep.lock()) {
      std::unique_lock lk(e->mu);
      if (!e->accept_closed) {
        e->accepted.push_back(c->shared_from_this());
        e->accept_waiters.wake_one();
      }
    }
  }
  return 0;
}

int cb_recv_stream_data(ngtcp2_conn* conn, uint32_t flags, int64_t stream_id, uint64_t,
                        const uint8_t* data, size_t datalen, void* ud, void*) {
  ConnCore* c = core_of(ud);
  auto it = c->streams.find(stream_id);
  if (it == c->streams.end()) {
    ngtcp2_conn_extend_max_stream_offset(conn, stream_id, datalen);
    ngtcp2_conn_extend_max_offset(conn, datalen);
    return 0;
  }
  StreamCore& s = *it->second;
  if (s.recv_stopped || s.reset_by_peer) {
    // Nobody will read it: give the credit back at once.
    ngtcp2_conn_extend_max_stream_offset(conn, stream_id, datalen);
    ngtcp2_conn_extend_max_offset(conn, datalen);
    return 0;
  }
  std::unique_lock lk(c->mu);
  if (datalen > 0) {
    // Packets are appended to blocks of 64 KiB, not allocated one by one.
    if (s.rbuf.empty() || s.rbuf.back().capacity() - s.rbuf.back().size() < datalen) {
      s.rbuf.emplace_back();
      s.rbuf.back().reserve(std::max<size_t>(datalen, 65536));
    }
    s.rbuf.back().insert(s.rbuf.back().end(), data, data + datalen);
    s.rbytes += datalen;
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.fin_received = true;
  s.readers.wake_all();
  return 0;
}

int cb_acked_stream_data(ngtcp2_conn*, int64_t stream_id, uint64_t offset, uint64_t datalen,
                         void* ud, void*) {
  ConnCore* c = core_of(ud);
  auto it = c->streams.find(stream_id);
  if (it == c->streams.end()) return 0;
  StreamCore& s = *it->second;
  std::unique_lock lk(c->mu);
  s.acked = std::max(s.acked, offset + datalen);
  while (!s.chunks.empty() && s.chunks_base + s.chunks.front().size() <= s.acked) {
    s.chunks_base += s.chunks.front().size();
    s.chunks.pop_front();
  }
  s.writers.wake_all();
  return 0;
}

int cb_stream_open(ngtcp2_conn*, int64_t stream_id, void* ud) {
  ConnCore* c = core_of(ud);
  if (!ngtcp2_is_bidi_stream(stream_id)) return 0;  // no unidirectional credit is ever given
  auto s = c->add_stream(stream_id, false);
  std::unique_lock lk(c->mu);
  c->incoming.push_back(std::move(s));
  c->accept_waiters.wake_one();
  return 0;
}

int cb_stream_close(ngtcp2_conn*, uint32_t, int64_t stream_id, uint64_t, void* ud, void*) {
  ConnCore* c = core_of(ud);
  auto it = c->streams.find(stream_id);
  if (it == c->streams.end()) return 0;
  std::shared_ptr<StreamCore> s = it->second;
  c->streams.erase(it);
  {
    std::unique_lock lk(c->mu);
    s->closed = true;
    s->readers.wake_all();
    s->writers.wake_all();
  }
  c->maybe_return_credit(*s);
  return 0;
}

int cb_stream_reset(ngtcp2_conn*, int64_t stream_id, uint64_t, uint64_t app_error_code, void* ud,
                    void*) {
  ConnCore* c = core_of(ud);
  auto it = c->streams.find(stream_id);
  if (it == c->streams.end()) return 0;
  StreamCore& s = *it->second;
  std::unique_lock lk(c->mu);
  if (!s.fin_read) {
    s.reset_by_peer = app_error_code;
    // The bytes already buffered were counted against the window; hand them back.
    uint64_t dropped = s.rbytes;
    s.rbuf.clear();
    s.rfront = 0;
    s.rbytes = 0;
    s.readers.wake_all();
    lk.unlock();
    if (dropped > 0) c->consumed(s, dropped);
  }
  return 0;
}

int cb_extend_max_local_streams_bidi(ngtcp2_conn*, uint64_t, void* ud) {
  ConnCore* c = core_of(ud);
  std::unique_lock lk(c->mu);
  ++c->open_credit_epoch;
  c->open_waiters.wake_all();
  return 0;
}

int cb_extend_max_stream_data(ngtcp2_conn*, int64_t stream_id, uint64_t, void* ud, void*) {
  ConnCore* c = core_of(ud);
  auto it = c->streams.find(stream_id);
  if (it != c->streams.end()) c->queue_stream(it->second);
  return 0;
}

ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = cb_rand;
  cb.get_new_connection_id = cb_get_new_cid;
  cb.remove_connection_id = cb_remove_cid;
  cb.handshake_completed = cb_handshake_completed;
  cb.recv_stream_data = cb_recv_stream_data;
  cb.acked_stream_data_offset = cb_acked_stream_data;
  cb.stream_open = cb_stream_open;
  cb.stream_close = cb_stream_close;
  cb.stream_reset = cb_stream_reset;
  cb.extend_max_local_streams_bidi = cb_extend_max_local_streams_bidi;
  cb.extend_max_stream_data = cb_extend_max_stream_data;
  return cb;
}

void fill_settings(ngtcp2_settings& settings, ngtcp2_transport_params& params,
                   const EndpointOptions& o) {
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ts();
  settings.max_tx_udp_payload_size = kMaxPacket;
  settings.handshake_timeout =
      static_cast<ngtcp2_duration>(o.handshake_timeout.count()) * NGTCP2_MILLISECONDS;
  settings.max_window = kConnWindow;
  settings.max_stream_window = kStreamWindow;
  ngtcp2_transport_params_default(&params);
  params.initial_max_streams_bidi = o.max_peer_streams;
  params.initial_max_streams_uni = 0;
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_stream_data_bidi_remote = kStreamWindow;
  params.initial_max_data = kConnWindow;
  params.max_idle_timeout =
      static_cast<ngtcp2_duration>(o.idle_timeout.count()) * NGTCP2_MILLISECONDS;
  params.active_connection_id_limit = 4;
  params.disable_active_migration = 1;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// ConnCore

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

void ConnCore::schedule_write() {
  if (write_scheduled || !usable()) return;
  write_scheduled = true;
  asio::post(ex, [self = shared_from_this()] { self->write_now(); });
}

void ConnCore::queue_stream(const std::shared_ptr<StreamCore>& s) {
  if (!s->in_send_queue && s->has_unsent() && !s->closed && !s->reset_sent) {
    s->in_send_queue = true;
    sendq.push_back(s);
  }
  schedule_write();
}

void ConnCore::send_packet(const uint8_t* data, size_t n) {
  if (auto e = ep.lock())
    e->send_to(reinterpret_cast<const sockaddr*>(&remote_sa), remote_salen, data, n);
}

void ConnCore::send_batch(const uint8_t* data, size_t n, size_t segment) {
  if (auto e = ep.lock())
    e->send_segments(reinterpret_cast<const sockaddr*>(&remote_sa), remote_salen, data, n, segment);
}

void ConnCore::write_now() {
  write_scheduled = false;
  if (!usable()) return;
  auto self = shared_from_this();
  auto e = ep.lock();
  if (!e) return;
  // Packets of equal size go out together in one segmented send (UDP GSO); a smaller packet
  // ends a batch.
  std::vector<uint8_t>& batch = e->batch;
  batch.resize(kMaxBatch * kMaxPacket);
  size_t batch_len = 0;
  size_t segment = 0;
  size_t count = 0;
  auto flush = [&] {
    if (batch_len > 0) send_batch(batch.data(), batch_len, segment);
    batch_len = segment = count = 0;
  };
  ngtcp2_tstamp ts = now_ts();
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  int packets = 0;
  std::array<ngtcp2_vec, 16> vec;
  for (;;) {
    // The first stream with something to send, or none (acknowledgements, control frames).
    std::shared_ptr<StreamCore> s;
    while (!sendq.empty()) {
      auto& front = sendq.front();
      if (front->has_unsent() && !front->closed && !front->reset_sent) {
        s = front;
        break;
      }
      front->in_send_queue = false;
      sendq.pop_front();
    }
    size_t nvec = 0;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (s) {
      // The unsent bytes, from the chunk holding offset `sent` on.
      uint64_t off = s->chunks_base;
      for (auto& ch : s->chunks) {
        if (nvec == vec.size()) break;
        uint64_t end = off + ch.size();
        if (end > s->sent) {
          size_t skip = s->sent > off ? static_cast<size_t>(s->sent - off) : 0;
          vec[nvec++] = {ch.data() + skip, ch.size() - skip};
        }
        off = end;
      }
      bool all = nvec == 0 || off >= s->written;
      if (s->fin_wanted && all) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_ssize nwrite = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, batch.data() + batch_len,
                                                    kMaxPacket, &ndatalen, flags, s ? s->id : -1,
                                                    nvec > 0 ? vec.data() : nullptr, nvec, ts);
    if (s && ndatalen >= 0) {
      s->sent += static_cast<uint64_t>(ndatalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->written) s->fin_sent = true;
    }
    if (nwrite < 0) {
      if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
      if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED || nwrite == NGTCP2_ERR_STREAM_SHUT_WR ||
          nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
        // Blocked by flow control (extend_max_stream_data queues it again), or shut: ngtcp2
        // answers a peer's STOP_SENDING by resetting the stream itself.
        if (nwrite != NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          std::unique_lock lk(mu);
          s->stopped_by_peer = true;
          s->chunks.clear();
          s->writers.wake_all();
        }
        s->in_send_queue = false;
        sendq.pop_front();
        continue;
      }
      flush();
      close_transport(static_cast<int>(nwrite));
      return;
    }
    if (nwrite == 0) break;
    size_t n = static_cast<size_t>(nwrite);
    if (count > 0 && n > segment) {
      // Larger than the batch's packets: send those, and start a batch with this one.
      send_batch(batch.data(), batch_len, segment);
      std::memmove(batch.data(), batch.data() + batch_len, n);
      batch_len = n;
      segment = n;
      count = 1;
    } else {
      if (count == 0) segment = n;
      batch_len += n;
      ++count;
      if (n < segment || count == kMaxBatch) flush();
    }
    if (s && !s->has_unsent()) {
      s->in_send_queue = false;
      sendq.pop_front();
    } else if (s && sendq.size() > 1) {
      // Round robin between streams with data.
      sendq.splice(sendq.end(), sendq, sendq.begin());
    }
    if (++packets >= kPacketsPerWrite) {
      // Let other work (incoming acknowledgements) run; continue right after it.
      schedule_write();
      break;
    }
  }
  flush();
  // Pacing before the handshake completes holds the client's last flight back.
  if (handshake_done) ngtcp2_conn_update_pkt_tx_time(conn, ts);
  arm_timer();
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

void ConnCore::enter_closing() {
  if (!handshake_done) {
    // Nothing was established: no need to linger answering retransmissions.
    die();
    return;
  }
  state = State::Closing;
  ngtcp2_duration pto = ngtcp2_conn_get_pto(conn);
  ++timer_gen;
  timer.expires_after(std::chrono::nanoseconds(3 * pto));
  timer.async_wait([w = weak_from_this()](std::error_code ec) {
    if (auto self = w.lock(); self && !ec) self->die();
  });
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
  state = State::Draining;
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

// ---------------------------------------------------------------------------------------------
// EndpointCore

Task<void> EndpointCore::recv_loop(std::shared_ptr<EndpointCore> self) {
  (void)self;  // keeps the endpoint alive while it listens
  std::vector<uint8_t> buf(kRecvBuffer);
  for (;;) {
    try {
      co_await sock.async_wait(asio::ip::udp::socket::wait_read, asio::use_awaitable);
    } catch (const std::system_error&) {
      co_return;  // the socket was closed
    }
    if (closed) co_return;
    for (int i = 0; i < 256; ++i) {
      sockaddr_storage from{};
      iovec iov{buf.data(), buf.size()};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
      if (n < 0) break;  // EAGAIN, or an error report of an earlier send: nothing to read
      // With GRO, one read may hold several datagrams of `segment` bytes (the last shorter).
      size_t segment = static_cast<size_t>(n);
      for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
        if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
          int size = 0;
          std::memcpy(&size, CMSG_DATA(cm), sizeof size);
          if (size > 0) segment = static_cast<size_t>(size);
        }
      }
      for (size_t off = 0; off < static_cast<size_t>(n) && !closed; off += segment) {
        on_datagram(reinterpret_cast<sockaddr*>(&from), msg.msg_namelen, buf.data() + off,
                    std::min(segment, static_cast<size_t>(n) - off));
      }
      if (closed) co_return;
    }
  }
}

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

void EndpointCore::send_to(const sockaddr* to, socklen_t tolen, const uint8_t* data, size_t n) {
  if (fd < 0) return;
  // A full send buffer drops the packet: QUIC's loss recovery resends what mattered.
  (void)::sendto(fd, data, n, MSG_DONTWAIT | MSG_NOSIGNAL, to, tolen);
}

void EndpointCore::send_segments(const sockaddr* to, socklen_t tolen, const uint8_t* data, size_t n,
                                 size_t segment) {
  if (fd < 0 || n == 0) return;
  if (n <= segment || !gso) {
    for (size_t off = 0; off < n; off += segment)
      send_to(to, tolen, data + off, std::min(segment, n - off));
    return;
  }
  iovec iov{const_cast<uint8_t*>(data), n};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(to);
  msg.msg_namelen = tolen;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = SOL_UDP;
  cm->cmsg_type = UDP_SEGMENT;
  cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  uint16_t seg = static_cast<uint16_t>(segment);
  std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
  if (::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return;
  if (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP) {
    gso = false;  // no segmentation offload here: one packet per call from now on
    send_segments(to, tolen, data, n, segment);
  }
  // A full send buffer drops the batch: loss recovery resends what mattered.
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

namespace {

void require_io_thread(Runtime* rt, std::string_view what) {
  if (!rt->on_io_thread()) fatal(str_cat("QUIC ", what, " awaited outside the endpoint's runtime"));
}

std::vector<SocketAddress> interface_addrs(const SocketAddress& bound) {
  if (!bound.is_unspecified()) return {bound};
  std::vector<SocketAddress> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {bound};
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    int fam = i->ifa_addr->sa_family;
    if (fam != (bound.v6 ? AF_INET6 : AF_INET)) continue;
    SocketAddress a = from_sockaddr(i->ifa_addr);
    if (a.v6 && a.ip[0] == 0xfe && (a.ip[1] & 0xc0) == 0x80) continue;  // link-local
    a.port = bound.port;
    out.push_back(a);
  }
  ::freeifaddrs(list);
  if (out.empty()) out.push_back(bound);
  return out;
}

}  // namespace

int64_t live_stream_cores() {
  return g_live_streams.load();
}
int64_t live_connection_cores() {
  return g_live_conns.load();
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Public handles

using detail::ConnCore;
using detail::EndpointCore;
using detail::quic_error;
using detail::StreamCore;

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

// ---- SendStream ----

SendStream::SendStream(SendStream&& o) noexcept = default;

SendStream& SendStream::operator=(SendStream&& o) noexcept {
  if (this != &o) {
    SendStream gone(std::move(*this));
    s_ = std::move(o.s_);
    use_ = std::move(o.use_);
  }
  return *this;
}

SendStream::~SendStream() {
  if (!s_ || !use_) return;
  ConnCore* c = use_->c.get();
  if (c->rt->stopping()) return;
  auto drop = [s = s_, use = use_] {
    s->send_handle = false;
    if (!s->fin_wanted && !s->reset_sent) {
      s->fin_wanted = true;
      use->c->queue_stream(s);
    }
  };
  if (c->rt->on_io_thread()) {
    drop();
  } else {
    asio::post(c->ex, drop);
  }
}

uint64_t SendStream::id() const {
  return s_ ? static_cast<uint64_t>(s_->id) : 0;
}

namespace {
// Why a send side cannot take bytes, or nothing.
std::optional<IoError> send_blocker(ConnCore& c, StreamCore& s) {
  if (s.reset_sent) return quic_error("stream was reset");
  if (s.fin_wanted) return quic_error("stream already finished");
  if (s.stopped_by_peer || (s.closed && !c.reason)) return quic_error("stream stopped by peer");
  if (c.reason) return quic_error("connection lost: " + c.reason->to_string());
  return std::nullopt;
}
}  // namespace

Task<IoResult<void>> SendStream::write_all(std::span<const uint8_t> data, size_t* taken) {
  if (!s_) co_return tl::unexpected(quic_error("write on an empty stream handle"));
  std::shared_ptr<StreamCore> s = s_;
  std::shared_ptr<ConnCore> c = use_->c;
  detail::require_io_thread(c->rt, "write");
  size_t done = 0;
  while (done < data.size()) {
    co_await platform::detail::park(c, c->mu, s->writers, [&] {
      return send_blocker(*c, *s).has_value() || s->written - s->acked < detail::kSendBufferLimit;
    });
    std::optional<IoError> blocked;
    {
      std::unique_lock lk(c->mu);
      blocked = send_blocker(*c, *s);
    }
    if (blocked) co_return tl::unexpected(*blocked);
    uint64_t room = detail::kSendBufferLimit - (s->written - s->acked);
    size_t n = static_cast<size_t>(std::min<uint64_t>(data.size() - done, room));
    n = std::min<size_t>(n, 1 << 20);
    s->chunks.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(done),
                           data.begin() + static_cast<std::ptrdiff_t>(done + n));
    s->written += n;
    done += n;
    if (taken != nullptr) *taken = done;
    c->queue_stream(s);
  }
  co_return IoResult<void>();
}

IoResult<void> SendStream::finish() {
  if (!s_) return tl::unexpected(quic_error("finish on an empty stream handle"));
  std::shared_ptr<ConnCore> c = use_->c;
  detail::require_io_thread(c->rt, "finish");
  std::optional<IoError> blocked;
  {
    std::unique_lock lk(c->mu);
    blocked = send_blocker(*c, *s_);
  }
  if (blocked) return tl::unexpected(*blocked);
  s_->fin_wanted = true;
  c->queue_stream(s_);
  return {};
}

IoResult<void> SendStream::reset(uint64_t code) {
  if (!s_) return tl::unexpected(quic_error("reset on an empty stream handle"));
  std::shared_ptr<ConnCore> c = use_->c;
  detail::require_io_thread(c->rt, "reset");
  if (s_->reset_sent) return {};
  if (!c->usable()) return tl::unexpected(quic_error(c->lost_text()));
  if (!s_->closed) ngtcp2_conn_shutdown_stream_write(c->conn, s_->id, code);
  {
    std::unique_lock lk(c->mu);
    s_->reset_sent = true;
    s_->chunks.clear();
    s_->writers.wake_all();
  }
  c->schedule_write();
  return {};
}

// ---- RecvStream ----

RecvStream::RecvStream(RecvStream&& o) noexcept = default;

RecvStream& RecvStream::operator=(RecvStream&& o) noexcept {
  if (this != &o) {
    RecvStream gone(std::move(*this));
    s_ = std::move(o.s_);
    use_ = std::move(o.use_);
  }
  return *this;
}

RecvStream::~RecvStream() {
  if (!s_ || !use_) return;
  ConnCore* c = use_->c.get();
  if (c->rt->stopping()) return;
  auto drop = [s = s_, use = use_] {
    ConnCore& c = *use->c;
    s->recv_handle = false;
    if (!s->fin_read && !s->reset_by_peer && !s->recv_stopped) {
      // Nobody reads on: ask the peer to stop, and give back what was buffered.
      s->recv_stopped = true;
      uint64_t dropped = s->rbytes;
      s->rbuf.clear();
      s->rbytes = 0;
      if (c.usable() && !s->closed) ngtcp2_conn_shutdown_stream_read(c.conn, s->id, 0);
      c.consumed(*s, dropped);
    }
    c.maybe_return_credit(*s);
  };
  if (c->rt->on_io_thread()) {
    drop();
  } else {
    asio::post(c->ex, drop);
  }
}

uint64_t RecvStream::id() const {
  return s_ ? static_cast<uint64_t>(s_->id) : 0;
}

namespace {

Task<void> wait_readable(const std::shared_ptr<StreamCore>& s, const std::shared_ptr<ConnCore>& c) {
  co_await platform::detail::park(c, c->mu, s->readers, [&] {
    return s->rbytes > 0 || s->fin_received || s->reset_by_peer || s->recv_stopped ||
           c->reason.has_value();
  });
}

// Copies up to out.size() buffered bytes; with none buffered, tells the end (0) or the error.
IoResult<size_t> take(StreamCore& s, ConnCore& c, std::span<uint8_t> out) {
  size_t copied = 0;
  std::optional<IoError> err;
  bool at_end = false;
  {
    std::unique_lock lk(c.mu);
    while (copied < out.size() && !s.rbuf.empty()) {
      auto& front = s.rbuf.front();
      size_t n = std::min(out.size() - copied, front.size() - s.rfront);
      std::memcpy(out.data() + copied, front.data() + s.rfront, n);
      copied += n;
      s.rfront += n;
      if (s.rfront == front.size()) {
        s.rbuf.pop_front();
        s.rfront = 0;
      }
    }
    s.rbytes -= copied;
    if (copied == 0) {
      if (s.reset_by_peer) {
        err = quic_error(str_cat("stream reset by peer: error code ", *s.reset_by_peer));
      } else if (s.recv_stopped) {
        err = quic_error("stream reading was stopped");
      } else if (s.fin_received) {
        at_end = true;
      } else if (c.reason) {
        err = quic_error("connection lost: " + c.reason->to_string());
      }
    }
  }
  if (copied > 0) c.consumed(s, copied);
  if (err) return tl::unexpected(*err);
  if (at_end && !s.fin_read) {
    s.fin_read = true;
    c.maybe_return_credit(s);
  }
  return copied;
}

}  // namespace

Task<IoResult<std::optional<std::vector<uint8_t>>>> RecvStream::read_chunk(size_t max) {
  using Out = IoResult<std::optional<std::vector<uint8_t>>>;
  if (!s_) co_return Out(tl::unexpected(quic_error("read on an empty stream handle")));
  std::shared_ptr<StreamCore> s = s_;
  std::shared_ptr<ConnCore> c = use_->c;
  detail::require_io_thread(c->rt, "read");
  if (max == 0) co_return Out(std::optional<std::vector<uint8_t>>(std::vector<uint8_t>()));
  co_await wait_readable(s, c);
  size_t n = 0;
  {
    std::unique_lock lk(c->mu);
    n = static_cast<size_t>(std::min<uint64_t>(max, s->rbytes));
  }
  std::vector<uint8_t> buf(n);
  auto r = take(*s, *c, buf);
  if (!r) co_return Out(tl::unexpected(r.error()));
  if (*r == 0) co_return Out(std::optional<std::vector<uint8_t>>());
  buf.resize(*r);
  co_return Out(std::optional<std::vector<uint8_t>>(std::move(buf)));
}

Task<IoResult<void>> RecvStream::read_exact(std::span<uint8_t> out) {
  if (!s_) co_return tl::unexpected(quic_error("read on an empty stream handle"));
  std::shared_ptr<StreamCore> s = s_;
  std::shared_ptr<ConnCore> c = use_->c;
  detail::require_io_thread(c->rt, "read");
  size_t got = 0;
  while (got < out.size()) {
    co_await wait_readable(s, c);
    auto r = take(*s, *c, out.subspan(got));
    if (!r) co_return tl::unexpected(r.error());
    if (*r == 0)
      co_return tl::unexpected(
          IoError(IoErrorKind::UnexpectedEof,
                  str_cat("stream ended after ", got, " of ", out.size(), " bytes")));
    got += *r;
  }
  co_return IoResult<void>();
}

IoResult<void> RecvStream::stop(uint64_t code) {
  if (!s_) return tl::unexpected(quic_error("stop on an empty stream handle"));
  std::shared_ptr<ConnCore> c = use_->c;
  detail::require_io_thread(c->rt, "stop");
  if (s_->recv_stopped || s_->fin_read) return {};
  uint64_t dropped = 0;
  {
    std::unique_lock lk(c->mu);
    s_->recv_stopped = true;
    dropped = s_->rbytes;
    s_->rbuf.clear();
    s_->rbytes = 0;
    s_->readers.wake_all();
  }
  if (c->usable() && !s_->closed) ngtcp2_conn_shutdown_stream_read(c->conn, s_->id, code);
  c->consumed(*s_, dropped);
  c->maybe_return_credit(*s_);
  return {};
}

// ---- Connection ----

const EndpointId& Connection::remote_id() const {
  return c_->remote_id;
}

std::vector<TransportAddr> Connection::remote_addrs() const {
  std::unique_lock lk(c_->addr_mu);
  return {TransportAddr(c_->remote)};
}

const std::string& Connection::alpn() const {
  return c_->alpn;
}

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
    if (c->incoming.empty())
      co_return tl::unexpected(quic_error("connection lost: " + c->reason->to_string()));
    s = std::move(c->incoming.front());
    c->incoming.pop_front();
  }
  co_return make_bi(s, use_);
}

void Connection::close(uint64_t code, std::string_view reason) {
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

// ---- Endpoint ----

IoResult<Endpoint> Endpoint::bind(Runtime& rt, EndpointSecret secret, EndpointOptions options) {
  auto e = std::make_shared<EndpointCore>(rt, std::move(secret), std::move(options));
  auto tls = detail::TlsIdentity::create(e->secret, e->id);
  if (!tls) return tl::unexpected(tls.error());
  e->tls = std::move(*tls);

  const SocketAddress& want = e->opts.bind;
  int fd = ::socket(want.v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return tl::unexpected(IoError::from_errno(errno, "udp socket"));
  int size = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  int on = 1;
  bool gro = ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
  sockaddr_storage sa;
  socklen_t salen = detail::to_sockaddr(want, &sa);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), salen) != 0) {
    int err = errno;
    ::close(fd);
    return tl::unexpected(IoError::from_errno(err, "bind " + want.to_string()));
  }
  salen = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &salen);
  std::error_code ec;
  e->sock.assign(want.v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return tl::unexpected(IoError(IoErrorKind::Other, "udp socket: " + ec.message()));
  }
  e->fd = fd;
  e->gro = gro;
  e->local = detail::from_sockaddr(reinterpret_cast<sockaddr*>(&sa));
  e->local_sa = sa;
  e->local_salen = salen;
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
