// One connection: its ngtcp2 state, timer, streams and close. Private to the platform library.
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <sys/socket.h>

#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/quic/detail/stream_core.h"
#include "platform/quic/detail/tls_gnutls.h"
#include "platform/quic/endpoint.h"

namespace kiv::platform::quic::detail {

struct EndpointCore;
struct ConnCore;

struct ConnUse {
  explicit ConnUse(std::shared_ptr<ConnCore> core) : c(std::move(core)) {}
  ~ConnUse();
  std::shared_ptr<ConnCore> c;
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
  // The first queued stream with something to send (streams with nothing left leave the queue).
  std::shared_ptr<StreamCore> next_send_stream();
  // Takes a stream that ngtcp2 refused to write (`err`) off the send queue.
  void set_aside_stream(StreamCore& s, ngtcp2_ssize err);
  void arm_timer();
  void send_packet(const uint8_t* data, size_t n);
  void send_batch(const uint8_t* data, size_t n, size_t segment);

  // Ending.
  void set_reason(CloseReason r);
  void close_app(uint64_t code, std::string_view reason, CloseReason::Kind kind);
  void close_transport(int liberr);
  void enter_closing();
  void enter_draining();
  // Writes the close frame once (kept for answering retransmissions), sends it, enters closing.
  void send_close(const ngtcp2_connection_close_error& ccerr);
  // Enters closing or draining and ends the connection after three probe timeouts.
  void linger(State closing_or_draining);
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

}  // namespace kiv::platform::quic::detail
