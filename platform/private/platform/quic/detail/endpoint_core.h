// The endpoint: its UDP socket, the routing of datagrams to connections by connection id, and the
// queue of accepted connections. Private to the platform library.
#pragma once

#include <sys/socket.h>

#include <asio/ip/udp.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/quic/detail/conn_core.h"

namespace kiv::platform::quic::detail {

struct EndpointUse {
  explicit EndpointUse(std::shared_ptr<EndpointCore> core) : e(std::move(core)) {}
  ~EndpointUse();
  std::shared_ptr<EndpointCore> e;
};

struct EndpointCore : std::enable_shared_from_this<EndpointCore> {
  EndpointCore(Runtime& runtime, EndpointSecret s, EndpointOptions o)
      : rt(&runtime),
        ex(runtime.executor()),
        secret(std::move(s)),
        id(secret.public_id()),
        opts(std::move(o)),
        sock(ex) {}

  // Opens the UDP socket bound to opts.bind and records where it is bound.
  IoResult<void> open_socket();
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

}  // namespace kiv::platform::quic::detail
