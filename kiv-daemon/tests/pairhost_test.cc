// The join ceremony over QUIC on loopback against a scripted responder, on a manual clock (no
// real waits), with the state files in a temporary data directory.
#include "kiv-daemon/network/pairhost.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>

#include "kiv-daemon/state/machineid.h"
#include "kiv-net/net/pairing/manual_clock.h"
#include "kiv-net/net/pairing/ntp.h"
#include "kiv-store/peeraddrs.h"
#include "kiv-store/perch.h"
#include "platform/quic/endpoint_addr_json.h"
#include "testing/eventually.h"
#include "testing/lock_holder.h"
#include "testing/net/pair_responder.h"
#include "testing/net/pair_test_util.h"
#include "testing/net/responder_host.h"
#include "testing/temp_dir.h"

namespace kiv::daemon {
namespace {

using namespace std::chrono_literals;
using net::test::ResponderScript;
using net::test::ResponderSeen;
using Mode = ResponderScript::Mode;
using net::test::bind_endpoint;
using net::test::ResponderHost;

constexpr uint64_t kStart = 1'700'000'015;  // 15 s into step 56666667
// Integer division: 1'700'000'015 / 30 = 56666667, the step a joiner's first Hello carries while
// the clock stands at kStart. Tests that move the clock or retry state their expected step
// relative to this one.
constexpr uint64_t kStep = kStart / 30;

// The common frame of a ceremony test: a data directory, the correction off, a manual clock
// (declared before the runtime, so it outlives every task), the joining endpoint.
struct Fixture {
  // Members are destroyed in reverse order, so the endpoint goes before its runtime, and the data
  // directory, declared first, goes last, after everything that may still touch files in it.
  kiv::testing::TempHome home;
  kiv::testing::ScopedEnv ntp{"KIV_NTP_SERVER", "off"};
  kiv::testing::ScopedEnv label{"COMPUTERNAME", "desk-7"};
  net::ManualPairClock clock{kStart};
  platform::Runtime rt;
  // Shared rather than owned by the joiner, so that a test can bind a second endpoint to the same
  // table and have the joiner find it by its id; JoinsThroughRendezvous needs this.
  std::shared_ptr<quic::TableDiscovery> discovery = std::make_shared<quic::TableDiscovery>();
  quic::Endpoint joiner = bind_endpoint(rt, {}, discovery);

  // Runs the ceremony on a second thread, because the test's thread has to move the manual clock
  // while the ceremony sleeps on it. The future comes from std::async, so its destructor waits for
  // that thread: a test that leaves early while the ceremony still sleeps would hang. The lambda
  // keeps `this`, so the Fixture must outlive the future. A null `meet` leaves the real rendezvous
  // in place.
  std::future<PairJoinResult> start(std::optional<quic::EndpointAddr> responder,
                                    std::string subnet = "C", std::string code = "4417-quartz",
                                    MeetFn meet = nullptr) {
    CeremonyEnv env{&clock, std::move(meet)};
    return std::async(std::launch::async, [this, responder, subnet, code, env]() mutable {
      return block_on(rt, run_join_ceremony(
                              new_join_ceremony(responder, joiner, subnet, code, std::move(env))));
    });
  }
};

// A real public key, not random hex, because the roster check leaves out keys that are no curve
// point. The signing half is dropped at once; nothing here signs as this peer.
std::string fresh_key() {
  return proto::public_key_hex(proto::public_key_of(proto::generate_signing_key()));
}

// A responder whose code differs from the joiner's, so the key confirmation fails and the joiner
// aborts. This is the failure that earns a second attempt, so tests put it first in a responder's
// script list.
ResponderScript wrong_code() {
  ResponderScript s;
  s.code = "another code";
  return s;
}

// Checks every file a successful join writes. The machine starts with two subnets so that the test
// can see the held ones survive, the new one appended, and the machine's own roster entry written
// for each of the three.
TEST(PairCeremony, JoinsAndRecordsEverything) {
  Fixture f;
  // The machine already holds A and B.
  store::SubnetStore held;
  std::array<uint8_t, 20> seed{};
  ASSERT_TRUE(store::create_subnet(held, "A", seed, 1));
  ASSERT_TRUE(store::create_subnet(held, "B", seed, 2));
  // The lock is a temporary that lasts until the end of this statement, so it is gone again before
  // the ceremony wants it for its own save.
  ASSERT_TRUE(store::save_subnets(*store::lock_stores(), held));
  // The machine's own lease epoch; it has to come back as 42 in the own roster entries below,
  // which shows that the value is read from this file and parsed without its newline.
  kiv::testing::write_text(store::epoch_path(), "42\n");

  ResponderScript script;
  const std::string laptop = fresh_key();
  // An entry is key, label, machine id, address text (empty for none), last-seen text and lease
  // epoch; the second list holds tombstones. It names no subnet: the joiner files the entries
  // under the subnet it joined.
  script.roster = net::test::roster_block({{laptop, "laptop", "m-aa", "", "77", 1}}, {});
  ResponderHost responder(f.rt, {script});
  PairJoinResult r = f.start(responder.addr()).get();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, "joined subnet 'C'");

