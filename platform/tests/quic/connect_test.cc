// Connecting two endpoints on loopback: pinned keys, ALPN, streams, closing.
#include <gtest/gtest.h>

#include "platform/async/task_set.h"
#include "quic_fixture.h"

namespace kiv::platform::quic {
namespace {

using namespace std::chrono_literals;

TEST(QuicConnect, EchoOverOneStream) {
  Runtime rt;
  Endpoint server = bind_endpoint(rt, accepting());
  Endpoint client = bind_endpoint(rt);
  block_on(rt, [](Endpoint server, Endpoint client) -> Task<void> {
    TaskSet<void> tasks(co_await asio::this_coro::executor);
    tasks.spawn([](Endpoint server, EndpointId client_id) -> Task<void> {
      auto conn = co_await server.accept();
      CO_ASSERT_OK(conn);
      EXPECT_EQ(conn->remote_id(), client_id);
      EXPECT_EQ(conn->alpn(), kTestAlpn);
      auto bi = co_await conn->accept_bi();
      CO_ASSERT_OK(bi);
      auto data = co_await read_to_end(bi->recv);
      CO_ASSERT_OK(data);
      CO_ASSERT_OK(co_await bi->send.write_all(*data));
      CO_ASSERT_OK(bi->send.finish());
      co_await conn->closed();
    }(server, client.id()));

    auto conn = co_await client.connect(server.addr(), kTestAlpn);
    CO_ASSERT_OK(conn);
    EXPECT_EQ(conn->remote_id(), server.id());
    auto bi = co_await conn->open_bi();
    CO_ASSERT_OK(bi);
    auto msg = pattern(300000);
    CO_ASSERT_OK(co_await bi->send.write_all(msg));
    CO_ASSERT_OK(bi->send.finish());
    auto back = co_await read_to_end(bi->recv);
    CO_ASSERT_OK(back);
    EXPECT_TRUE(*back == msg);
    conn->close(7, "bye");
    auto r = co_await conn->closed();
    EXPECT_EQ(r.kind, CloseReason::Kind::LocallyClosed);
    while (co_await tasks.join_next()) {
    }
  }(server, client));
  server.close();
  client.close();
}

}  // namespace
}  // namespace kiv::platform::quic
