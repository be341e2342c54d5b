/*
 * Turns a plain name into a socket file path in a private runtime directory and runs blocking
 * stream connections over it. Both connect and bind go through local_socket_path, which checks the
 * name and the directory, and address_of, which builds the system address. A connection's
 * descriptor sits in one shared SocketFd, so a stream or its two halves close it when the last
 * holder goes. The listener takes over a stale socket file on bind, drops peers of other users on
 * accept, and removes its own file when destroyed.
 */
#include "platform/localsocket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/detail/fd_posix.h"

namespace kiv::platform {

namespace detail {
struct SocketFd {
  int fd;
  explicit SocketFd(int f) : fd(f) {}
  ~SocketFd() {
    if (fd >= 0) ::close(fd);
  }
  SocketFd(const SocketFd&) = delete;
  SocketFd& operator=(const SocketFd&) = delete;
};

// dev and ino record which file bind made at path, so the destructor can tell it from a later one
// of the same name.
struct ListenerSocket {
  Fd fd;
  std::string path;
  uint64_t dev = 0;
  uint64_t ino = 0;

  ~ListenerSocket() {
    fd.reset();
    // Remove the socket file only if it is still ours (not replaced by a later listener).
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino)
      ::unlink(path.c_str());
  }
};
}  // namespace detail

namespace {

IoError invalid_name(std::string_view name, const char* why) {
  return IoError(IoErrorKind::InvalidInput,
                 "invalid local socket name \"" + std::string(name) + "\": " + why);
}

// Creates (0700) or checks the per-user directory that holds the socket files.
IoResult<std::string> runtime_dir() {
  std::string dir;
  // An empty variable counts as unset. The fallback lies in a directory that users may share,
  // hence the uid in its name.
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg != nullptr && *xdg != '\0') {
    dir = std::string(xdg) + "/kiv-core";
  } else {
    const char* tmp = std::getenv("TMPDIR");
    dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kiv-core-" +
          std::to_string(::getuid());
  }
  // Makes one level only, so the parent must exist; a directory already there goes on to the
  // checks below.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return tl::unexpected(IoError::from_errno(errno, dir));
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return tl::unexpected(IoError::from_errno(errno, dir));
  // Any group or other bit is refused, not repaired: 0750 & 0077 leaves 0050.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 0077) != 0) {
    return io_err(IoErrorKind::PermissionDenied,
                  "local socket directory " + dir +
                      " is not a private directory of this user (owner and mode 0700 required)");
  }
  return dir;
}

IoResult<sockaddr_un> address_of(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // One byte must stay for the terminating zero that the zeroed addr supplies: with Linux's
  // 108-byte sun_path, 107 bytes is the longest path.
  if (path.size() >= sizeof(addr.sun_path))
    return io_err(IoErrorKind::InvalidInput, "local socket path too long: " + path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

IoResult<int> connect_path(const std::string& path) {
  auto addr = address_of(path);
  if (!addr) return tl::unexpected(addr.error());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return io_errno(errno);
  while (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    return io_errno(err);
  }
  return fd;
}

IoResult<size_t> fd_read(int fd, std::span<uint8_t> buf) {
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    // A peer that went away reads as end of stream.
    if (errno == ECONNRESET) return size_t{0};
    return io_errno(errno);
  }
}

// On a blocking socket EAGAIN means the send timeout ran out; write_vectored_until passes it in
// when its deadline is over.
IoError write_error(int err) {
  if (err == EAGAIN || err == EWOULDBLOCK)
    return IoError(IoErrorKind::TimedOut, "local socket write timed out");
  return IoError::from_errno(err);
}

IoResult<size_t> fd_write(int fd, std::span<const uint8_t> buf) {
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE, which
    // would end the process by default.
    ssize_t n = ::send(fd, buf.data(), buf.size(), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return tl::unexpected(write_error(errno));
  }
}

// Leaves the descriptor open, so a thread blocked on it wakes up without the number being reused
// under it; the last SocketFd holder closes it.
void fd_shutdown(const std::shared_ptr<detail::SocketFd>& fd) {
  if (fd) ::shutdown(fd->fd, SHUT_RDWR);
}

}  // namespace

