// The endpoint helpers on loopback: ids, addresses, the mesh connect and its failure text.
#include <gtest/gtest.h>

#include "kiv-net/net/endpoint.h"
#include "platform/async/task_set.h"

namespace kiv::net {
namespace {

// Binds real QUIC endpoints and compares what the endpoint helpers say about ids, addresses and
// connections with the endpoints' own answers. Every endpoint comes from bind with a freshly
// generated secret, so its id cannot be a constant in a test. In the mesh connect test, acceptor
// and dialer run as two coroutines, and a one-byte echo orders their steps before the dialer
// closes.
quic::Endpoint bind(platform::Runtime& rt, std::vector<std::string> alpns = {}) {
  quic::EndpointOptions o;
  o.accept_alpns = std::move(alpns);
  o.handshake_timeout = std::chrono::milliseconds(3000);
  auto ep = quic::Endpoint::bind(rt, quic::EndpointSecret::generate(), std::move(o));
  // Throws because the fatal gtest assertions need a function that returns void.
  if (!ep) throw std::runtime_error(ep.error().message);
  return *ep;
}

TEST(Endpoint, OwnIdIsTheKeyInLowerCaseHex) {
  platform::Runtime rt;
  quic::Endpoint ep = bind(rt);
  const std::string hex = local_id_hex(ep);
  // Two digits for each byte of a 32-byte key.
  EXPECT_EQ(hex.size(), 64u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(hex, proto::public_key_hex(local_public_key(ep)));
  EXPECT_EQ(hex, ep.id().to_hex());
  EXPECT_EQ(local_endpoint_addr(ep).id, ep.id());
  EXPECT_FALSE(local_endpoint_addr(ep).addrs.empty());
}

TEST(Endpoint, MeshConnectReachesTheAcceptorAndNamesItsAddress) {
  platform::Runtime rt;
  quic::Endpoint server = bind(rt, {std::string(MESH_ALPN)});
  quic::Endpoint client = bind(rt);
  platform::block_on(rt, [](quic::Endpoint server, quic::Endpoint client) -> Task<void> {
    platform::TaskSet<void> tasks(co_await asio::this_coro::executor);
    // The server is a parameter, not a capture: the coroutine frame keeps parameters, while the
    // lambda object is gone after this statement.
    tasks.spawn([](quic::Endpoint server) -> Task<void> {
      auto conn = co_await server.accept();
      EXPECT_TRUE(conn);
      // ASSERT_TRUE would expand to a plain return, which a coroutine does not allow.
      if (!conn) co_return;
      EXPECT_EQ(conn->alpn(), MESH_ALPN);
      auto bi = co_await accept_bi_future(*conn);
      EXPECT_TRUE(bi);
      if (!bi) co_return;
      // Echo one byte, so the dialer closes only once this side has its connection.
      std::array<uint8_t, 1> b{};
      auto got = co_await bi->recv.read_exact(b);
      EXPECT_TRUE(got);
      auto echoed = co_await bi->send.write_all(b);
      EXPECT_TRUE(echoed);
      co_await conn->closed();
    }(server));
    auto conn = co_await connect_mesh(client, server.addr());
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    quic::EndpointAddr remote = remote_endpoint_addr(*conn);
    EXPECT_EQ(remote.id, server.id());
    EXPECT_EQ(remote.addrs, server.addr().addrs);
    EXPECT_EQ(proto::public_key_hex(*remote_public_key(*conn)), server.id().to_hex());
    auto bi = co_await open_bi_future(*conn);
    EXPECT_TRUE(bi);
    if (bi) {
      const std::vector<uint8_t> one{1};
      // Opening a QUIC stream sends nothing by itself, so the acceptor learns of the stream only
      // when this byte arrives.
      auto wrote = co_await bi->send.write_all(one);
      EXPECT_TRUE(wrote);
      std::array<uint8_t, 1> back{};
      auto got = co_await bi->recv.read_exact(back);
      EXPECT_TRUE(got);
    }
    // Ends the acceptor's wait in closed(); without it join_next would keep waiting for that task.
    conn->close(0, "done");
    (void)co_await tasks.join_next();
  }(server, client));
}

TEST(Endpoint, ConnectToAPeerWithoutTheProtocolFailsWithConnectText) {
  platform::Runtime rt;
  quic::Endpoint server = bind(rt, {"something/else"});
  quic::Endpoint client = bind(rt);
  auto r = platform::block_on(rt, connect_mesh(client, server.addr()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), EndpointError::Kind::Connect);
  // rfind from position 0 can match only at the start, so the text after the prefix stays open.
  EXPECT_EQ(fmt_endpoint_error(r.error()).rfind("connect failed: ", 0), 0u)
      << fmt_endpoint_error(r.error());
  EXPECT_EQ(EndpointError::bind("x").to_string(), "endpoint bind failed: x");
}

}  // namespace
}  // namespace kiv::net
