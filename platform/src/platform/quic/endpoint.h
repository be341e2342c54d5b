// The QUIC endpoint: a UDP socket named by an Ed25519 key, dialing and (for ALPNs it is told to)
// accepting connections whose peer key is pinned in the TLS 1.3 handshake on both sides, with
// bidirectional byte streams.
//
// Every endpoint belongs to one async runtime: all its work runs on that runtime's I/O thread, and
// its awaitable operations must be awaited by tasks of that runtime. Handles (Endpoint,
// Connection) are shared and may be copied and read from any thread; stream halves have one owner
// each. Every awaited operation honours cancellation (with_timeout cuts it short cleanly).
// Handles are dropped before their runtime is destroyed (a runtime that goes first closes its
// endpoints' sockets; what is left of them must not be used afterwards).
//
// What this layer does not do: relays (Relay addresses are carried, never dialed), NAT traversal
// (hole punching), and discovery across machines (see discovery.h); path migration is refused.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/io_error.h"
#include "platform/async/runtime.h"
#include "platform/quic/discovery.h"
#include "platform/quic/endpoint_addr.h"
#include "platform/quic/endpoint_id.h"

namespace kiv::platform::quic {

namespace detail {
struct EndpointCore;
struct ConnCore;
struct StreamCore;
struct ConnUse;
struct EndpointUse;
}  // namespace detail

struct EndpointOptions {
  // Where the UDP socket binds; port 0 picks a free port.
  SocketAddress bind = SocketAddress::v4({127, 0, 0, 1}, 0);
  // The application protocols accepted from peers; empty: the endpoint only dials.
  std::vector<std::string> accept_alpns;
  // Resolves ids dialed without a direct address, and receives this endpoint's address while it
  // is bound. May be null.
  std::shared_ptr<Discovery> discovery;
  // A dial that has not completed its handshake by then fails.
  std::chrono::milliseconds handshake_timeout{10000};
  // A connection that hears nothing from its peer for this long is closed as lost.
  std::chrono::milliseconds idle_timeout{30000};
  // While a connection is idle, a PING goes out this often, so an idle but live peer keeps it open
  // and a vanished one is noticed after idle_timeout. Zero sends none.
  std::chrono::milliseconds keep_alive{5000};
  // How many streams the peer may have open at once on a connection; each stream whose incoming
  // data was read to its end, or that ended otherwise, gives its credit back.
  uint64_t max_peer_streams = 128;
};

// Why a connection ended. Decided once; every observer sees the same value.
struct CloseReason {
  enum class Kind {
    LocallyClosed,      // close() on this side (or the last handle dropped)
    ApplicationClosed,  // the peer closed it with an application code
    TransportError,     // a protocol or TLS failure, on either side
    TimedOut,           // nothing heard from the peer within the idle timeout
    HandshakeTimedOut,  // the handshake did not complete in time
    EndpointClosed,     // this endpoint was closed
  };
  Kind kind = Kind::LocallyClosed;
  uint64_t code = 0;
  std::string reason;

  // "closed by peer: code 7 (bye)", "closed locally: code 0", "timed out", ...
  std::string to_string() const;
};

class SendStream {
 public:
  SendStream() = default;
  SendStream(SendStream&&) noexcept;
  SendStream& operator=(SendStream&&) noexcept;
  // A stream neither finished nor reset is finished when its send half goes away.
  ~SendStream();

  // Completes once every byte is taken by the stream (buffered until the peer acknowledges it).
  // Fails when the stream was reset, stopped by the peer, or the connection ended. `*taken`, when
  // given, counts the bytes taken so far, also when the write fails or is cancelled part-way.
  Task<IoResult<void>> write_all(std::span<const uint8_t> data, size_t* taken = nullptr);
  // Marks the end of the data; returns at once.
  IoResult<void> finish();
  // Abandons the send side (RESET_STREAM with `code`); unsent data is dropped.
  IoResult<void> reset(uint64_t code);
  uint64_t id() const;

 private:
  friend struct detail::ConnCore;
  friend class Connection;
  std::shared_ptr<detail::StreamCore> s_;
  std::shared_ptr<detail::ConnUse> use_;
};

class RecvStream {
 public:
  RecvStream() = default;
  RecvStream(RecvStream&&) noexcept;
  RecvStream& operator=(RecvStream&&) noexcept;
  // A receive half that goes away before the end asks the peer to stop sending (code 0).
  ~RecvStream();

  // One chunk of at most `max` bytes, in stream order; nothing once the peer finished and every
  // byte was read. Fails on a reset stream or an ended connection.
  Task<IoResult<std::optional<std::vector<uint8_t>>>> read_chunk(size_t max);
  // Fills `out`; fails with an unexpected-end error when the data ends first.
  Task<IoResult<void>> read_exact(std::span<uint8_t> out);
  // Tells the peer to stop sending (STOP_SENDING with `code`); later reads fail.
  IoResult<void> stop(uint64_t code);
  uint64_t id() const;

 private:
  friend struct detail::ConnCore;
  friend class Connection;
  std::shared_ptr<detail::StreamCore> s_;
  std::shared_ptr<detail::ConnUse> use_;
};

struct BiStream {
  SendStream send;
  RecvStream recv;
};

class Connection {
 public:
  Connection() = default;

  const EndpointId& remote_id() const;
  // The peer's transport addresses as currently known (the address of the path in use).
  std::vector<TransportAddr> remote_addrs() const;
  const std::string& alpn() const;

  // A new bidirectional stream (waits while the peer's stream limit is reached).
  Task<IoResult<BiStream>> open_bi();
  // The next stream the peer opens.
  Task<IoResult<BiStream>> accept_bi();
  // Closes the connection with an application code and reason (sent to the peer). Callable from
  // any thread; closing twice keeps the first reason.
  void close(uint64_t code, std::string_view reason);
  // Waits until the connection has ended, by either side or lost; then at once.
  Task<CloseReason> closed();
  // The close reason once ended.
  std::optional<CloseReason> close_reason() const;

  explicit operator bool() const { return c_ != nullptr; }

 private:
  friend class Endpoint;
  friend struct detail::ConnCore;
  static BiStream make_bi(const std::shared_ptr<detail::StreamCore>& s,
                          const std::shared_ptr<detail::ConnUse>& u);
  std::shared_ptr<detail::ConnCore> c_;
  std::shared_ptr<detail::ConnUse> use_;
};

class Endpoint {
 public:
  Endpoint() = default;

  // Binds the UDP socket and starts serving on `rt`. Errors: the socket's (address in use, ...),
  // the TLS set-up's, or the discovery's publish.
  static IoResult<Endpoint> bind(Runtime& rt, EndpointSecret secret, EndpointOptions options = {});

  const EndpointId& id() const;
  // The id with the direct addresses the socket is bound to, read without waiting.
  EndpointAddr addr() const;

  // Dials `addr` speaking `alpn` and completes once the handshake has proven that the peer holds
  // the key named by the address's id. An address without a direct address is resolved through
  // the discovery first. Errors carry a display text.
  Task<IoResult<Connection>> connect(EndpointAddr addr, std::string alpn);
  // The next connection a peer completed on one of the accepted ALPNs.
  Task<IoResult<Connection>> accept();

  // Closes every connection and the socket, and withdraws the published address. The last handle
  // going away does the same. Callable from any thread.
  void close();

  explicit operator bool() const { return e_ != nullptr; }

 private:
  std::shared_ptr<detail::EndpointCore> e_;
  std::shared_ptr<detail::EndpointUse> use_;
};

}  // namespace kiv::platform::quic
