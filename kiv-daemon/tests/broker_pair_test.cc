// A pair-join through a broker bound with a network host, over a real local socket, against a
// scripted responder on QUIC loopback: the host runs the joining ceremony itself, the brain gets
// its outcome as the reply, and a successful join leaves the seed and roster in the data directory.
#include <gtest/gtest.h>

#include "base/thread.h"
#include "kiv-daemon/broker/broker.h"
#include "kiv-daemon/network/nethost.h"
#include "kiv-proto/identity.h"
#include "kiv-store/perch.h"
#include "kiv-store/roster.h"
#include "kiv-store/subnet.h"
#include "net_test_util.h"
#include "platform/quic/endpoint_addr_json.h"
#include "testing/net/responder_host.h"
#include "testing/temp_dir.h"

namespace kiv::daemon {
namespace {

using net::test::ResponderHost;
using Mode = net::test::ResponderScript::Mode;

struct PairBroker {
  kiv::testing::TempHome home;
  kiv::testing::ScopedEnv ntp{"KIV_NTP_SERVER", "off"};
  kiv::testing::ScopedEnv label{"COMPUTERNAME", "desk-7"};
  platform::Runtime responder_rt;
  std::optional<platform::LocalStream> brain;

  // The host has the default configuration: its pair-join runs the real ceremony.
  PairBroker() {
    auto host = NetHost::create(quic::EndpointSecret::generate());
    if (!host) throw std::runtime_error(host.error().to_string());
    const std::string name = unique_socket_name("broker-pair");
    auto b = Broker::bind_with(name, home.home() / "daemon-effects.log", *host, 4096);
    if (!b) throw std::runtime_error(b.error().message);
    spawn_detached("test-serve", [b = *b] { (void)Broker::serve(b); });
    auto s = connect(name);
    if (!s || !send_hello(*s, Role::Brain)) throw std::runtime_error("brain connect");
    brain.emplace(std::move(*s));
  }

  std::string pair_join(const quic::EndpointAddr& responder, const std::string& code) {
    json::Json req = {
        {"subnet", "C"}, {"code", code}, {"responder_addr", quic::to_json(responder)}};
    EXPECT_TRUE(write_frame(*brain, Envelope::make("pair-join", req)));
    auto env = read_frame(*brain);
    EXPECT_TRUE(env);
    if (!env) return {};
    EXPECT_EQ(env->kind, "pair-joined");
    return json::dump(env->payload);
  }
};

// The responder's SPAKE2 runs in the independent standard library: the join works with a responder
// that does not share our component.
TEST(BrokerPairJoin, JoinsThroughTheHostsCeremony) {
  PairBroker b;
  net::test::ResponderScript script;
  script.standard_spake2 = true;
  // A member with a proper key: one without would not be stored.
  const std::string laptop =
      proto::public_key_hex(proto::public_key_of(proto::generate_signing_key()));
  script.roster = net::test::roster_block({{laptop, "laptop", "m-aa", "", "77", 1}}, {});
  ResponderHost responder(b.responder_rt, {script});
  EXPECT_EQ(b.pair_join(responder.addr(), script.code),
            R"({"ok":true,"detail":"joined subnet 'C'"})");

  store::SubnetStore subnets = store::load_subnets();
  ASSERT_EQ(subnets.subnets.size(), 1u);
  EXPECT_EQ(subnets.subnets[0].name, "C");
  EXPECT_EQ(subnets.subnets[0].seed_hex, proto::hex_lower(script.seed));
  store::RosterStore roster = store::load_roster();
  EXPECT_EQ(roster.members.size(), 3u);  // the roster's member, the responder, this machine
  auto seen = responder.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].confirm_verified);
}

TEST(BrokerPairJoin, RefusalsAreRepliesWithTheirClass) {
  PairBroker b;
  net::test::ResponderScript busy;
  busy.mode = Mode::AbortAfterHello;
  busy.abort_reason = 2;
  busy.abort_value = 30;
  net::test::ResponderScript unknown = busy;
  unknown.abort_reason = 4;
  ResponderHost responder(b.responder_rt, {busy, unknown});
  EXPECT_EQ(
      b.pair_join(responder.addr(), "4417-quartz"),
      R"({"ok":false,"class":"rate-limited","retry_after_secs":30,"detail":"rate-limited — retry in 30s"})");
  EXPECT_EQ(b.pair_join(responder.addr(), "4417-quartz"),
            R"({"ok":false,"class":"unknown-subnet","detail":"responder holds no subnet 'C'"})");
  EXPECT_FALSE(std::filesystem::exists(store::subnet_path()));
}

}  // namespace
}  // namespace kiv::daemon