  auto seen = responder.seen();
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_TRUE(seen[0].hello);
  EXPECT_EQ(seen[0].hello->step, kStep);
  ASSERT_TRUE(seen[0].hello->intro);  // label and machine id both known
  EXPECT_EQ(seen[0].hello->intro->first, "desk-7");
  EXPECT_EQ(seen[0].hello->intro->second.size(), 64u);

  store::SubnetStore subnets = store::load_subnets();
  ASSERT_EQ(subnets.subnets.size(), 3u);
  // Index 2 because a joined subnet is appended after the held A and B, whose order stays.
  EXPECT_EQ(subnets.subnets[2].name, "C");
  EXPECT_EQ(subnets.subnets[2].seed_hex, proto::hex_lower(script.seed));
  EXPECT_EQ(subnets.subnets[2].epoch, script.epoch);

  // The responder's address is in the peer address file and on its new roster member.
  auto addrs = store::load_peer_addrs(store::peer_addrs_path());
  // The file maps a peer's key in hex to its address as JSON. The address carries an id of its
  // own, so the checks below make sure that both name the same peer.
  ASSERT_EQ(addrs.addrs.count(responder.key_hex()), 1u);
  auto addr = quic::endpoint_addr_from_json(addrs.addrs.at(responder.key_hex()));
  ASSERT_TRUE(addr);
  EXPECT_EQ(addr->id.to_hex(), responder.key_hex());
  EXPECT_FALSE(addr->addrs.empty());

  store::RosterStore roster = store::load_roster();
  std::string own_hex = f.joiner.id().to_hex();
  // The own key occurs once for each subnet, so it is counted instead of looked up once. The loop
  // takes the members in whatever order they are stored.
  int own = 0;
  for (const store::RosterEntry& m : roster.members) {
    if (m.pubkey_hex == own_hex) {
      ++own;
      EXPECT_EQ(m.label, "desk-7");
      EXPECT_EQ(m.machine_id, seen[0].hello->intro->second);
      EXPECT_EQ(m.lease_epoch, 42u);
      // Last-seen times are stored as decimal text of the clock's wall seconds. Nothing moves the
      // clock in this test, so the value is exactly "1700000015".
      EXPECT_EQ(m.last_seen, std::to_string(kStart));
      EXPECT_FALSE(m.address);
    } else if (m.pubkey_hex == responder.key_hex()) {
      EXPECT_EQ(m.subnet, "C");
      ASSERT_TRUE(m.address);
      EXPECT_EQ(m.last_seen, std::to_string(kStart));
      // The responder is not in the roster it sent, so its entry is built from the connection
      // alone: address and time are known, and the lease epoch starts at 0.
      EXPECT_EQ(m.lease_epoch, 0u);
    } else {
      EXPECT_EQ(m.pubkey_hex, laptop);
      EXPECT_EQ(m.subnet, "C");
    }
  }
  EXPECT_EQ(own, 3);  // A, B and C
  // Three own entries, the responder and the laptop: 3 + 1 + 1. Together with the branches above
  // this rules out duplicates and strays.
  EXPECT_EQ(roster.members.size(), 5u);
}

// Without a machine label the Hello carries no intro (the machine id alone is not sent), and the
// machine's own roster entry has an empty label and its machine id.
TEST(PairCeremony, NoIntroWithoutALabel) {
  Fixture f;
  // Replaces the label "desk-7" that the Fixture has just set, so it must come after it. A value
  // of nothing but whitespace counts as no label.
  kiv::testing::ScopedEnv blank("COMPUTERNAME", " \t ");
  ResponderHost responder(f.rt, {ResponderScript{}});
  PairJoinResult r = f.start(responder.addr()).get();
  ASSERT_TRUE(r) << r.error().to_string();
  auto seen = responder.seen();
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_TRUE(seen[0].hello);
  EXPECT_FALSE(seen[0].hello->intro);
  store::RosterStore roster = store::load_roster();
  std::string own_hex = f.joiner.id().to_hex();
  auto own = std::find_if(roster.members.begin(), roster.members.end(),
                          [&](const store::RosterEntry& m) { return m.pubkey_hex == own_hex; });
  ASSERT_NE(own, roster.members.end());
  EXPECT_EQ(own->label, "");
  EXPECT_EQ(own->machine_id, machine_id());
}

// The first attempt fails on the code, the ceremony sleeps for the retry delay, and the second
// attempt goes out with the step before the first one, 56666666 instead of 56666667. The user is
// told of this on stderr.
TEST(PairCeremony, CodeJustRotatedAcceptedAgainstThePreviousStep) {
  Fixture f;
  ResponderHost responder(f.rt, {wrong_code(), ResponderScript{}});
  ::testing::internal::CaptureStderr();
  auto fut = f.start(responder.addr());
  // Waits until the ceremony really sleeps for this delay and then moves the clock past it. Moving
  // the clock earlier could miss the sleeper and leave it waiting. The 20 s are only a limit on
  // the test's own waiting.
  ASSERT_TRUE(f.clock.advance_when_sleeping(ROTATION_RETRY_DELAY_MS, 20s));
  PairJoinResult r = fut.get();
  // Read after get(), when the ceremony has ended and its message, written from another thread, is
  // complete.
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_NE(err.find("(code had just rotated \u2014 accepted against the previous step)\n"),
            std::string::npos)
      << err;
  auto seen = responder.seen();
  ASSERT_EQ(seen.size(), 2u);
  // It is the joiner that finds the confirmation wrong and sends the abort; the responder's script
  // only records it.
  EXPECT_EQ(seen[0].joiner_abort->reason, 6);
  EXPECT_EQ(seen[1].hello->step, kStep - 1);
  EXPECT_EQ(store::load_subnets().subnets.size(), 1u);
}

// Whatever ends the second attempt, the caller sees the first attempt's error. With a busy
// responder that would otherwise be "rate-limited" with a retry after 30 s, so the test also
// checks that no retry time leaks into the result.
TEST(PairCeremony, SecondAttemptFailsWithTheFirstError) {
  ResponderScript busy;
  busy.mode = Mode::AbortAfterHello;
  busy.abort_reason = 2;
  busy.abort_value = 30;
  for (const ResponderScript& second : {busy, wrong_code()}) {
    Fixture f;
    // The third script would let a join succeed, so a third attempt would show up both as a
    // success and as a third connection.
    ResponderHost responder(f.rt, {wrong_code(), second, ResponderScript{}});
    auto fut = f.start(responder.addr());
    ASSERT_TRUE(f.clock.advance_when_sleeping(ROTATION_RETRY_DELAY_MS, 20s));
    PairJoinResult r = fut.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), PairError::Kind::WrongCode);
    EXPECT_EQ(r.error().class_name(), "wrong-code");
    EXPECT_EQ(r.error().retry_after_secs(), std::nullopt);
    EXPECT_EQ(pair_error_detail(r.error()), "pairing confirmation failed (wrong code?)");
    EXPECT_EQ(responder.connections(), 2);  // no third attempt
    // A failed ceremony leaves no state behind: neither the subnet file nor the roster file is
    // created in the fresh data directory.
    EXPECT_FALSE(std::filesystem::exists(store::subnet_path()));
    EXPECT_FALSE(std::filesystem::exists(store::roster_path()));
  }
}

