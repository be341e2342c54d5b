// The pairing session over a real QUIC connection on loopback, against a responder built on the
// same QUIC layer.
#include <gtest/gtest.h>

#include "kiv-net/net/pairing/session.h"
#include "kiv-proto/identity.h"
#include "platform/async/notify.h"
#include "platform/async/task_set.h"
#include "platform/quic/endpoint.h"
#include "testing/net/pair_test_util.h"
#include "testing/net/responder_host.h"

namespace kiv::net {
namespace {

using namespace test;
namespace quic = platform::quic;

constexpr const char* kPairAlpn = "kiv-core/pair/0";

// What the responder saw, handed over once its script has run.
struct SeenBox {
  ResponderSeen seen;
  platform::Notify ready;
};

// Accepts one connection and one stream on it, runs the script, reports, and keeps the
// connection until the joining side closes it (so that it reads everything sent).
Task<void> serve_one(quic::Endpoint ep, ResponderScript script, std::shared_ptr<SeenBox> box) {
  auto conn = co_await ep.accept();
  if (conn) {
    auto seen = co_await respond_on(ep, *conn, std::move(script));
    if (seen) box->seen = std::move(*seen);
  }
  box->ready.notify_one();
  if (conn) (void)co_await conn->closed();
}

struct QuicOutcome {
  PairResult<void> result;
  ResponderSeen seen;
  store::SubnetStore subnets;
  store::RosterStore roster;
};

Task<QuicOutcome> quic_session(quic::Endpoint joiner, quic::Endpoint responder,
                               ResponderScript script) {
  platform::TaskSet<void> set(co_await asio::this_coro::executor);
  auto box = std::make_shared<SeenBox>();
  set.spawn(serve_one(responder, std::move(script), box));
  QuicOutcome out{PairResult<void>(), {}, {}, {}};
  auto conn = co_await joiner.connect(responder.addr(), kPairAlpn);
  if (!conn) {
    ADD_FAILURE() << conn.error().message;
    co_return out;
  }
  JoinSessionArgs args{key_of(joiner.id()), "home", "4417-quartz", &out.subnets, &out.roster,
                       1'700'000'000,       0,      std::nullopt};
  out.result = co_await join_session(*conn, std::move(args));
  co_await box->ready.notified();
  out.seen = box->seen;
  conn->close(0, "done");
  (void)co_await set.join_next();
  co_return out;
}

// Against a responder on our own SPAKE2 component and one on the independent standard library.
TEST(PairSessionQuic, JoinsOverLoopback) {
  for (bool standard : {false, true}) {
    SCOPED_TRACE(standard ? "standard library responder" : "own component responder");
    platform::Runtime rt;
    quic::Endpoint responder = bind_endpoint(rt, {kPairAlpn});
    quic::Endpoint joiner = bind_endpoint(rt);
    ResponderScript script;
    script.standard_spake2 = standard;
    QuicOutcome o = block_on(rt, quic_session(joiner, responder, script));
    ASSERT_TRUE(o.result) << o.result.error().to_string();
    EXPECT_TRUE(o.seen.confirm_verified);
    EXPECT_TRUE(o.seen.end_after_confirm);
    ASSERT_TRUE(o.seen.hello);
    EXPECT_EQ(o.seen.hello->step, 1'700'000'000u / 30);
    ASSERT_EQ(o.subnets.subnets.size(), 1u);
    EXPECT_EQ(o.subnets.subnets[0].name, "home");
  }
}

TEST(PairSessionQuic, WrongCodeOverLoopback) {
  for (bool standard : {false, true}) {
    SCOPED_TRACE(standard ? "standard library responder" : "own component responder");
    platform::Runtime rt;
    quic::Endpoint responder = bind_endpoint(rt, {kPairAlpn});
    quic::Endpoint joiner = bind_endpoint(rt);
    ResponderScript script;
    script.code = "other";
    script.standard_spake2 = standard;
    QuicOutcome o = block_on(rt, quic_session(joiner, responder, script));
    ASSERT_FALSE(o.result);
    EXPECT_EQ(o.result.error().kind(), PairingError::Kind::ConfirmationFailed);
    ASSERT_TRUE(o.seen.joiner_abort);
    EXPECT_EQ(o.seen.joiner_abort->reason, 6);
  }
}

// A connection that is already closed cannot open the pairing stream.
TEST(PairSessionQuic, OpenFailsOnAClosedConnection) {
  platform::Runtime rt;
  quic::Endpoint responder = bind_endpoint(rt, {kPairAlpn});
  quic::Endpoint joiner = bind_endpoint(rt);
  auto result = block_on(rt, [](quic::Endpoint j, quic::Endpoint r) -> Task<PairResult<void>> {
    auto conn = co_await j.connect(r.addr(), kPairAlpn);
    if (!conn) co_return tl::unexpected(PairingError::transport("connect"));
    conn->close(0, "bye");
    store::SubnetStore subnets;
    store::RosterStore roster;
    JoinSessionArgs args{key_of(j.id()), "home", "c", &subnets, &roster, 0, 0, std::nullopt};
    co_return co_await join_session(*conn, std::move(args));
  }(joiner, responder));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), PairingError::Kind::Transport);
  EXPECT_EQ(result.error().text().rfind("open_bi: ", 0), 0u) << result.error().text();
}

}  // namespace
}  // namespace kiv::net
