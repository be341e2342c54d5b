// Rendezvous: the derived keys and candidate ids, and the meet over QUIC on loopback against
// candidate endpoints that a table discovery lets the joining side find by id alone.
#include "kiv-net/net/pairing/meet.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "kiv-net/net/pairing/manual_clock.h"
#include "kiv-proto/crypto.h"
#include "platform/quic/endpoint_addr_json.h"
#include "testing/net/pair_responder.h"
#include "testing/net/pair_test_util.h"
#include "testing/net/responder_host.h"

namespace kiv::net {
namespace {

using namespace test;
using namespace std::chrono_literals;

TEST(PairRendezvous, KeysAndWindow) {
  // The hash input: the 30-byte label, the name's length, the name, the step.
  auto input = cat({bytes(kRendezvousKeyLabel), be32(4), bytes("home"), be64(77)});
  ASSERT_EQ(input.size(), 42u + 4);
  EXPECT_EQ(rendezvous_key("home", 77), proto::sha256(input));
  EXPECT_EQ(rendezvous_key("home", 77), rendezvous_key("home", 77));
  EXPECT_NE(rendezvous_key("home", 77), rendezvous_key("home", 78));
  EXPECT_NE(rendezvous_key("home", 77), rendezvous_key("homf", 77));
  auto w = rendezvous_window("home", 77);
  EXPECT_EQ(w[0], rendezvous_key("home", 76));
  EXPECT_EQ(w[1], rendezvous_key("home", 77));
  EXPECT_EQ(w[2], rendezvous_key("home", 78));
  auto w0 = rendezvous_window("home", 0);
  EXPECT_EQ(w0[0], w0[1]);
  EXPECT_EQ(w0[0], rendezvous_key("home", 0));
  EXPECT_EQ(w0[2], rendezvous_key("home", 1));
  // The secret: SHA-256 of the 33-byte id label and the key, as an Ed25519 seed.
  auto key = rendezvous_key("home", 77);
  auto seed =
      proto::sha256(cat({bytes(kRendezvousIdLabel), std::vector<uint8_t>(key.begin(), key.end())}));
  EXPECT_EQ(proto::public_key_of(rendezvous_secret(key)),
            proto::public_key_of(proto::signing_key_from_bytes(seed)));
}

struct Candidates {
  std::shared_ptr<quic::TableDiscovery> discovery = std::make_shared<quic::TableDiscovery>();
  std::vector<quic::Endpoint> endpoints;
  std::shared_ptr<ProbeCount> probes = std::make_shared<ProbeCount>();
};

// A candidate endpoint for `step` of subnet "home" that answers with `reply`, pointing at `real`.
void add_candidate(platform::Runtime& rt, Candidates& c, uint64_t step, MeetReply reply,
                   const quic::Endpoint& real) {
  auto secret = rendezvous_secret(rendezvous_key("home", step));
  auto es = quic::EndpointSecret::from_seed(secret.secret().bytes());
  quic::EndpointOptions o;
  o.accept_alpns = {std::string(MEET_ALPN)};
  o.discovery = c.discovery;
  auto ep = quic::Endpoint::bind(rt, std::move(*es), o);
  ASSERT_TRUE(ep) << ep.error().message;
  c.endpoints.push_back(*ep);
  platform::spawn(rt, serve_meet(*ep, reply, quic::to_json_text(real.addr()), c.probes));
}

// The real responder: accepts pairing connections and keeps them.
Task<void> accept_pairing(quic::Endpoint ep) {
  for (;;) {
    auto conn = co_await ep.accept();
    if (!conn) co_return;
    platform::spawn(co_await asio::this_coro::executor,
                    [](quic::Connection c) -> Task<void> { (void)co_await c.closed(); }(*conn));
  }
}

TEST(PairMeet, OnlyTheNextStepAnswers) {
  platform::Runtime rt;
  Candidates c;
  quic::Endpoint real = bind_endpoint(rt, {std::string(PAIR_ALPN)});
  platform::spawn(rt, accept_pairing(real));
  add_candidate(rt, c, 101, MeetReply::Address, real);  // step t + 1 for t = 100
  quic::Endpoint joiner = bind_endpoint(rt, {}, c.discovery);
  auto r = block_on(rt, meet_responder(joiner, "home", 100));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->remote_id(), real.id());
  EXPECT_EQ(r->alpn(), PAIR_ALPN);
  EXPECT_EQ(c.probes->load(), 1);
}

TEST(PairMeet, NoCandidateAnywhere) {
  platform::Runtime rt;
  Candidates c;
  quic::Endpoint joiner = bind_endpoint(rt, {}, c.discovery);
  auto r = block_on(rt, meet_responder(joiner, "home", 100));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_endpoint());
  EXPECT_EQ(r.error().to_string().rfind("rendezvous meet: connect failed: ", 0), 0u)
      << r.error().to_string();
}

TEST(PairMeet, AllCandidatesTimeOut) {
  platform::Runtime rt;
  ManualPairClock clock(0);
  Candidates c;
  quic::Endpoint real = bind_endpoint(rt, {std::string(PAIR_ALPN)});
  for (uint64_t step : {99, 100, 101})
    add_candidate(rt, c, step, MeetReply::Never, real);
  quic::Endpoint joiner = bind_endpoint(rt, {}, c.discovery);
  auto r = std::async(std::launch::async,
                      [&] { return block_on(rt, meet_responder(joiner, "home", 100, clock)); });
  // Once every candidate has the probe and sits on it, the 7 s pass.
  ASSERT_TRUE(clock.wait_sleeping(7s, 10s));
  ASSERT_TRUE(c.probes->wait_for(3, 10s));
  EXPECT_EQ(clock.pending().size(), 3u);
  clock.advance(7s);
  auto result = r.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "rendezvous meet protocol error: meet probe timed out");
}

TEST(PairMeet, MalformedReplies) {
  struct Case {
    MeetReply reply;
    std::string prefix;
  };
  const Case cases[] = {
      {MeetReply::Length4097, "rendezvous meet protocol error: meet reply too large: 4097"},
      {MeetReply::Length0, "rendezvous meet protocol error: decode addr: "},
      {MeetReply::TwoBytesThenEnd, "rendezvous meet protocol error: read len: "},
  };
  for (const Case& k : cases) {
    platform::Runtime rt;
    Candidates c;
    quic::Endpoint real = bind_endpoint(rt, {std::string(PAIR_ALPN)});
    add_candidate(rt, c, 5, k.reply, real);
    quic::Endpoint joiner = bind_endpoint(rt, {}, c.discovery);
    quic::EndpointAddr candidate{c.endpoints[0].id(), {}};
    auto r = block_on(rt, probe_rendezvous(joiner, candidate));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string().rfind(k.prefix, 0), 0u) << r.error().to_string();
  }
  // A reply of exactly 4096 bytes is read (JSON with trailing white space).
  platform::Runtime rt;
  Candidates c;
  quic::Endpoint real = bind_endpoint(rt, {std::string(PAIR_ALPN)});
  add_candidate(rt, c, 5, MeetReply::Exactly4096, real);
  quic::Endpoint joiner = bind_endpoint(rt, {}, c.discovery);
  quic::EndpointAddr candidate{c.endpoints[0].id(), {}};
  auto r = block_on(rt, probe_rendezvous(joiner, candidate));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, real.addr());
}

}  // namespace
}  // namespace kiv::net