// A responder that takes the Hello and then says nothing is cut off by the ceremony's own limit,
// measured on the manual clock. Running out of time is not a wrong code, so the willing second
// script stays unused.
TEST(PairCeremony, FirstSessionRunsIntoTheLimit) {
  Fixture f;
  ResponderScript silent;
  silent.mode = Mode::SilentAfterHello;
  ResponderHost responder(f.rt, {silent, ResponderScript{}});
  auto fut = f.start(responder.addr());
  ASSERT_TRUE(f.clock.advance_when_sleeping(std::chrono::seconds(CEREMONY_TIMEOUT_SECS), 20s));
  PairJoinResult r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().class_name(), "other");
  EXPECT_EQ(pair_error_detail(r.error()), "ceremony exceeded 60s");
  EXPECT_EQ(responder.connections(), 1);
}

// Each refusal ends the ceremony at its first session. The clock is not moved here, so a ceremony
// that slept before another attempt would not finish; the willing second script and the connection
// count make the same point.
TEST(PairCeremony, FirstSessionRefusals) {
  struct Case {
    Mode mode;
    uint8_t reason;
    uint64_t value;
    std::string klass;
    std::optional<uint64_t> retry;
    std::string detail;
  };
  // Reasons 1 and 2 share the class "rate-limited", but only the abort that carries a value gives
  // a retry time: value 30 becomes "retry in 30s", value 0 becomes none. In the last row the
  // responder sends a message out of turn, so reason and value play no part.
  const Case cases[] = {
      {Mode::AbortAfterHello, 2, 30, "rate-limited", 30, "rate-limited \u2014 retry in 30s"},
      {Mode::AbortAfterHello, 1, 0, "rate-limited", std::nullopt,
       "responder busy with another ceremony"},
      {Mode::AbortAfterHello, 3, 0, "clock-skew", std::nullopt,
       "TOTP step rejected \u2014 check this machine's clock"},
      {Mode::AbortAfterHello, 4, 0, "unknown-subnet", std::nullopt,
       "responder holds no subnet 'C'"},
      {Mode::SeedAfterHello, 0, 0, "other", std::nullopt, "expected Announce, got Seed"},
  };
  for (const Case& c : cases) {
    Fixture f;
    ResponderScript s;
    s.mode = c.mode;
    s.abort_reason = c.reason;
    s.abort_value = c.value;
    ResponderHost responder(f.rt, {s, ResponderScript{}});
    PairJoinResult r = f.start(responder.addr()).get();
    ASSERT_FALSE(r) << c.detail;
    EXPECT_EQ(r.error().class_name(), c.klass) << c.detail;
    EXPECT_EQ(r.error().retry_after_secs(), c.retry) << c.detail;
    EXPECT_EQ(pair_error_detail(r.error()), c.detail);
    EXPECT_EQ(responder.connections(), 1) << c.detail;
    EXPECT_FALSE(std::filesystem::exists(store::subnet_path())) << c.detail;
  }
}

