// Bytes sent but not yet acknowledged stay readable for ngtcp2, which sends them again when
// packets are lost, even after the application ends the send side early.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/async/task_set.h"
#include "platform/udp.h"
#include "quic_fixture.h"

namespace kiv::platform::quic {
namespace {

using namespace std::chrono_literals;

// A UDP relay on loopback between a client and one server: it forwards every datagram, except
// that while `dropping` it discards (and counts) those from the client, so the client's packets
// are lost and it must send their data again.
class LossyRelay {
 public:
  explicit LossyRelay(uint16_t server_port) : server_{{127, 0, 0, 1}, server_port} {
    auto sock = UdpSocket::bind_v4({127, 0, 0, 1}, 0);
    if (!sock) throw std::runtime_error("relay bind: " + sock.error().message);
    if (auto t = sock->set_timeouts(20ms); !t)
      throw std::runtime_error("relay timeouts: " + t.error().message);
    auto port = sock->local_port();
    if (!port) throw std::runtime_error("relay port: " + port.error().message);
    port_ = *port;
    sock_.emplace(std::move(*sock));
    thread_ = std::thread([this] { run(); });
  }
  ~LossyRelay() {
    stop_ = true;
    thread_.join();
  }
  LossyRelay(const LossyRelay&) = delete;
  LossyRelay& operator=(const LossyRelay&) = delete;

  uint16_t port() const { return port_; }
  std::atomic<bool> dropping{false};
  std::atomic<uint64_t> dropped{0};

 private:
  void run() {
    std::vector<uint8_t> buf(65536);
    std::optional<UdpPeer> client;
    while (!stop_) {
      UdpPeer from;
      auto n = sock_->recv_from(buf, from);
      if (!n) continue;  // the time limit: look at stop_ again
      std::span<const uint8_t> d(buf.data(), *n);
      if (from.ip == server_.ip && from.port == server_.port) {
        if (client) (void)sock_->send_to(*client, d);
        continue;
      }
      client = from;
      if (dropping) {
        ++dropped;
      } else {
        (void)sock_->send_to(server_, d);
      }
    }
  }

  UdpPeer server_;
  uint16_t port_ = 0;
  std::optional<UdpSocket> sock_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Waits (bounded) until the relay has dropped at least `n` datagrams.
Task<bool> dropped_at_least(LossyRelay& relay, uint64_t n) {
  for (int i = 0; i < 10000 && relay.dropped < n; ++i)
    co_await sleep(1ms);
  co_return relay.dropped >= n;
}

TEST(QuicResend, LostDataOfAResetSendSideIsSentAgainFromLiveBytes) {
  Runtime rt;
  Endpoint server = bind_endpoint(rt, accepting());
  Endpoint client = bind_endpoint(rt);
  auto server_ip = server.addr().ip_addrs();
  ASSERT_FALSE(server_ip.empty());
  LossyRelay relay(server_ip.front().port);
  EndpointAddr via_relay{server.addr().id, {SocketAddress::v4({127, 0, 0, 1}, relay.port())}};
  block_on(rt,
           [](Endpoint server, Endpoint client, EndpointAddr via, LossyRelay& relay) -> Task<void> {
             TaskSet<IoResult<Connection>> set(co_await asio::this_coro::executor);
             set.spawn(server.accept());
             auto a = co_await client.connect(via, kTestAlpn);
             CO_ASSERT_OK(a);
             auto b = co_await set.join_next();
             CO_ASSERT_TRUE(b && b->has_value() && **b);
             Connection accepted = std::move(***b);

             // Everything the client sends from now on is lost: the stream's bytes go out,
             // unacknowledged.
             relay.dropping = true;
             auto bi = co_await a->open_bi();
             CO_ASSERT_OK(bi);
             {
               // The written bytes leave with this scope, as a caller's buffer would.
               auto data = pattern(200000);
               auto written = co_await bi->send.write_all(data);
               CO_ASSERT_OK(written);
             }
             bool sent = co_await dropped_at_least(relay, 8);
             CO_ASSERT_TRUE(sent);
             // The send side ends early while ngtcp2 still holds the sent bytes as unacknowledged;
             // its probe timeouts then send lost data again.
             CO_ASSERT_OK(bi->send.reset(7));
             uint64_t at_reset = relay.dropped;
             bool resent = co_await dropped_at_least(relay, at_reset + 4);
             CO_ASSERT_TRUE(resent);
             relay.dropping = false;

             // The connection serves on. The server may see the reset stream (its data arrived
             // before the
             // reset) or not (ngtcp2 does not open a stream that a RESET_STREAM is the first news
             // of).
             auto again = co_await a->open_bi();
             CO_ASSERT_OK(again);
             auto ping = pattern(1000, 3);
             auto pinged = co_await again->send.write_all(ping);
             CO_ASSERT_OK(pinged);
             CO_ASSERT_OK(again->send.finish());
             for (int streams = 0; streams < 2; ++streams) {
               auto peer = co_await with_timeout(10s, accepted.accept_bi());
               CO_ASSERT_TRUE(peer.has_value() && peer->has_value());
               auto got = co_await with_timeout(10s, read_to_end((*peer)->recv));
               CO_ASSERT_TRUE(got.has_value());
               if (got->has_value()) {
                 EXPECT_EQ(**got, ping);
                 co_return;
               }
               EXPECT_EQ(got->error().message, "stream reset by peer: error code 7");
             }
             ADD_FAILURE() << "the stream written after the reset did not arrive";
           }(server, client, via_relay, relay));
}

}  // namespace
}  // namespace kiv::platform::quic
