// Streams on one connection: limits and credit, reset and stop, closing, cancellation, reuse.
#include <gtest/gtest.h>
#include <malloc.h>

#include "platform/async/task_set.h"
#include "platform/quic/quic_stats.h"
#include "quic_fixture.h"

namespace kiv::platform::quic {
namespace {

using namespace std::chrono_literals;

// A connected pair on one runtime: `a` dialed `b`.
struct Pair {
  Connection a;
  Connection b;
};

// Accept and connect have to run at the same time, so the accept is spawned before the dial and
// joined after it. Failure throws, since the caller gets a plain Pair.
Task<Pair> connect_pair(Endpoint dialer, Endpoint acceptor) {
  TaskSet<IoResult<Connection>> set(co_await asio::this_coro::executor);
  set.spawn(acceptor.accept());
  auto a = co_await dialer.connect(acceptor.addr(), kTestAlpn);
  auto b = co_await set.join_next();
  // Three layers on b: whether the set had a task to join, whether that task produced a result,
  // and whether accept succeeded. Hence the triple dereference below.
  if (!a || !b || !b->has_value() || !**b) throw std::runtime_error("connect_pair failed");
  co_return Pair{std::move(*a), std::move(***b)};
}

// Gives each test a bound server and client with default options; a test that needs others calls
// make again, which replaces both. The runtime is declared first, so it is destroyed after the
// endpoints that run on it.
struct QuicStreams : ::testing::Test {
  Runtime rt;
  Endpoint server;
  Endpoint client;