TEST(PairCeremony, ResponderAddressThatDoesNotAnswerPairing) {
  Fixture f;
  // An endpoint that speaks another protocol: the one connect fails, no rendezvous follows.
  quic::Endpoint other = bind_endpoint(f.rt, {"kiv-test/0"});
  // Counts calls of the fake rendezvous. With an address given, a failed connect is final, so the
  // count must stay 0. The lambda holds a reference to it, which is fine because get() returns
  // before the test leaves this scope.
  int searches = 0;
  MeetFn meet = [&searches](quic::Endpoint, std::string,
                            uint64_t) -> Task<net::MeetResult<quic::Connection>> {
    ++searches;
    co_return tl::unexpected(net::MeetError::protocol("unused"));
  };
  PairJoinResult r = f.start(other.addr(), "C", "c", meet).get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().class_name(), "no-seed-holder");
  // The text after this prefix comes from the transport and can vary, so only the start is
  // compared.
  EXPECT_EQ(pair_error_detail(r.error()).rfind("no seed-holder found: connect failed: ", 0), 0u)
      << pair_error_detail(r.error());
  EXPECT_EQ(searches, 0);
}

// The entry the network host runs, on the real clocks: one failed connect, no waiting.
TEST(PairCeremony, HostEntryOnTheRealClocks) {
  kiv::testing::TempHome home;
  kiv::testing::ScopedEnv ntp("KIV_NTP_SERVER", "off");
  platform::Runtime rt;
  quic::Endpoint other = bind_endpoint(rt, {"kiv-test/0"});
  quic::Endpoint joiner = bind_endpoint(rt);
  // Called on the test's own thread, since no manual clock needs moving. The joiner is bound
  // without a discovery table: the responder's address is given, so nothing has to be looked up.
  PairJoinResult r = block_on(rt, pair_join_task(joiner, "C", "code", other.addr()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().class_name(), "no-seed-holder");
  EXPECT_FALSE(std::filesystem::exists(store::subnet_path()));
}

// No address and nobody to find: searches 500 ms apart until one fails 75 s or more after the
// first began.
TEST(PairCeremony, RendezvousGivesUpAfterItsBudget) {
  Fixture f;
  // Shared with the fake rendezvous, which runs on the runtime's side. The test reads the list
  // only after get(), when no more searches can be under way.
  auto steps = std::make_shared<std::vector<uint64_t>>();
  MeetFn meet = [steps](quic::Endpoint, std::string subnet,
                        uint64_t step) -> Task<net::MeetResult<quic::Connection>> {
    EXPECT_EQ(subnet, "C");
    steps->push_back(step);
    co_return tl::unexpected(net::MeetError::protocol("meet probe timed out"));
  };
  auto fut = f.start(std::nullopt, "C", "c", meet);
  // Moves the clock by one retry interval for each sleep until the ceremony ends. The call's
  // result is ignored on purpose: after the last search there is no sleeper left, the 50 ms run
  // out, and the loop's condition then sees the finished future.
  while (fut.wait_for(0ms) == std::future_status::timeout)
    f.clock.advance_when_sleeping(MEET_RETRY_INTERVAL_MS, 50ms);
  PairJoinResult r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().class_name(), "no-seed-holder");
  EXPECT_EQ(pair_error_detail(r.error()),
            "no seed-holder found: rendezvous meet protocol error: meet probe timed out");
  // The fake search takes no time on the manual clock, so 75 s hold 150 intervals of 500 ms, and
  // the search at 0 s makes 151. The one at 74.5 s is still inside the budget and is followed by
  // another; the one at 75 s is the last.
  ASSERT_EQ(steps->size(), 151u);  // at 0, 0.5, ..., 75 s
  EXPECT_EQ(steps->front(), kStep);
  // 1'700'000'090 / 30 = 56666669, two steps after kStep: each search works out its step anew, so
  // a joiner that waits long still looks for the candidate of the present step.
  EXPECT_EQ(steps->back(), (kStart + 75) / 30);  // the step follows the clock
  // No sleep follows the last failure, otherwise the clock would stand at 75.5 s.
  EXPECT_EQ(f.clock.mono_now().time_since_epoch(), platform::Duration(75s));
}

