// Socket addresses in the form the system's socket calls and ngtcp2's paths take. Private to the
// platform library; implemented in udp_io_posix.cc with the endpoint's socket calls.
#pragma once

#include <sys/socket.h>

#include "platform/quic/endpoint_addr.h"

namespace kiv::platform::quic::detail {

SocketAddress from_sockaddr(const sockaddr* sa);
socklen_t to_sockaddr(const SocketAddress& a, sockaddr_storage* out);

}  // namespace kiv::platform::quic::detail
