// Local-socket IPC: a listener and a client by plain name, blocking duplex streams.
//
// On POSIX a name is a socket file in a private per-user runtime directory:
// $XDG_RUNTIME_DIR/kiv-core when XDG_RUNTIME_DIR is set, else <temp dir>/kiv-core-<uid>, created
// with mode 0700 and refused when another user owns it or others may write to it. A name must be
// one plain file-name component. Only peers of the same user are accepted.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/io_error.h"
#include "base/stream.h"

namespace kiv::platform {

namespace detail {
struct SocketFd;        // shared by a stream and its halves; closed when the last holder goes
struct ListenerSocket;  // the listening socket and the identity of its socket file
}  // namespace detail

// The send half of a connection. Shared by one connection's writers under their own lock.
class LocalSendHalf : public ByteWriter {
 public:
  explicit LocalSendHalf(std::shared_ptr<detail::SocketFd> fd) : fd_(std::move(fd)) {}
  IoResult<size_t> write(std::span<const uint8_t> buf) override;
  // Writes from several buffers, in order, in one call: how many bytes were taken in all (at most
  // the first kMaxWriteBuffers buffers are looked at), as write tells for one buffer.
  static constexpr size_t kMaxWriteBuffers = 64;
  IoResult<size_t> write_vectored(std::span<const std::span<const uint8_t>> bufs);
  // The same, blocking at most until `deadline` for the peer to make room: a TimedOut error when
  // nothing could be written by then. A deadline that has passed still takes what fits at once.
  IoResult<size_t> write_vectored_until(std::span<const std::span<const uint8_t>> bufs,
                                        std::chrono::steady_clock::time_point deadline);
  // Writes what the socket takes at once, never waiting: how many bytes that was (0 when it takes
  // nothing now).
  IoResult<size_t> try_write(std::span<const uint8_t> buf);
  // Ends both directions at once: the peer sees end of stream, blocked reads and writes on this
  // connection return.
  void shutdown_both();
  // Bounds how long one write may block on a peer that stops reading (0: no bound).
  IoResult<void> set_send_timeout(std::chrono::milliseconds timeout);

 private:
  std::shared_ptr<detail::SocketFd> fd_;
};

// The receive half of a connection: a peer that closed (or reset) its end reads as end of stream.
class LocalRecvHalf : public ByteReader {
 public:
  explicit LocalRecvHalf(std::shared_ptr<detail::SocketFd> fd) : fd_(std::move(fd)) {}
  IoResult<size_t> read(std::span<uint8_t> buf) override;

 private:
  std::shared_ptr<detail::SocketFd> fd_;
};

class LocalStream : public ByteReader, public ByteWriter {
 public:
  explicit LocalStream(std::shared_ptr<detail::SocketFd> fd) : fd_(std::move(fd)) {}

  // Connects to the listener of `name`; fails when none listens.
  static IoResult<LocalStream> connect(std::string_view name);

  IoResult<size_t> read(std::span<uint8_t> buf) override;
  IoResult<size_t> write(std::span<const uint8_t> buf) override;
  void shutdown_both();

  // Splits into halves usable from two threads; the stream itself is left empty.
  std::pair<LocalRecvHalf, LocalSendHalf> split() &&;

 private:
  std::shared_ptr<detail::SocketFd> fd_;
};

class LocalListener {
 public:
  LocalListener(LocalListener&&) noexcept;
  LocalListener& operator=(LocalListener&&) noexcept;
  ~LocalListener();  // removes its socket file

  // Binds `name`. A socket file left by a listener that is gone is replaced; a live listener of
  // the same name is an AddrInUse error.
  static IoResult<LocalListener> bind(std::string_view name);

  // Waits for the next connection from a peer of this user; connections of other users are
  // closed at once and waiting goes on.
  IoResult<LocalStream> accept();

  const std::string& path() const;

 private:
  explicit LocalListener(std::unique_ptr<detail::ListenerSocket> sock);

  std::unique_ptr<detail::ListenerSocket> sock_;
};

// The socket file path for `name`, creating the runtime directory when needed.
IoResult<std::string> local_socket_path(std::string_view name);

// Whether an accept error is passing (out of descriptors or memory, an aborted connection), so an
// accept loop should pause and go on, rather than an error of the listener itself.
bool is_transient_accept_error(const IoError& e);

}  // namespace kiv::platform