// The whole road without an address: the real rendezvous finds a candidate for the current step,
// which points at the responder.
TEST(PairCeremony, JoinsThroughRendezvous) {
  Fixture f;
  ResponderHost responder(f.rt, {ResponderScript{}});
  // The candidate's identity is derived from the subnet name and the step alone, so both sides
  // reach the same endpoint id without having talked before. The clock stays at kStart, which
  // keeps the joiner's step equal to kStep.
  auto secret = net::rendezvous_secret(net::rendezvous_key("C", kStep));
  auto es = quic::EndpointSecret::from_seed(secret.secret().bytes());
  quic::EndpointOptions o;
  o.accept_alpns = {std::string(net::MEET_ALPN)};
  // The joiner's own table: without it the joiner could not turn the derived id into an address.
  o.discovery = f.discovery;
  auto candidate = quic::Endpoint::bind(f.rt, std::move(*es), o);
  ASSERT_TRUE(candidate);
  // Held by a shared pointer because the serving task is spawned and not joined, so it may outlast
  // this function.
  auto probes = std::make_shared<net::test::ProbeCount>();
  platform::spawn(f.rt, net::test::serve_meet(*candidate, net::test::MeetReply::Address,
                                              quic::to_json_text(responder.addr()), probes));
  PairJoinResult r = f.start(std::nullopt).get();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, "joined subnet 'C'");
  EXPECT_EQ(probes->load(), 1);
  EXPECT_EQ(store::load_subnets().subnets.size(), 1u);
}