IoResult<std::string> local_socket_path(std::string_view name) {
  if (name.empty()) return tl::unexpected(invalid_name(name, "empty"));
  if (name == "." || name == "..") return tl::unexpected(invalid_name(name, "not a file name"));
  // A slash would lead out of the runtime directory, and a zero byte would cut the path short in
  // the system call.
  if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos)
    return tl::unexpected(invalid_name(name, "must be one plain file-name component"));
  auto dir = runtime_dir();
  if (!dir) return dir;
  std::string path = *dir + "/" + std::string(name);
  if (path.size() >= sizeof(sockaddr_un::sun_path))
    return tl::unexpected(invalid_name(name, "too long for a socket path"));
  return path;
}

bool is_transient_accept_error(const IoError& e) {
  if (!e.os_code) return false;
  switch (*e.os_code) {
    case EINTR:
    case ECONNABORTED:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EPROTO:
    case EPERM:
      return true;
    default:
      return false;
  }
}

// ----- streams

IoResult<size_t> LocalSendHalf::write(std::span<const uint8_t> buf) {
  return fd_write(fd_->fd, buf);
}
namespace {

// Sends from up to kMaxWriteBuffers buffers with one sendmsg, retried when interrupted.
ssize_t send_buffers(int fd, std::span<const std::span<const uint8_t>> bufs, int flags) {
  std::array<iovec, LocalSendHalf::kMaxWriteBuffers> iov;
  // Of 100 buffers the first 64 are offered; the caller learns from the byte count what to send
  // next.
  const size_t count = std::min(bufs.size(), LocalSendHalf::kMaxWriteBuffers);
  for (size_t i = 0; i < count; ++i)
    iov[i] = iovec{const_cast<uint8_t*>(bufs[i].data()), bufs[i].size()};
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = count;
  for (;;) {
    ssize_t n = ::sendmsg(fd, &msg, flags | MSG_NOSIGNAL);
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace

IoResult<size_t> LocalSendHalf::write_vectored(std::span<const std::span<const uint8_t>> bufs) {
  ssize_t n = send_buffers(fd_->fd, bufs, 0);
  if (n < 0) return tl::unexpected(write_error(errno));
  return static_cast<size_t>(n);
}

IoResult<size_t> LocalSendHalf::write_vectored_until(
    std::span<const std::span<const uint8_t>> bufs,
    std::chrono::steady_clock::time_point deadline) {
  // Never blocks in the send itself (a blocking send waits afresh for every piece of room the
  // peer makes, so its own timeout bounds no whole write); the wait is one poll up to the deadline.
  for (;;) {
    // Tried before the deadline is looked at, so a deadline already past still sends what fits.
    ssize_t n = send_buffers(fd_->fd, bufs, MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EAGAIN && errno != EWOULDBLOCK) return tl::unexpected(write_error(errno));
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero())
      return tl::unexpected(write_error(EAGAIN));
    // Whole milliseconds, rounded up, so a wait never ends just short of the deadline.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    pollfd p{fd_->fd, POLLOUT, 0};
    // Rounding down would turn 0.4 ms into a poll of 0 and a busy loop. The cap fits poll's int; a
    // longer wait just goes round again, as does a wake-up or a timeout, with left computed anew.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(ms, INT32_MAX)));
    if (ready < 0 && errno != EINTR) return tl::unexpected(IoError::from_errno(errno));
  }
}
IoResult<size_t> LocalSendHalf::try_write(std::span<const uint8_t> buf) {
  for (;;) {
    ssize_t n = ::send(fd_->fd, buf.data(), buf.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    if (errno != EINTR) return tl::unexpected(write_error(errno));
  }
}
void LocalSendHalf::shutdown_both() {
  fd_shutdown(fd_);
}
// 1500 ms becomes 1 s and 500000 us. The option belongs to the socket, so it also bounds
// write_vectored, but not the MSG_DONTWAIT sends.
IoResult<void> LocalSendHalf::set_send_timeout(std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(fd_->fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return io_errno(errno);
  return {};
}

IoResult<size_t> LocalRecvHalf::read(std::span<uint8_t> buf) {
  return fd_read(fd_->fd, buf);
}

IoResult<LocalStream> LocalStream::connect(std::string_view name) {
  auto path = local_socket_path(name);
  if (!path) return tl::unexpected(path.error());
  auto fd = connect_path(*path);
  if (!fd) return tl::unexpected(fd.error());
  return LocalStream(std::make_shared<detail::SocketFd>(*fd));
}

IoResult<size_t> LocalStream::read(std::span<uint8_t> buf) {
  return fd_read(fd_->fd, buf);
}
IoResult<size_t> LocalStream::write(std::span<const uint8_t> buf) {
  return fd_write(fd_->fd, buf);
}
void LocalStream::shutdown_both() {
  fd_shutdown(fd_);
}

// Both halves share the SocketFd. The emptied stream must not read or write afterwards, as those
// dereference fd_.
std::pair<LocalRecvHalf, LocalSendHalf> LocalStream::split() && {
  auto fd = std::move(fd_);
  return {LocalRecvHalf(fd), LocalSendHalf(fd)};
}

// ----- listener

IoResult<LocalListener> LocalListener::bind(std::string_view name) {
  auto path = local_socket_path(name);
  if (!path) return tl::unexpected(path.error());
  auto addr = address_of(*path);
  if (!addr) return tl::unexpected(addr.error());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return io_errno(errno);
  // At most two tries: only the first may remove a stale file, so a second EADDRINUSE is reported.
  for (int attempt = 0;; ++attempt) {
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) == 0) break;
    int err = errno;
    if (err == EADDRINUSE && attempt == 0) {
      // A file is there: replace it only when nothing listens on it any more.
      auto probe = connect_path(*path);
      // A probe that connects proves a live listener, which sees one connection that ends at once.
      // ECONNREFUSED means nobody listens on the file.
      if (probe) {
        ::close(*probe);
      } else if (probe.error().os_code == ECONNREFUSED) {
        ::unlink(path->c_str());
        continue;
      }
    }
    ::close(fd);
    if (err == EADDRINUSE)
      return io_err(IoErrorKind::AddrInUse, "local socket name in use: " + std::string(name));
    return tl::unexpected(IoError::from_errno(err, *path));
  }
  if (::listen(fd, 128) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(path->c_str());
    return io_errno(err);
  }
  struct stat st {};
  ::stat(path->c_str(), &st);
  auto sock = std::make_unique<detail::ListenerSocket>();
  sock->fd.reset(fd);
  sock->path = *path;
  sock->dev = st.st_dev;
  sock->ino = st.st_ino;
  return LocalListener(std::move(sock));
}

IoResult<LocalStream> LocalListener::accept() {
  for (;;) {
    // A moved-from listener passes -1, so accept4 fails with EBADF and the loop ends with an
    // error.
    int c = ::accept4(sock_ ? sock_->fd.get() : -1, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR) continue;
      return io_errno(errno);
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    // A peer whose credentials cannot be read is dropped like one of another user.
    if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
      ::close(c);  // another user's process: not ours to serve
      continue;
    }
    return LocalStream(std::make_shared<detail::SocketFd>(c));
  }
}

LocalListener::LocalListener(std::unique_ptr<detail::ListenerSocket> sock)
    : sock_(std::move(sock)) {}
LocalListener::LocalListener(LocalListener&& o) noexcept = default;
// Assigning over a listener destroys the ListenerSocket it held, which closes it and removes its
// file.
LocalListener& LocalListener::operator=(LocalListener&& o) noexcept = default;
LocalListener::~LocalListener() = default;

const std::string& LocalListener::path() const {
  // Static, so the reference returned for a moved-from listener stays valid.
  static const std::string none;
  return sock_ ? sock_->path : none;
}

}  // namespace kiv::platform
