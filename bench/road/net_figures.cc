/*
 * Measures one stream from a brain through an in-process broker and its network host to a QUIC
 * peer, also in this process. The peer's receiver starts first on its own runtime, then the broker
 * is bound and served on a detached thread, and a brain dials the peer, opens a stream and sends
 * the pattern. The clock stops when the receiver reports how many bytes it verified. Any error
 * between connecting and that report is held back until the peer is closed and the socket file
 * removed.
 */
#include "road/net_figures.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/thread.h"
#include "kiv-daemon/brain/brain.h"
#include "kiv-daemon/broker/broker.h"
#include "kiv-daemon/network/nethost.h"
#include "kiv-net/net/endpoint.h"
#include "platform/quic/endpoint_addr_json.h"
#include "road/quic_figures.h"

namespace kiv::bench {

namespace {

using Clock = std::chrono::steady_clock;
using daemon::Brain;

// The first event of kind E; an "error" event or a read failure throws.
template <class E>
E await_event(Brain& brain, const char* what) {
  // Events of other kinds are dropped while waiting, so a caller must not need them later.
  for (;;) {
    auto ev = brain.next_event();
    if (!ev) throw std::runtime_error(std::string(what) + ": " + ev.error().message);
    if (auto* e = std::get_if<E>(&*ev)) return *e;
    if (auto* err = std::get_if<daemon::ErrorEvent>(&*ev))
      throw std::runtime_error(std::string(what) + ": " + err->message);
  }
}

}  // namespace

double net_stream_mbps(const std::filesystem::path& dir, uint64_t total) {
  constexpr size_t kBlock = 64 << 10;  // data per request
  const auto pattern = stream_pattern();

  platform::Runtime peer_rt({"bench-peer", 1});
  platform::quic::EndpointOptions po;
  po.accept_alpns = {std::string(net::MESH_ALPN)};
  auto peer =
      platform::quic::Endpoint::bind(peer_rt, platform::quic::EndpointSecret::generate(), po);
  if (!peer) throw std::runtime_error("peer bind: " + peer.error().message);
  // The receiver runs on its own thread because this one goes on to dial and send. It borrows
  // peer_rt and peer, which are declared earlier and so outlive the future.
  auto received = std::async(std::launch::async, [&] {
    return platform::block_on(peer_rt, receive_pattern_stream(*peer, false));
  });

  auto host = daemon::NetHost::create(platform::quic::EndpointSecret::generate(), {});
  if (!host) throw std::runtime_error("network host: " + host.error().to_string());
  static std::atomic<int> counter{0};
  const std::string name =
      "kiv-bench-net-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".sock";
  auto broker = daemon::Broker::bind_with(name, dir / "net-effects.log", *host, 4096);
  if (!broker) throw std::runtime_error("broker bind: " + broker.error().message);
  const std::string socket_file = (*broker)->listener.path();
  // The lambda holds its own copy of the broker handle, since the detached thread runs on after
  // this function returns.
  spawn_detached("bench-serve", [b = *broker] { (void)daemon::Broker::serve(b); });

  double mbps = 0;
  // The message is kept, not thrown on, so that success and failure both pass through the cleanup
  // below.
  std::string failure;
  try {
    auto brain = Brain::connect(name, 0);
    if (!brain) throw std::runtime_error("connect: " + brain.error().message);
    if (!brain->send("net-dial", {{"addr", platform::quic::to_json(peer->addr())}}))
      throw std::runtime_error("net-dial: write failed");
    const uint64_t conn = await_event<daemon::NetDialed>(*brain, "net-dial").conn_id;
    if (!brain->send("net-stream-open", {{"conn_id", conn}}))
      throw std::runtime_error("net-stream-open: write failed");
    const uint64_t stream =
        await_event<daemon::NetStreamOpened>(*brain, "net-stream-open").stream_id;

    // The brain's own cost (encoding each request) is part of the figure, as it is for a user's.
    const auto start = Clock::now();
    // The last request carries the end flag. With total = 100000 the first sends 65536 bytes
    // without it, the second the remaining 34464 with it.
    for (uint64_t off = 0; off < total; off += kBlock) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kBlock, total - off));
      // The offset is reduced to its place within one period, so the pattern must extend at least
      // a block beyond any such start.
      if (!brain->stream_send(stream, pattern.subspan(off % kStreamPeriod, n), off + n == total))
        throw std::runtime_error("net-stream-send: write failed");
    }
    // Blocks until the peer is done, so the time covers delivery and not just the handing over of
    // requests.
    const uint64_t got = received.get();
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    if (got != total) {
      throw std::runtime_error("net stream: the peer verified " + std::to_string(got) + " of " +
                               std::to_string(total) + " bytes");
    }
    mbps = static_cast<double>(total) / 1e6 / secs;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  peer->close();
  // After a successful get the future is no longer valid; this wait is for the failure path, where
  // the receiver may still be running. Closing the peer comes first so that it is not left waiting
  // for data.
  if (received.valid()) received.wait();
  // The broker serves on until the process ends; its socket file goes now.
  std::error_code ec;
  std::filesystem::remove(socket_file, ec);
  if (!failure.empty()) throw std::runtime_error(failure);
  return mbps;
}

}  // namespace kiv::bench