// Calls persist_join directly, without a session. To make a save fail, a directory is put where
// the file belongs. The parts build on each other's files, so their order matters.
TEST(PairCeremony, PersistWithoutResponderAddressAndSaveFailures) {
  kiv::testing::TempHome home;
  kiv::testing::ScopedEnv label("COMPUTERNAME", "desk");
  net::ManualPairClock clock(500);
  // Makes a new record for every call, because persist_join consumes it. The records carry the
  // same seed, so a later call finds subnet "C" held with that seed and counts as a re-join, not
  // as a refusal.
  auto record = [] {
    JoinRecord r;
    r.subnet = "C";
    r.responder_key_hex = std::string(64, 'b');
    r.own_key_hex = std::string(64, 'a');
    return r;
  };
  // No transport address: the peer address file is not touched and no responder member added.
  PairJoinResult ok = persist_join(record(), clock);
  ASSERT_TRUE(ok);
  EXPECT_FALSE(std::filesystem::exists(store::peer_addrs_path()));
  store::RosterStore roster = store::load_roster();
  ASSERT_EQ(roster.members.size(), 1u);
  EXPECT_EQ(roster.members[0].pubkey_hex, std::string(64, 'a'));
  EXPECT_EQ(roster.members[0].last_seen, "500");

  // A held responder member only gets the address.
  store::RosterStore r2;
  store::set_member(r2, "C", std::string(64, 'b'), "lab", "mid", std::nullopt, "9", 4);
  json::Json addr =
      json::Json::object({{"id", std::string(64, 'b')}, {"addrs", json::Json::array()}});
  // The held label, machine id, last-seen "9" and lease epoch 4 must survive; the time 500 given
  // here would be used for a new member only.
  record_responder_member(r2, "C", std::string(64, 'b'), addr, 500);
  ASSERT_EQ(r2.members.size(), 1u);
  EXPECT_EQ(r2.members[0],
            (store::RosterEntry{std::string(64, 'b'), "C", "lab", "mid", addr, "9", 4}));

  // The subnet file cannot be written: "seed save: ", the roster is not saved.
  std::string roster_before = kiv::testing::read_text(store::roster_path());
  std::filesystem::remove(store::subnet_path());
  std::filesystem::create_directories(store::subnet_path());
  PairJoinResult seed_fail = persist_join(record(), clock);
  ASSERT_FALSE(seed_fail);
  EXPECT_EQ(pair_error_detail(seed_fail.error()).rfind("seed save: subnet store io: ", 0), 0u)
      << pair_error_detail(seed_fail.error());
  // The subnet file is saved before the roster, so a failure there leaves the roster as it was and
  // no member is listed for a subnet that was not stored.
  EXPECT_EQ(kiv::testing::read_text(store::roster_path()), roster_before);
  // Clears the way again: the next part needs a subnet save that succeeds.
  std::filesystem::remove_all(store::subnet_path());

  // The peer address file cannot be written: one line, and the ceremony goes on.
  std::filesystem::create_directories(store::peer_addrs_path());
  JoinRecord with_addr = record();
  with_addr.responder_addr = addr;
  ::testing::internal::CaptureStderr();
  PairJoinResult noted = persist_join(std::move(with_addr), clock);
  std::string err = ::testing::internal::GetCapturedStderr();
  // The peer address file is a convenience for finding the peer again, so losing it costs a line
  // on stderr and not the join.
  EXPECT_TRUE(noted);
  EXPECT_EQ(err.rfind("PEER_ADDR_SEED_FAIL:" + std::string(64, 'b') + ": ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);

  // The roster file cannot be written: "roster save: ", the subnet file is written.
  std::filesystem::remove(store::roster_path());
  std::filesystem::create_directories(store::roster_path());
  PairJoinResult roster_fail = persist_join(record(), clock);
  ASSERT_FALSE(roster_fail);
  EXPECT_EQ(pair_error_detail(roster_fail.error()).rfind("roster save: roster store io: ", 0), 0u)
      << pair_error_detail(roster_fail.error());
  EXPECT_TRUE(std::filesystem::is_regular_file(store::subnet_path()));
}

// A Seed for a subnet the machine already holds: the same seed is a re-join (the roster is
// merged); a later epoch brings its seed, and the held one stays as the previous seed only when
// the new epoch is the very next; another seed at an epoch not above the held one is refused and
// nothing is written.
TEST(PairCeremony, HeldSubnetIsRejoinedRotatedOrRefused) {
  std::array<uint8_t, 20> held_seed{};
  held_seed.fill(0x11);
  const std::string held_hex = proto::hex_lower(held_seed);
  // 20 bytes as 40 hex digits. A recognisable previous seed lets the cases tell "kept" from
  // "replaced" and from "cleared".
  const std::string older_hex(40, 'e');
  const std::string received_hex = proto::hex_lower(ResponderScript{}.seed);
  struct Case {
    const char* what;
    bool same_seed;
    uint64_t epoch;
    bool joins;
    std::string seed_hex;
    uint64_t stored_epoch;
    std::optional<std::string> prev;
  };
  // The held epoch is 5. Epoch 6 with a new seed moves the held seed to the previous place. Epoch
  // 7 skips one: the held seed is then two epochs old and not the one just before, so the previous
  // place is emptied. With the same seed nothing moves and the older previous seed stays.
  const Case cases[] = {
      {"the same seed", true, 5, true, held_hex, 5, older_hex},
      {"the next epoch", false, 6, true, received_hex, 6, held_hex},
      {"two epochs on", false, 7, true, received_hex, 7, std::nullopt},
      {"another seed, same epoch", false, 5, false, held_hex, 5, older_hex},
      {"another seed, older epoch", false, 4, false, held_hex, 5, older_hex},
  };
  for (const Case& c : cases) {
    Fixture f;
    store::SubnetStore held;
    ASSERT_TRUE(store::create_subnet(held, "C", held_seed, 5));
    held.subnets[0].prev_seed_hex = older_hex;
    ASSERT_TRUE(store::save_subnets(*store::lock_stores(), held));
    // Compared as text after a refusal, so that even a rewrite with changed formatting or order
    // would be noticed.
    const std::string subnets_before = kiv::testing::read_text(store::subnet_path());

    ResponderScript script;
    if (c.same_seed) script.seed = held_seed;
    script.epoch = c.epoch;
    const std::string member = fresh_key();
    script.roster = net::test::roster_block({{member, "laptop", "", "", "7", 1}}, {});
    ResponderHost responder(f.rt, {script});
    PairJoinResult r = f.start(responder.addr()).get();

    store::SubnetStore after = store::load_subnets();
    ASSERT_EQ(after.subnets.size(), 1u) << c.what;
    EXPECT_EQ(after.subnets[0].seed_hex, c.seed_hex) << c.what;
    EXPECT_EQ(after.subnets[0].epoch, c.stored_epoch) << c.what;
    EXPECT_EQ(after.subnets[0].prev_seed_hex, c.prev) << c.what;
    if (c.joins) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().to_string();
      EXPECT_EQ(*r, "joined subnet 'C'");
      store::RosterStore roster = store::load_roster();
      EXPECT_TRUE(std::any_of(
          roster.members.begin(), roster.members.end(),
          [&](const store::RosterEntry& m) { return m.pubkey_hex == member && m.subnet == "C"; }))
          << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().class_name(), "other");
      EXPECT_EQ(pair_error_detail(r.error()),
                "subnet 'C' is already held here with a different seed");
      EXPECT_EQ(kiv::testing::read_text(store::subnet_path()), subnets_before) << c.what;
      // The refusal comes before the first write: the roster and peer address files, which did not
      // exist, still do not.
      EXPECT_FALSE(std::filesystem::exists(store::roster_path())) << c.what;
      EXPECT_FALSE(std::filesystem::exists(store::peer_addrs_path())) << c.what;
    }
  }
}

