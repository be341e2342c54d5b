/*
 * Sends and receives single IPv4 datagrams through blocking socket calls and returns failures as
 * error values. The descriptor sits in a heap-held UdpFd, created by bind_v4 and handed on by a
 * move. A client binds, sets its time limits, connects with connect_host and then uses send and
 * recv; a server skips the connect and answers with send_to the peer that recv_from filled in.
 * Without set_timeouts, a receive waits until a datagram or an error arrives.
 */
#include "platform/udp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "base/text.h"
#include "platform/detail/fd_posix.h"

namespace kiv::platform {

namespace detail {
struct UdpFd {
  Fd fd;
};
}  // namespace detail

UdpSocket::UdpSocket(std::unique_ptr<detail::UdpFd> fd) : fd_(std::move(fd)) {}
// Defaulted here and not in the header, since deleting a UdpFd through unique_ptr needs its
// complete type.
UdpSocket::UdpSocket(UdpSocket&& o) noexcept = default;
UdpSocket& UdpSocket::operator=(UdpSocket&& o) noexcept = default;
UdpSocket::~UdpSocket() = default;

namespace {
// A socket moved from has no descriptor: calls on it fail as on a closed one.
int fd_of(const std::unique_ptr<detail::UdpFd>& h) {
  return h ? h->fd.get() : -1;
}
}  // namespace

namespace {
sockaddr_in to_sockaddr(const UdpPeer& p) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(p.port);
  std::memcpy(&sa.sin_addr, p.ip.data(), 4);
  return sa;
}

// To `sa`, or to the connected address when `sa` is null.
IoResult<void> send_datagram(int fd, const sockaddr_in* sa, std::span<const uint8_t> data) {
  // A null address with length 0 makes sendto use the connected peer; on an unconnected socket
  // that is an error.
  ssize_t n = ::sendto(fd, data.data(), data.size(), MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(sa), sa != nullptr ? sizeof *sa : 0);
  if (n < 0) return io_errno(errno);
  if (static_cast<size_t>(n) != data.size())
    return io_err(IoErrorKind::WriteZero, "datagram not sent whole");
  return {};
}
}  // namespace

IoResult<UdpSocket> UdpSocket::bind_v4(std::array<uint8_t, 4> ip, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return io_errno(errno);
  // `s` takes ownership before bind, so the early return below needs no close of its own. The
  // error is built from errno before `s` is destroyed.
  UdpSocket s(std::make_unique<detail::UdpFd>(detail::UdpFd{Fd(fd)}));
  sockaddr_in sa = to_sockaddr(UdpPeer{ip, port});
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return io_errno(errno);
  return s;
}

// 1500 ms becomes 1 s and 500000 us. A limit of 0 means no time limit to the kernel, not an
// immediate return.
IoResult<void> UdpSocket::set_timeouts(std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  if (::setsockopt(fd_of(fd_), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
    return io_errno(errno);
  if (::setsockopt(fd_of(fd_), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
    return io_errno(errno);
  return {};
}

IoResult<uint16_t> UdpSocket::local_port() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd_of(fd_), reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    return io_errno(errno);
  return ntohs(sa.sin_port);
}

IoResult<void> UdpSocket::connect_host(std::string_view host_port) {
  // The last colon splits, so everything before it goes to the resolver as the host.
  size_t colon = host_port.rfind(':');
  if (colon == std::string_view::npos)
    return io_err(IoErrorKind::InvalidInput, "server address has no port");
  std::string host(host_port.substr(0, colon));
  std::string_view port_text = host_port.substr(colon + 1);
  auto port = parse_u64(port_text);
  // 65535 passes and 65536 is refused, which keeps the cast to uint16_t below lossless.
  if (!port || *port > 65535)
    return io_err(IoErrorKind::InvalidInput, "server port is not a number");
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  // No service is passed, so the answers carry no port; it is filled in after the copy. The
  // AF_INET hint is what makes copying the answer into a sockaddr_in valid.
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || res == nullptr) {
    if (res != nullptr) ::freeaddrinfo(res);
    return io_err(IoErrorKind::NotFound, std::string("name not resolved: ") + ::gai_strerror(rc));
  }
  sockaddr_in sa{};
  std::memcpy(&sa, res->ai_addr, sizeof sa);
  ::freeaddrinfo(res);
  sa.sin_port = htons(static_cast<uint16_t>(*port));
  if (::connect(fd_of(fd_), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0)
    return io_errno(errno);
  return {};
}

IoResult<void> UdpSocket::send(std::span<const uint8_t> data) {
  return send_datagram(fd_of(fd_), nullptr, data);
}

IoResult<void> UdpSocket::send_to(const UdpPeer& peer, std::span<const uint8_t> data) {
  sockaddr_in sa = to_sockaddr(peer);
  return send_datagram(fd_of(fd_), &sa, data);
}

IoResult<size_t> UdpSocket::recv(std::span<uint8_t> buf) {
  for (;;) {
    ssize_t n = ::recv(fd_of(fd_), buf.data(), buf.size(), 0);
    // 0 is an empty datagram, not an end of data. A wait interrupted by a signal (EINTR) is simply
    // started again.
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return io_errno(errno);
  }
}

IoResult<size_t> UdpSocket::recv_from(std::span<uint8_t> buf, UdpPeer& from) {
  for (;;) {
    // Set up anew in each round, because recvfrom changes the length. `from` is written only on
    // success.
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ssize_t n =
        ::recvfrom(fd_of(fd_), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&sa), &len);
    if (n >= 0) {
      std::memcpy(from.ip.data(), &sa.sin_addr, 4);
      from.port = ntohs(sa.sin_port);
      return static_cast<size_t>(n);
    }
    if (errno != EINTR) return io_errno(errno);
  }
}

}  // namespace kiv::platform
