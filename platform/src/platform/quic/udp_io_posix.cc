// The endpoint's UDP I/O on POSIX sockets: opening the socket, reading datagrams (coalesced ones
// too, with UDP_GRO), sending packets (in segmented sends, with UDP_SEGMENT, where the kernel
// takes them) and the addresses of this host's interfaces.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/quic/detail/endpoint_core.h"
#include "platform/quic/detail/udp_io.h"

namespace kiv::platform::quic::detail {

// Any family but AF_INET6 is read as IPv4, so callers must pass one of the two; interface_addrs
// filters by family first. For IPv4 only the first 4 bytes of `ip` are written and the rest keep
// their defaults. Address bytes stay in network order, and only the port is swapped.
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

// Returns the length of the form written, which bind and the send calls need beside the pointer.
// The memset matters for the fields not set here, such as the IPv6 flow label and scope id, which
// thus go out as zero.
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

// Works on local variables and sets the members only once everything has succeeded, so a failed
// open leaves `fd`, `gro` and `local` as they were.
IoResult<void> EndpointCore::open_socket() {
  const SocketAddress& want = opts.bind;
  int fd = ::socket(want.v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return tl::unexpected(IoError::from_errno(errno, "udp socket"));
  // 4 << 20 is 4 MiB in each direction. The results are ignored: the kernel may cap the size, and
  // the socket works with smaller buffers too.
  int size = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  int on = 1;
  // A kernel without UDP_GRO refuses the option. That is no error: recv_loop then finds no segment
  // size and takes each read as one datagram.
  bool gro = ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
  sockaddr_storage sa;
  socklen_t salen = to_sockaddr(want, &sa);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), salen) != 0) {
    // Saved first, because close() may overwrite errno.
    int err = errno;
    ::close(fd);
    return tl::unexpected(IoError::from_errno(err, "bind " + want.to_string()));
  }
  // With port 0 the system picks the port at bind, so the real address is read back. The length
  // goes in as the room available and comes out as the size used.
  salen = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &salen);
  std::error_code ec;
  // Once assigned, the asio socket owns the descriptor; if that fails it is still ours to close.
  // The member `fd` is a plain copy for the direct system calls.
  sock.assign(want.v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return tl::unexpected(IoError(IoErrorKind::Other, "udp socket: " + ec.message()));
  }
  this->fd = fd;
  this->gro = gro;
  local = from_sockaddr(reinterpret_cast<sockaddr*>(&sa));
  local_sa = sa;
  local_salen = salen;
  return {};
}

// Uses asio only to learn that the socket is readable; the reads are direct recvmsg calls, which
// can also return the GRO control message.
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
    // At most 256 reads per wake-up, then back to the wait, so that a steady stream of packets
    // leaves room for other tasks on this thread.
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
          // A size of 0 must not become the step of the loop below, which would then never
          // advance.
          if (size > 0) segment = static_cast<size_t>(size);
        }
      }
      // For n = 3000 and segment = 1200 this hands over 1200, 1200 and 600 bytes. An empty
      // datagram (n = 0) hands over nothing. `closed` is tested before each one, as handling a
      // datagram may close the endpoint.
      for (size_t off = 0; off < static_cast<size_t>(n) && !closed; off += segment) {
        on_datagram(reinterpret_cast<sockaddr*>(&from), msg.msg_namelen, buf.data() + off,
                    std::min(segment, static_cast<size_t>(n) - off));
      }
      if (closed) co_return;
    }
  }
}

void EndpointCore::send_to(const sockaddr* to, socklen_t tolen, const uint8_t* data, size_t n) {
  if (fd < 0) return;
  // A full send buffer drops the packet: QUIC's loss recovery resends what mattered.
  (void)::sendto(fd, data, n, MSG_DONTWAIT | MSG_NOSIGNAL, to, tolen);
}

// Sends `data` as packets of `segment` bytes, the last one possibly shorter. `segment` must be
// above 0 and fit in 16 bits, the width of the kernel's option.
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
    // The retry takes the plain loop above because `gso` is now false, so the recursion is one
    // level deep.
    gso = false;  // no segmentation offload here: one packet per call from now on
    send_segments(to, tolen, data, n, segment);
  }
  // A full send buffer drops the batch: loss recovery resends what mattered.
}

// The result is never empty: a specific address is returned alone, and `bound` itself stands in
// when the list cannot be read or nothing in it fits.
std::vector<SocketAddress> interface_addrs(const SocketAddress& bound) {
  if (!bound.is_unspecified()) return {bound};
  std::vector<SocketAddress> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {bound};
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // An interface may be listed without an address.
    if (i->ifa_addr == nullptr) continue;
    int fam = i->ifa_addr->sa_family;
    if (fam != (bound.v6 ? AF_INET6 : AF_INET)) continue;
    SocketAddress a = from_sockaddr(i->ifa_addr);
    // The mask keeps the top two bits of the second byte, so fe80 to febf match and fec0 does not.
    // Such addresses need a scope id, which from_sockaddr does not carry over.
    if (a.v6 && a.ip[0] == 0xfe && (a.ip[1] & 0xc0) == 0x80) continue;  // link-local
    a.port = bound.port;
    out.push_back(a);
  }
  ::freeifaddrs(list);
  if (out.empty()) out.push_back(bound);
  return out;
}

}  // namespace kiv::platform::quic::detail