// A member is identified by subnet and key together; one key may be listed under several subnets,
// as this machine's own is.
bool holds_member(const store::RosterStore& roster, const std::string& subnet,
                  const std::string& key) {
  return std::any_of(
      roster.members.begin(), roster.members.end(),
      [&](const store::RosterEntry& m) { return m.subnet == subnet && m.pubkey_hex == key; });
}

// Names in stored order, so comparing the list also shows which subnet was there first and that
// nothing was added twice.
std::vector<std::string> subnet_names(const store::SubnetStore& s) {
  std::vector<std::string> names;
  for (const store::SubnetRecord& r : s.subnets)
    names.push_back(r.name);
  return names;
}

// Another writer saves a subnet and a roster member while the ceremony waits for its second
// attempt: the ceremony's save keeps both, and makes this machine a member of that subnet too.
TEST(PairCeremony, AnotherWritersChangesDuringTheCeremonyAreKept) {
  Fixture f;
  ResponderHost responder(f.rt, {wrong_code(), ResponderScript{}});
  auto fut = f.start(responder.addr());
  // Waiting for the sleep and moving the clock are separate calls here, so that the other writer's
  // changes fall inside the pause between the two attempts.
  const bool waiting = f.clock.wait_sleeping(ROTATION_RETRY_DELAY_MS, 20s);
  const std::string peer = fresh_key();
  // Reads, changes and saves under one lock, as a second writer must. It reports failure by its
  // result instead of asserting, because an early return from the test would leave the ceremony
  // asleep. The lock ends with the lambda; kept longer, it would block the ceremony's save.
  auto write_meanwhile = [&] {
    auto lock = store::lock_stores();
    if (!lock) return false;
    store::SubnetStore subnets = store::load_subnets();
    std::array<uint8_t, 20> seed{};
    seed.fill(0x22);
    if (!store::create_subnet(subnets, "X", seed, 9)) return false;
    if (!store::save_subnets(*lock, subnets)) return false;
    store::RosterStore roster = store::load_roster();
    store::set_member(roster, "X", peer, "peer", "", std::nullopt, "1", 2);
    return store::save_roster(*lock, roster).has_value();
  };
  const bool wrote = write_meanwhile();
  f.clock.advance(ROTATION_RETRY_DELAY_MS);  // before any assertion: the ceremony must end
  PairJoinResult r = fut.get();
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(wrote);
  ASSERT_TRUE(r) << r.error().to_string();

  // "X" comes first because the ceremony appended "C" to what it read at saving time. A list read
  // when the ceremony began would have lost "X".
  EXPECT_EQ(subnet_names(store::load_subnets()), (std::vector<std::string>{"X", "C"}));
  store::RosterStore roster = store::load_roster();
  EXPECT_TRUE(holds_member(roster, "X", peer));
  EXPECT_TRUE(holds_member(roster, "C", responder.key_hex()));
  EXPECT_TRUE(holds_member(roster, "X", f.joiner.id().to_hex()));
  EXPECT_TRUE(holds_member(roster, "C", f.joiner.id().to_hex()));
}

// While another process holds the store lock the ceremony's save waits for it, and keeps what
// that process saved.
TEST(PairCeremony, SavingWaitsForTheStoreLock) {
  kiv::testing::TempHome home;
  kiv::testing::ScopedEnv label("COMPUTERNAME", "desk");
  net::ManualPairClock clock(500);
  std::filesystem::create_directories(store::identity_dir());
  kiv::testing::LockInOtherProcess other(store::stores_lock_path());
  ASSERT_TRUE(other.held());
  JoinRecord record;
  record.subnet = "C";
  record.responder_key_hex = fresh_key();
  record.own_key_hex = fresh_key();
  // On a second thread because the call blocks until the lock is free, and it is this test that
  // frees it. The lambda is mutable so that the record can be moved on into persist_join.
  auto saving = std::async(std::launch::async, [&clock, record = std::move(record)]() mutable {
    return persist_join(std::move(record), clock);
  });
  // Without this wait the lock might be released before persist_join had asked for it, and the
  // test would prove nothing. The result is checked only after the release: `saving` is destroyed
  // before `other`, so an early return here would wait for a lock still held.
  const bool waited = kiv::testing::eventually(
      [] { return kiv::testing::someone_waits_for_lock(store::stores_lock_path()); });
  // What the lock's holder saves meanwhile.
  store::SubnetStore theirs;
  (void)store::create_subnet(theirs, "X", {}, 1);
  // Writes straight to the path, because save_subnets asks for the lock, which the other process
  // holds.
  const bool wrote = store::save_subnets_to(theirs, store::subnet_path()).has_value();
  other.release();
  PairJoinResult r = saving.get();
  EXPECT_TRUE(waited);
  ASSERT_TRUE(wrote);
  ASSERT_TRUE(r) << r.error().to_string();
  // Finding "X" shows that the stores are read after the lock is obtained, not before.
  EXPECT_EQ(subnet_names(store::load_subnets()), (std::vector<std::string>{"X", "C"}));
}

