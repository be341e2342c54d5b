// UDP datagram sockets over IPv4: the client side of a one-datagram query (the ceremony clock's
// SNTP request) and the few calls a small local server needs (the tests' fake time server).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/io_error.h"

namespace kiv::platform {

namespace detail {
struct UdpFd;  // the socket's descriptor
}

// Where a datagram came from (or goes to): an IPv4 address and a port.
struct UdpPeer {
  std::array<uint8_t, 4> ip{};
  uint16_t port = 0;
};

class UdpSocket {
 public:
  UdpSocket(UdpSocket&& o) noexcept;
  UdpSocket& operator=(UdpSocket&& o) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket();

  // A close-on-exec socket bound to ip:port (port 0: chosen by the system).
  static IoResult<UdpSocket> bind_v4(std::array<uint8_t, 4> ip, uint16_t port);

  // Both the receive and the send time limit.
  IoResult<void> set_timeouts(std::chrono::milliseconds limit);
  IoResult<uint16_t> local_port() const;

  // Resolves "host:port" with the system resolver (IPv4 answers, as the socket is IPv4) and
  // connects the socket to the first address of the answer: from then on send() goes there and
  // only datagrams from there are received. A text without a colon, or a port that is not a
  // number, fails.
  IoResult<void> connect_host(std::string_view host_port);
  // One datagram to the connected address.
  IoResult<void> send(std::span<const uint8_t> data);
  IoResult<void> send_to(const UdpPeer& peer, std::span<const uint8_t> data);
  // One datagram, truncated to buf's size; its length as received (at most buf.size()). Waits at
  // most the receive time limit (a TimedOut or WouldBlock error when it passes).
  IoResult<size_t> recv(std::span<uint8_t> buf);
  IoResult<size_t> recv_from(std::span<uint8_t> buf, UdpPeer& from);

 private:
  explicit UdpSocket(std::unique_ptr<detail::UdpFd> fd);

  std::unique_ptr<detail::UdpFd> fd_;
};

}  // namespace kiv::platform
