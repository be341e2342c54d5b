// Connecting two endpoints on loopback: pinned keys, ALPN, failures, time bounds.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/async/task_set.h"
#include "platform/quic/quic_stats.h"
#include "quic_fixture.h"

namespace kiv::platform::quic {
namespace {

using namespace std::chrono_literals;

// Accepts connections and echoes every stream back until the connection ends.
Task<void> echo_server(Endpoint server) {
  for (;;) {
    auto conn = co_await server.accept();
    if (!conn) co_return;
    spawn(co_await asio::this_coro::executor, [](Connection conn) -> Task<void> {
      for (;;) {
        auto bi = co_await conn.accept_bi();
        if (!bi) co_return;
        spawn(co_await asio::this_coro::executor, [](BiStream bi) -> Task<void> {
          auto data = co_await read_to_end(bi.recv);
          if (!data) co_return;
          if (!(co_await bi.send.write_all(*data))) co_return;
          (void)bi.send.finish();
        }(std::move(*bi)));
      }
    }(std::move(*conn)));
  }
}

TEST(QuicConnect, EchoOverOneStreamWithBothIdsPinned) {
  Runtime rt;
  Endpoint server = bind_endpoint(rt, accepting());
  Endpoint client = bind_endpoint(rt);
  block_on(rt, [](Endpoint server, Endpoint client) -> Task<void> {
    TaskSet<void> tasks(co_await asio::this_coro::executor);
    tasks.spawn([](Endpoint server, EndpointId client_id) -> Task<void> {
      auto conn = co_await server.accept();
      CO_ASSERT_OK(conn);
      EXPECT_EQ(conn->remote_id(), client_id);  // the key the client proved
      EXPECT_EQ(conn->alpn(), kTestAlpn);
      auto bi = co_await conn->accept_bi();
      CO_ASSERT_OK(bi);
      auto data = co_await read_to_end(bi->recv);
      CO_ASSERT_OK(data);
      CO_ASSERT_OK(co_await bi->send.write_all(*data));
      CO_ASSERT_OK(bi->send.finish());
      auto reason = co_await conn->closed();
      EXPECT_EQ(reason.kind, CloseReason::Kind::ApplicationClosed);
      EXPECT_EQ(reason.code, 7u);
      EXPECT_EQ(reason.reason, "bye");
    }(server, client.id()));

    auto conn = co_await client.connect(server.addr(), kTestAlpn);
    CO_ASSERT_OK(conn);
    EXPECT_EQ(conn->remote_id(), server.id());
    auto addrs = conn->remote_addrs();
    CO_ASSERT_TRUE(addrs.size() == 1u);
    EXPECT_EQ(std::get<SocketAddress>(addrs[0]), server.addr().ip_addrs().at(0));
    auto bi = co_await conn->open_bi();
    CO_ASSERT_OK(bi);
    auto msg = pattern(300000);
    CO_ASSERT_OK(co_await bi->send.write_all(msg));
    CO_ASSERT_OK(bi->send.finish());
    // Chunks come in stream order and never exceed the asked size.
    std::vector<uint8_t> back;
    for (;;) {
      auto chunk = co_await bi->recv.read_chunk(65536);
      CO_ASSERT_OK(chunk);
      if (!*chunk) break;
      EXPECT_LE((*chunk)->size(), 65536u);
      back.insert(back.end(), (*chunk)->begin(), (*chunk)->end());
    }
    EXPECT_TRUE(back == msg);
    conn->close(7, "bye");
    auto r = co_await conn->closed();
    EXPECT_EQ(r.kind, CloseReason::Kind::LocallyClosed);
    while (co_await tasks.join_next()) {
    }
  }(server, client));
}

TEST(QuicConnect, AWrongPinnedKeyIsRefusedAndTheServerNeverAcceptsIt) {
  Runtime rt;
  Endpoint server = bind_endpoint(rt, accepting());
  Endpoint client = bind_endpoint(rt);
  block_on(rt, [](Endpoint server, Endpoint client) -> Task<void> {
    EndpointAddr wrong = server.addr();
    wrong.id = EndpointSecret::generate().public_id();  // right address, another key
    auto conn = co_await client.connect(wrong, kTestAlpn);
    CO_ASSERT_TRUE(!conn.has_value());
    EXPECT_NE(conn.error().message.find("does not match the dialed id"), std::string::npos)
        << conn.error().message;
    // The server side saw the handshake fail: nothing reaches accept().
    auto accepted = co_await with_timeout(300ms, server.accept());
    EXPECT_FALSE(accepted.has_value());
    // And the right key still connects.
    auto right = co_await client.connect(server.addr(), kTestAlpn);
    EXPECT_TRUE(right.has_value());
  }(server, client));
}

TEST(QuicConnect, FailuresEndWithAnErrorText) {
  Runtime rt;
  Endpoint server = bind_endpoint(rt, accepting());
  // Only the silent peer waits for the handshake time bound, so only its dialer has a short one:
  // the other failures must come from what the server answers, however slowly a loaded machine
  // lets it answer, never from the bound.
  Endpoint client = bind_endpoint(rt);
  EndpointOptions quick;
  quick.handshake_timeout = 300ms;
  Endpoint quick_client = bind_endpoint(rt, quick);
  Endpoint silent = bind_endpoint(rt);  // accepts nothing: drops every Initial packet
  block_on(
      rt,
      [](Endpoint server, Endpoint client, Endpoint quick_client, Endpoint silent) -> Task<void> {
        struct Case {
          const char* name;
          Endpoint* dialer;
          EndpointAddr addr;
          std::string alpn;
          std::string expect;
        };
        EndpointAddr relay_only{server.id(), {RelayUrl::parse("https://relay.example/").value()}};
        EndpointAddr id_only{server.id(), {}};
        std::vector<Case> cases{
            {"alpn the server does not speak", &client, server.addr(), "other/1", "TLS alert 120"},
            {"silent peer", &quick_client, silent.addr(), kTestAlpn, "handshake timed out"},
            {"relay only", &client, relay_only, kTestAlpn,
             "relay and custom addresses cannot be dialed by this endpoint"},
            {"id only, no discovery", &client, id_only, kTestAlpn, "no address known for endpoint"},
        };
        for (auto& c : cases) {
          auto conn = co_await c.dialer->connect(c.addr, c.alpn);
          EXPECT_FALSE(conn.has_value()) << c.name;
          if (!conn) {
            EXPECT_NE(conn.error().message.find(c.expect), std::string::npos)
                << c.name << ": " << conn.error().message;
          }
        }
      }(server, client, quick_client, silent));
}

TEST(QuicConnect, GarbageDatagramsAreDropped) {
  Runtime rt;
  Endpoint server = bind_endpoint(rt, accepting());
  Endpoint client = bind_endpoint(rt);
  {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(server.addr().ip_addrs().at(0).port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<std::vector<uint8_t>> junk{
        {}, {0xc0}, pattern(1200, 1), pattern(40, 2), std::vector<uint8_t>(1200, 0xff)};
    junk[3][0] = 0x40;  // a short header for no known connection
    // A well-formed Initial header around garbage: a connection is started and its first packet
    // fails to decrypt.
    std::vector<uint8_t> initial = pattern(1200, 3);
    uint8_t head[] = {0xc3, 0, 0, 0, 1, 8, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0x44, 0xb0};
    std::copy(std::begin(head), std::end(head), initial.begin());
    junk.push_back(initial);
    for (const auto& d : junk)
      ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(fd);
  }
  bool ok = block_on(rt, [](Endpoint server, Endpoint client) -> Task<bool> {
    spawn(co_await asio::this_coro::executor, echo_server(server));
    auto conn = co_await client.connect(server.addr(), kTestAlpn);
    co_return conn.has_value();
  }(server, client));
  EXPECT_TRUE(ok);
}

TEST(QuicConnect, AConnectIsCutByWithTimeoutAndLeavesNothingBehind) {
  Runtime rt;
  Endpoint client = bind_endpoint(rt);
  Endpoint silent = bind_endpoint(rt);
  int64_t before = detail::live_connection_cores();
  block_on(rt, [](Endpoint client, Endpoint silent, int64_t before) -> Task<void> {
    auto r = co_await with_timeout(50ms, client.connect(silent.addr(), kTestAlpn));
    EXPECT_FALSE(r.has_value());
    // The abandoned attempt closes and is freed once its closing period ends.
    for (int i = 0; i < 500 && detail::live_connection_cores() > before; ++i)
      co_await sleep(10ms);
    EXPECT_EQ(detail::live_connection_cores(), before);
  }(client, silent, before));
}

}  // namespace
}  // namespace kiv::platform::quic