// The roster the responder sends is checked before it is stored: entries without a proper key
// are left out, and one line says how many; an address that is not an endpoint address is left
// off its member.
TEST(PairCeremony, PeerRosterEntriesAreCheckedBeforeTheyAreStored) {
  Fixture f;
  const std::string good = fresh_key(), other = fresh_key(), gone = fresh_key();
  // A well-formed address whose id is the member's own key; this one must be stored, unlike the
  // one with the id "nope".
  const std::string other_addr = R"({"id":")" + other + R"(","addrs":[{"Ip":"10.0.0.1:4433"}]})";
  ResponderScript script;
  script.roster =
      net::test::roster_block({{good, "laptop", "m1", R"({"id":"nope","addrs":[]})", "7", 1},
                               {std::string(64, 'A'), "upper", "", "", "7", 1},
                               {"02" + std::string(62, '0'), "no point", "", "", "7", 1},
                               {other, "phone", "m2", other_addr, "8", 2}},
                              {{"zz", "s1"}, {gone, "s2"}});
  ResponderHost responder(f.rt, {script});
  ::testing::internal::CaptureStderr();
  PairJoinResult r = f.start(responder.addr()).get();
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error().to_string();
  // The three are the key of 64 capital 'A's, the key "02" followed by zeros, and the tombstone
  // "zz": tombstones are checked and counted too. The bad address of `good` is not counted, since
  // its member is kept.
  EXPECT_NE(err.find("pair roster: skipped 3 invalid entries\n"), std::string::npos) << err;
  // First and last occurrence are the same, so there is one summary line and not one for each
  // entry.
  EXPECT_EQ(err.find("pair roster:"), err.rfind("pair roster:")) << err;

  store::RosterStore roster = store::load_roster();
  std::vector<std::string> keys;
  for (const store::RosterEntry& m : roster.members)
    keys.push_back(m.pubkey_hex);
  // Order matters here: the received members as sent, then the responder, then this machine, whose
  // entry is added last.
  EXPECT_EQ(keys,
            (std::vector<std::string>{good, other, responder.key_hex(), f.joiner.id().to_hex()}));
  EXPECT_EQ(roster.members[0],
            (store::RosterEntry{good, "C", "laptop", "m1", std::nullopt, "7", 1}));
  EXPECT_EQ(roster.members[1], (store::RosterEntry{other, "C", "phone", "m2",
                                                   json::parse(other_addr).value(), "8", 2}));
  // A received tombstone has no subnet of its own and is filed under the joined one, as members
  // are.
  EXPECT_EQ(roster.tombstones, (std::vector<store::Tombstone>{{gone, "C", "s2"}}));
}

// Transport and protocol errors keep their text and fall into the general kind. A failed
// confirmation loses its inner text, here "spake2: x", for one fixed sentence, so the user sees
// the same words whatever step of the check failed.
TEST(PairCeremony, SessionErrorsMapToCeremonyErrors) {
  using net::PairingError;
  struct Case {
    PairingError in;
    PairError::Kind kind;
    std::string detail;
  };
  const Case cases[] = {
      {PairingError::transport("read len: x"), PairError::Kind::Other, "read len: x"},
      {PairingError::protocol("frame truncated"), PairError::Kind::Other, "frame truncated"},
      {PairingError::busy(5), PairError::Kind::Busy, "rate-limited \u2014 retry in 5s"},
      {PairingError::step_rejected(), PairError::Kind::ClockSkew,
       "TOTP step rejected \u2014 check this machine's clock"},
      {PairingError::no_such_subnet("Z"), PairError::Kind::UnknownSubnet,
       "responder holds no subnet 'Z'"},
      {PairingError::confirmation_failed("spake2: x"), PairError::Kind::WrongCode,
       "pairing confirmation failed (wrong code?)"},
  };
  for (const Case& c : cases) {
    PairError e = pair_error_from_session(c.in);
    EXPECT_EQ(e.kind(), c.kind) << c.detail;
    EXPECT_EQ(pair_error_detail(e), c.detail);
  }
  EXPECT_EQ(pair_error_detail(ceremony_timeout_error()), "ceremony exceeded 60s");
}

}  // namespace
}  // namespace kiv::daemon