  void SetUp() override { make(accepting()); }
  void make(EndpointOptions server_opts, EndpointOptions client_opts = {}) {
    server = bind_endpoint(rt, std::move(server_opts));
    client = bind_endpoint(rt, std::move(client_opts));
  }
};

TEST_F(QuicStreams, PeerOpenedStreamsAreLimitedAndEndedStreamsGiveCreditBack) {
  EndpointOptions o = accepting();
  o.max_peer_streams = 2;
  make(o);
  block_on(rt, [](Endpoint server, Endpoint client) -> Task<void> {
    Pair p = co_await connect_pair(client, server);
    std::vector<BiStream> open;
    for (int i = 0; i < 2; ++i) {
      auto bi = co_await p.a.open_bi();
      CO_ASSERT_OK(bi);
      // The payload is the stream's index in `open`, which lets the server side tell below which
      // stream it has accepted.
      std::vector<uint8_t> one{static_cast<uint8_t>(i)};
      CO_ASSERT_OK(co_await bi->send.write_all(one));
      CO_ASSERT_OK(bi->send.finish());
      open.push_back(std::move(*bi));
    }
    // A third stream waits: the server allows two at once.
    EXPECT_FALSE((co_await with_timeout(200ms, p.a.open_bi())).has_value());
    // The server finishes one stream on both sides: its credit comes back. Streams are accepted
    // in the order their data arrives, so the byte read tells which of the two it is.
    auto first = co_await p.b.accept_bi();
    CO_ASSERT_OK(first);
    auto got = co_await read_to_end(first->recv);
    CO_ASSERT_OK(got);
    // The byte is used as an index into `open` next, so its range is checked first.
    CO_ASSERT_TRUE(got->size() == 1u && (*got)[0] < open.size());
    CO_ASSERT_OK(first->send.finish());
    // Reading the server's finish to its end completes the second direction; the stream counts as
    // ended only when both are done.
    auto end = co_await read_to_end(open[(*got)[0]].recv);
    EXPECT_TRUE(end.has_value());
    // The credit has to travel back from the server, so the open gets time to wait for it.
    auto third = co_await with_timeout(5s, p.a.open_bi());
    EXPECT_TRUE(third.has_value() && third->has_value());
  }(server, client));
}

TEST_F(QuicStreams, ResetAndStopEndTheOtherSidesOperations) {
  block_on(rt, [](Endpoint server, Endpoint client) -> Task<void> {
    Pair p = co_await connect_pair(client, server);
    // Reset: the reader's operation fails with the code.
    auto bi = co_await p.a.open_bi();
    CO_ASSERT_OK(bi);
    auto hello = pattern(10);
    CO_ASSERT_OK(co_await bi->send.write_all(hello));
    auto peer = co_await p.b.accept_bi();
    CO_ASSERT_OK(peer);
    std::array<uint8_t, 10> first{};
    // All ten bytes are taken before the reset, so the next read has no data left to return and
    // must report the reset.
    CO_ASSERT_OK(co_await peer->recv.read_exact(first));
    CO_ASSERT_OK(bi->send.reset(42));
    auto after_reset = co_await peer->recv.read_chunk(100);
    CO_ASSERT_TRUE(!after_reset.has_value());
    EXPECT_EQ(after_reset.error().message, "stream reset by peer: error code 42");
    auto write_after_reset = co_await bi->send.write_all(hello);
    EXPECT_FALSE(write_after_reset.has_value());

    // Stop: the writer's next writes fail with the code.
    CO_ASSERT_OK(peer->send.finish());
    // Winds down the other direction of the first stream before the second half of the test opens
    // a new one.
    CO_ASSERT_OK(bi->recv.stop(9));
    auto back = co_await p.a.open_bi();
    CO_ASSERT_OK(back);
    CO_ASSERT_OK(co_await back->send.write_all(hello));
    auto peer2 = co_await p.b.accept_bi();
    CO_ASSERT_OK(peer2);
    CO_ASSERT_OK(peer2->recv.stop(9));
    // Declared outside the loop because the error that ends it is examined afterwards. Writes may
    // succeed until the peer's stop arrives; the count bounds the wait if it never does.
    IoResult<void> w;
    for (int i = 0; i < 1000; ++i) {  // until the STOP_SENDING has arrived
      w = co_await back->send.write_all(hello);
      if (!w) break;
      co_await sleep(1ms);
    }
    CO_ASSERT_TRUE(!w.has_value());
    EXPECT_EQ(w.error().message, "stream stopped by peer");
  }(server, client));
}

TEST_F(QuicStreams, ACloseIsObservedOnceWithOneReasonAndEndsPendingOperations) {
  block_on(rt, [](Endpoint server, Endpoint client) -> Task<void> {
    Pair p = co_await connect_pair(client, server);
    auto bi = co_await p.a.open_bi();
    CO_ASSERT_OK(bi);
    // Several waiters on the same side: one close must wake them all, with the same reason.
    TaskSet<CloseReason> watchers(co_await asio::this_coro::executor);
    for (int i = 0; i < 3; ++i)
      watchers.spawn(p.b.closed());
    TaskSet<IoResult<std::optional<std::vector<uint8_t>>>> reads(
        co_await asio::this_coro::executor);
    reads.spawn(bi->recv.read_chunk(10));  // waits: nothing was sent
    // Lets the spawned watchers and the read get as far as waiting, so that the closes hit pending
    // operations.
    co_await sleep(10ms);
    // Both sides close at once; each keeps its first reason.
    p.a.close(3, "from a");
    p.b.close(4, "from b");
    // A second close on the same side must not replace the first: a's code is still expected to be
    // 3 below.
    p.a.close(5, "again");
    std::vector<CloseReason> seen;
    // join_next yields an empty optional once the set has no tasks left, which ends the loop after
    // three reasons.
    while (auto r = co_await watchers.join_next())
      seen.push_back(**r);
    CO_ASSERT_TRUE(seen.size() == 3u);
    for (const auto& r : seen) {
      EXPECT_EQ(r.kind, seen[0].kind);
      EXPECT_EQ(r.code, seen[0].code);
    }
    EXPECT_EQ(seen[0].code, 4u);  // b's own close came first on b's side
    // With no time allowed, closed() has to be ready at once for a caller that asks after the
    // close.
    auto again = co_await with_timeout(0ms, p.b.closed());
    EXPECT_TRUE(again.has_value() && again->code == 4u);
    auto a_reason = co_await p.a.closed();
    EXPECT_EQ(a_reason.kind, CloseReason::Kind::LocallyClosed);
    EXPECT_EQ(a_reason.code, 3u);
    auto pending = co_await reads.join_next();
    CO_ASSERT_TRUE(pending && pending->has_value());
    EXPECT_FALSE((*pending)->has_value());
    // rfind with position 0 can match only at the start, so this tests for the prefix and leaves
    // the rest of the message open.
    EXPECT_EQ((*pending)->error().message.rfind("connection lost: ", 0), 0u);
    auto open_after = co_await p.a.open_bi();
    EXPECT_FALSE(open_after.has_value());
  }(server, client));
}

TEST_F(QuicStreams, APlainThreadClosesAConnectionAndItsEndpoint) {
  // The connections outlive the coroutine that made them, so the test body can use them from its
  // own thread.
  auto p = block_on(rt, connect_pair(client, server));
  p.a.close(11, "from a plain thread");  // not a runtime thread: the close is handed over
  auto seen = block_on(rt, p.b.closed());
  // The side that did not close sees ApplicationClosed with the code and text from the other end;
  // the closing side would report LocallyClosed, as in the test above.
  EXPECT_EQ(seen.kind, CloseReason::Kind::ApplicationClosed);
  EXPECT_EQ(seen.code, 11u);
  EXPECT_EQ(seen.reason, "from a plain thread");
  server.close();
  // Accepting on a closed endpoint must fail rather than wait, or block_on would not return.
  auto accepted = block_on(rt, server.accept());
  ASSERT_FALSE(accepted.has_value());
  EXPECT_EQ(accepted.error().message, "endpoint closed");
}

TEST_F(QuicStreams, AReadIsCutByWithTimeoutAndTheStreamStaysUsable) {
  block_on(rt, [](Endpoint server, Endpoint client) -> Task<void> {
    Pair p = co_await connect_pair(client, server);
    auto bi = co_await p.a.open_bi();
    CO_ASSERT_OK(bi);
    auto ping = pattern(5);
    CO_ASSERT_OK(co_await bi->send.write_all(ping));
    auto peer = co_await p.b.accept_bi();
    CO_ASSERT_OK(peer);
    std::array<uint8_t, 5> got{};
    CO_ASSERT_OK(co_await peer->recv.read_exact(got));
    // All five bytes were read and nothing more was sent, so it is the time limit that ends this
    // read.
    auto cut = co_await with_timeout(20ms, peer->recv.read_chunk(100));
    EXPECT_FALSE(cut.has_value());
    CO_ASSERT_OK(co_await bi->send.write_all(ping));
    // The bytes written after the cut must reach this new read. Had the abandoned one swallowed
    // them, the limit would make the test fail instead of hang.
    auto later = co_await with_timeout(5s, peer->recv.read_exact(got));
    EXPECT_TRUE(later.has_value() && later->has_value());
  }(server, client));
}

TEST_F(QuicStreams, AThousandStreamsOnOneConnectionLeaveNothingBehind) {
  block_on(rt, [](Endpoint server, Endpoint client) -> Task<void> {
    Pair p = co_await connect_pair(client, server);
    // Taken once the connection stands, so the final comparison is against this count and not
    // against zero.
    auto baseline_streams = detail::live_stream_cores();
    // An echo server for the whole test, one stream at a time. It receives the Connection by
    // value, so its frame keeps its own handle, and it returns when accept_bi fails.
    spawn(co_await asio::this_coro::executor, [](Connection b) -> Task<void> {
      for (;;) {
        auto bi = co_await b.accept_bi();
        if (!bi) co_return;
        auto data = co_await read_to_end(bi->recv);
        if (!data || !(co_await bi->send.write_all(*data))) co_return;
        (void)bi->send.finish();
      }
    }(p.b));
    auto one_round = [](Connection& a, int i) -> Task<bool> {
      auto bi = co_await a.open_bi();
      if (!bi) co_return false;
      // Length and content vary by round: round 300 sends 100 bytes with seed 44, as 300 % 50 is 0
      // and 300 cut to eight bits is 44. An echo from the neighbouring round would not match.
      auto msg = pattern(100 + static_cast<size_t>(i % 50), static_cast<uint8_t>(i));
      if (!(co_await bi->send.write_all(msg)) || !bi->send.finish()) co_return false;
      auto back = co_await read_to_end(bi->recv);
      co_return back&&* back == msg;
    };
    size_t heap_at_100 = 0;
    for (int i = 0; i < 1000; ++i) {
      bool ok = co_await one_round(p.a, i);
      CO_ASSERT_TRUE(ok);
      // Sampled after the first hundred rounds, so that buffers which grow once and are then
      // reused don't count as a leak. uordblks is the number of bytes malloc has in use.
      if (i == 100) heap_at_100 = mallinfo2().uordblks;
    }
    // Every stream's state is released once both sides are done with it.
    for (int i = 0; i < 500 && detail::live_stream_cores() > baseline_streams; ++i)
      co_await sleep(5ms);
    EXPECT_EQ(detail::live_stream_cores(), baseline_streams);
    size_t heap_at_end = mallinfo2().uordblks;
    // The slack is 524288 bytes over the 899 rounds since the sample, so a leak of about 583 bytes
    // or more per stream fails the test.
    EXPECT_LT(heap_at_end, heap_at_100 + (512u << 10)) << "heap grew with the streams";
  }(server, client));
}

TEST(QuicIdle, KeepAliveHoldsAnIdleConnectionOpen) {
  Runtime rt;
  EndpointOptions o = accepting();
  // Six keep-alive intervals fit into one idle timeout, so a few late PINGs don't end the
  // connection. Both ends use the same values.
  o.idle_timeout = 300ms;
  o.keep_alive = 50ms;
  Endpoint server = bind_endpoint(rt, o);
  EndpointOptions c;
  c.idle_timeout = 300ms;
  c.keep_alive = 50ms;
  Endpoint client = bind_endpoint(rt, c);
  block_on(rt, [](Endpoint server, Endpoint client) -> Task<void> {
    Pair p = co_await connect_pair(client, server);
    // Four idle timeouts pass without a byte of application data: the PINGs keep it open.
    auto r = co_await with_timeout(1200ms, p.a.closed());
    // An empty result means that the 1200 ms ran out while closed() was still waiting, which is
    // the success case here.
    EXPECT_FALSE(r.has_value());
    EXPECT_FALSE(p.b.close_reason().has_value());
  }(server, client));
}

TEST(QuicIdle, WithoutKeepAliveAnIdleConnectionTimesOut) {
  Runtime rt;
  EndpointOptions o = accepting();
  o.idle_timeout = 200ms;
  // Zero on both ends, so neither side sends PINGs that would hold the connection open.
  o.keep_alive = 0ms;
  Endpoint server = bind_endpoint(rt, o);
  EndpointOptions c;
  c.idle_timeout = 200ms;
  c.keep_alive = 0ms;
  Endpoint client = bind_endpoint(rt, c);
  block_on(rt, [](Endpoint server, Endpoint client) -> Task<void> {
    Pair p = co_await connect_pair(client, server);
    // The limit is far above the 200 ms idle timeout, leaving room for a slow machine; it just
    // keeps a missing timeout from hanging the test.
    auto r = co_await with_timeout(10s, p.a.closed());
    CO_ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->kind, CloseReason::Kind::TimedOut);
  }(server, client));
}

}  // namespace
}  // namespace kiv::platform::quic
