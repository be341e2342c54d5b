// The joining side's pairing session against a scripted responder, over the in-memory pipe and
// over QUIC on loopback.
#include "kiv-net/net/pairing/session.h"

#include <gtest/gtest.h>

#include "kiv-proto/identity.h"
#include "platform/async/task_set.h"
#include "testing/net/pair_responder.h"
#include "testing/net/pair_test_util.h"

namespace kiv::net {
namespace {

using namespace test;
using Mode = ResponderScript::Mode;

// Lies inside a 30 s step, not on its edge, so a step taken from it must round down: 56666667 * 30
// is 1'700'000'010.
constexpr uint64_t kTime = 1'700'000'015;  // step 56666667, 5 s into it

// The signing half is dropped at once. Nothing on the pipe proves an identity, so each side is
// simply told the other's public key.
proto::PublicKey make_key() {
  return proto::public_key_of(proto::generate_signing_key());
}

// Both sides' view of one session. The stores are the ones the joining side worked on, so a test
// can check what a failed session left in them as well.
struct Outcome {
  PairResult<void> result;
  ResponderSeen seen;
  store::SubnetStore subnets;
  store::RosterStore roster;
};

// The joining side's inputs. A test that fills the stores beforehand plays a device that already
// holds subnets or members; they move into the Outcome when the session starts.
struct Start {
  std::string subnet = "home";
  std::string code = "4417-quartz";
  uint64_t time = kTime;
  uint64_t back_off = 0;
  Intro intro = std::make_pair(std::string("desk"), std::string("mid-1"));
  store::SubnetStore subnets;
  store::RosterStore roster;
};

// Runs both sides on one executor: the responder as a spawned task, the joining side inline. The
// joining side's result is taken first, then its pipe ends are dropped, and only then is the
// responder awaited.
Task<Outcome> pipe_session(ResponderScript script, Start start) {
  proto::PublicKey own = make_key(), responder = make_key();
  auto [joiner_side, responder_side] = pipe_pair();
  platform::TaskSet<ResponderSeen> set(co_await asio::this_coro::executor);
  // Everything goes in as parameters because a coroutine keeps those in its own frame. Captures
  // would live in the lambda object, which is gone at the end of this statement while the task
  // still runs.
  set.spawn([](PipeSide side, proto::PublicKey own_key, proto::PublicKey joiner,
               ResponderScript s) -> Task<ResponderSeen> {
    co_return co_await run_scripted_responder(*side.send, *side.recv, own_key, joiner,
                                              std::move(s));
  }(std::move(responder_side), responder, own, std::move(script)));
  // The stores must be in place here before args takes their addresses, since the session writes
  // through those pointers straight into what is returned.
  Outcome out{PairResult<void>(), {}, std::move(start.subnets), std::move(start.roster)};
  JoinSessionArgs args{own,         start.subnet, start.code,     &out.subnets,
                       &out.roster, start.time,   start.back_off, start.intro};
  out.result = co_await join_exchange(*joiner_side.send, *joiner_side.recv, responder, args);
  // Must come before join_next, which would otherwise keep waiting for a responder that is itself
  // waiting for input.
  joiner_side.send.reset();  // a responder still reading sees the end
  joiner_side.recv.reset();
  auto seen = co_await set.join_next();
  // The outer check is for a finished task, the inner one for a task that returned a value.
  // Without both, seen keeps its defaults and the tests' checks on it fail.
  if (seen && seen->has_value()) out.seen = std::move(**seen);
  co_return out;
}

Outcome run_pipe(ResponderScript script, Start start = {}) {
  platform::Runtime rt;
  return block_on(rt, pipe_session(std::move(script), std::move(start)));
}

TEST(PairSession, JoinsAndRecordsSeedAndRoster) {
  ResponderScript script;
  script.roster = roster_block(
      {{"aa", "laptop", "m-aa", R"({"id":"x","addrs":[]})", "100", 2}, {"bb", "", "", "", "5", 0}},
      {{"cc", "s1"}});
  Outcome o = run_pipe(script);
  ASSERT_TRUE(o.result) << o.result.error().to_string();
  ASSERT_TRUE(o.seen.hello);
  EXPECT_EQ(o.seen.hello->subnet, "home");
  EXPECT_EQ(o.seen.hello->step, kTime / 30);
  ASSERT_TRUE(o.seen.hello->intro);
  EXPECT_EQ(o.seen.hello->intro->first, "desk");
  EXPECT_EQ(o.seen.hello->intro->second, "mid-1");
  EXPECT_TRUE(o.seen.confirm_verified);
  EXPECT_TRUE(o.seen.end_after_confirm);
  ASSERT_EQ(o.subnets.subnets.size(), 1u);
  EXPECT_EQ(o.subnets.subnets[0].name, "home");
  EXPECT_EQ(o.subnets.subnets[0].seed_hex, proto::hex_lower(script.seed));
  EXPECT_EQ(o.subnets.subnets[0].epoch, 3u);
  ASSERT_EQ(o.roster.members.size(), 2u);
  // The block's entries name no subnet; "home" is filled in from the subnet being joined.
  EXPECT_EQ(o.roster.members[0],
            (store::RosterEntry{"aa", "home", "laptop", "m-aa",
                                json::parse(R"({"id":"x","addrs":[]})").value(), "100", 2}));
  // Empty JSON text in the block is stored as no value, not as a parse error.
  EXPECT_EQ(o.roster.members[1], (store::RosterEntry{"bb", "home", "", "", std::nullopt, "5", 0}));
  ASSERT_EQ(o.roster.tombstones.size(), 1u);
  EXPECT_EQ(o.roster.tombstones[0], (store::Tombstone{"cc", "home", "s1"}));
}

TEST(PairSession, StepFromTimeAndBackOff) {
  struct Case {
    uint64_t time, back_off, step;
  };
  // 59 / 30 is 1, and backing off by one gives 0. At time 10 the step is already 0, so backing off
  // must stay there and not wrap round the unsigned range.
  for (Case c : {Case{59, 0, 1}, Case{59, 1, 0}, Case{10, 1, 0}, Case{kTime, 1, kTime / 30 - 1}}) {
    Start s;
    s.time = c.time;
    s.back_off = c.back_off;
    s.intro.reset();
    Outcome o = run_pipe(ResponderScript{}, std::move(s));
    ASSERT_TRUE(o.result);
    ASSERT_TRUE(o.seen.hello);
    EXPECT_EQ(o.seen.hello->step, c.step) << c.time << " " << c.back_off;
    EXPECT_FALSE(o.seen.hello->intro);
  }
}

// Each way the responder can turn the session down must map to its own error and leave both stores
// empty.
TEST(PairSession, ResponderRefusals) {
  struct Case {
    const char* what;
    Mode mode;
    uint8_t reason;
    uint64_t value;
    PairingError::Kind kind;
    std::string text;
    std::optional<uint64_t> retry;
  };
  // Busy and rate-limited share a kind and differ only in the retry time, where the abort's value
  // of 30 comes back as 30 seconds. For the other rows that time must be absent.
  const Case cases[] = {
      {"step rejected", Mode::AbortAfterHello, 3, 0, PairingError::Kind::StepRejected, "", {}},
      {"busy", Mode::AbortAfterHello, 1, 0, PairingError::Kind::Busy, "", {}},
      {"rate-limited", Mode::AbortAfterSpake1, 2, 30, PairingError::Kind::Busy, "", 30},
      {"no such subnet", Mode::AbortAfterHello, 4, 0, PairingError::Kind::NoSuchSubnet, "home", {}},
      {"unknown reason",
       Mode::AbortAfterSpake1,
       9,
       0,
       PairingError::Kind::Protocol,
       "unknown abort reason 9",
       {}},
      {"Seed in place of Announce",
       Mode::SeedAfterHello,
       0,
       0,
       PairingError::Kind::Protocol,
       "expected Announce, got Seed",
       {}},
      {"Done false", Mode::DoneFalse, 0, 0, PairingError::Kind::ConfirmationFailed, "", {}},
  };
  for (const Case& c : cases) {
    ResponderScript script;
    script.mode = c.mode;
    script.abort_reason = c.reason;
    script.abort_value = c.value;
    Outcome o = run_pipe(script);
    ASSERT_FALSE(o.result) << c.what;
    EXPECT_EQ(o.result.error().kind(), c.kind) << c.what;
    // An empty text in the table means the text is not checked, not that it must be empty.
    if (!c.text.empty()) {
      EXPECT_EQ(o.result.error().text(), c.text) << c.what;
    }
    EXPECT_EQ(o.result.error().retry_after_secs(), c.retry) << c.what;
    EXPECT_FALSE(o.seen.joiner_abort) << c.what;  // the joining side answers none of these
    EXPECT_TRUE(o.subnets.subnets.empty()) << c.what;
    EXPECT_TRUE(o.roster.members.empty()) << c.what;
  }
}

// The codes differ only in the case of the last letter. Here the joining side finds the mismatch
// itself and sends an abort, whereas with "Done false" above the same error kind arises without
// one.
TEST(PairSession, WrongCodeAbortsWithoutConfirm) {
  ResponderScript script;
  script.code = "4417-quartZ";
  Outcome o = run_pipe(script);
  ASSERT_FALSE(o.result);
  EXPECT_EQ(o.result.error().kind(), PairingError::Kind::ConfirmationFailed);
  EXPECT_FALSE(o.result.error().detail());
  ASSERT_TRUE(o.seen.joiner_abort);
  EXPECT_EQ(o.seen.joiner_abort->reason, 6);
  EXPECT_EQ(o.seen.joiner_abort->value, 0u);
  EXPECT_FALSE(o.seen.confirm_verified);
  EXPECT_TRUE(o.subnets.subnets.empty());
  // The code never appears in what the error says.
  EXPECT_EQ(o.result.error().to_string().find("4417"), std::string::npos);
}

// A subnet already held wins over the incoming seed: the epoch stays 1, though the same script
// gives a new subnet epoch 3. Members are still merged, each by comparing lease epochs.
TEST(PairSession, HeldSubnetKeepsItsSeedAndRosterMergesByLease) {
  ResponderScript script;
  script.roster = roster_block({{"aa", "new", "", "", "9", 5}, {"bb", "new", "", "", "9", 3}}, {});
  Start s;
  std::array<uint8_t, 20> old_seed{};
  old_seed.fill(0x11);
  ASSERT_TRUE(store::create_subnet(s.subnets, "home", old_seed, 1));
  store::set_member(s.roster, "home", "aa", "old", "", std::nullopt, "1", 4);  // lower: replaced
  store::set_member(s.roster, "home", "bb", "old", "", std::nullopt, "1", 3);  // equal: kept
  // Same id in another subnet. It must survive although its lease epoch of 0 is below the incoming
  // 5, because members are matched by subnet and id together.
  store::set_member(s.roster, "work", "aa", "other", "", std::nullopt, "1", 0);
  Outcome o = run_pipe(script, std::move(s));
  ASSERT_TRUE(o.result) << o.result.error().to_string();
  ASSERT_EQ(o.subnets.subnets.size(), 1u);
  EXPECT_EQ(o.subnets.subnets[0].seed_hex, proto::hex_lower(old_seed));
  EXPECT_EQ(o.subnets.subnets[0].epoch, 1u);
  ASSERT_EQ(o.roster.members.size(), 3u);
  // Replaced in place, so the order of the members is unchanged.
  EXPECT_EQ(o.roster.members[0].label, "new");
  EXPECT_EQ(o.roster.members[0].lease_epoch, 5u);
  EXPECT_EQ(o.roster.members[1].label, "old");
  EXPECT_EQ(o.roster.members[2].subnet, "work");
}

TEST(PairSession, SeedWithoutRosterChangesOnlyTheSubnets) {
  Start s;
  store::set_member(s.roster, "home", "aa", "held", "", std::nullopt, "1", 0);
  // Copied because the store itself is moved into the session on the next line.
  store::RosterStore before = s.roster;
  Outcome o = run_pipe(ResponderScript{}, std::move(s));
  ASSERT_TRUE(o.result);
  EXPECT_EQ(o.subnets.subnets.size(), 1u);
  EXPECT_EQ(o.roster.members, before.members);
  EXPECT_TRUE(o.roster.tombstones.empty());
}

// Calls the merge directly, with no session around it. A tombstone neither removes nor blocks a
// member with the same id, and one already held for an id keeps its first stamp.
TEST(PairSession, MergingTombstonesAndMembersIndependently) {
  store::RosterStore r;
  store::add_tombstone(r, "home", "dd", "old-stamp");
  apply_roster(r, "home", {store::RosterEntry{"cc", "", "l", "", std::nullopt, "1", 0}},
               {store::Tombstone{"cc", "", "st"}, store::Tombstone{"dd", "", "new-stamp"}});
  ASSERT_EQ(r.members.size(), 1u);
  EXPECT_EQ(r.members[0].subnet, "home");  // tombstoned in the same block, merged all the same
  ASSERT_EQ(r.tombstones.size(), 2u);
  EXPECT_EQ(r.tombstones[0].stamp, "old-stamp");
  // "dd" was there first, so the new "cc" is appended behind it, with the subnet filled in as for
  // members.
  EXPECT_EQ(r.tombstones[1], (store::Tombstone{"cc", "home", "st"}));
}

}  // namespace
}  // namespace kiv::net
