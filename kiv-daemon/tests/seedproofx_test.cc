// The seed-proof exchange over the async kit's in-memory pipe: two machines against each other,
// and the steps after the proof run alone.
#include "kiv-daemon/network/seedproofx.h"

#include <gtest/gtest.h>

#include "seedproofx_fixture.h"

namespace kiv::daemon {
namespace {

using namespace seedproof_test;

TEST(SeedProofExchange, SharedSubnetsAreVerifiedOnBothSides) {
  auto r = run_pair(params(SeedProofRole::Dialer,
                           seeds(subnet("home", 1, 3), subnet("work", 2, 1), subnet("lab", 3, 0))),
                    params(SeedProofRole::Acceptor,
                           seeds(subnet("home", 1, 3), subnet("lab", 3, 0), subnet("x", 4, 0))));
  ASSERT_TRUE(r.dialer);
  ASSERT_TRUE(r.acceptor);
  EXPECT_EQ(*r.dialer, (SubnetSet{"home", "lab"}));
  EXPECT_EQ(*r.acceptor, (SubnetSet{"home", "lab"}));
}

TEST(SeedProofExchange, NoSharedSubnetOrAWrongSeedIsNoMember) {
  struct Case {
    const char* what;
    std::vector<SubnetSeed> dialer, acceptor;
  };
  std::vector<Case> cases;
  cases.push_back({"no shared name", seeds(subnet("home", 1, 3)), seeds(subnet("work", 1, 3))});
  cases.push_back({"empty offer", seeds(), seeds(subnet("work", 1, 3))});
  cases.push_back({"other seed", seeds(subnet("home", 1, 3)), seeds(subnet("home", 2, 3))});
  cases.push_back({"other epoch", seeds(subnet("home", 1, 3)), seeds(subnet("home", 1, 4))});
  for (Case& c : cases) {
    auto r = run_pair(params(SeedProofRole::Dialer, std::move(c.dialer)),
                      params(SeedProofRole::Acceptor, std::move(c.acceptor)));
    EXPECT_FALSE(r.dialer) << c.what;
    EXPECT_FALSE(r.acceptor) << c.what;
  }
}

// One side rotated its seed (epoch 4, previous seed at epoch 3), the other did not: both still
// recognise each other, and the rotated side hands the other its new seed.
TEST(SeedProofExchange, ARotatedSideStillProvesAndSendsItsNewSeed) {
  for (bool dialer_rotated : {true, false}) {
    Recorder rotated, behind;
    // Received entries reach the consumer only with a sound key and address.
    const std::string laptop =
        proto::public_key_hex(proto::public_key_of(proto::generate_signing_key()));
    const json::Json laptop_addr = {{"id", laptop}, {"addrs", json::Json::array()}};
    rotated.to_send.first.push_back(
        store::RosterEntry{laptop, "home", "laptop", "m1", laptop_addr, "100", 2});
    // What the peer should not have sent: a key that is no Ed25519 key, and a sound key with an
    // address that is not one. The first never arrives; the second arrives without its address.
    const std::string phone =
        proto::public_key_hex(proto::public_key_of(proto::generate_signing_key()));
    rotated.to_send.first.push_back(store::RosterEntry{"aa", "home", "x", "m9", {}, "1", 1});
    rotated.to_send.first.push_back(
        store::RosterEntry{phone, "home", "phone", "m3", json::Json("nowhere"), "150", 1});
    std::vector<store::RosterEntry> sound = {rotated.to_send.first[0], rotated.to_send.first[2]};
    sound[1].address.reset();
    behind.to_send.first.push_back(store::RosterEntry{"bb", "home", "desk", "m2", {}, "200", 1});
    behind.to_send.second.push_back(store::Tombstone{"cc", "home", "300"});
    behind.to_send.second.push_back(store::Tombstone{"dd", "elsewhere", "300"});
    auto new_side = seeds(subnet("home", 9, 4, std::pair<uint8_t, uint64_t>{1, 3}));
    auto old_side = seeds(subnet("home", 1, 3));
    Results r;
    std::optional<SubnetSet> rotated_result, behind_result;
    if (dialer_rotated) {
      r = run_pair(params(SeedProofRole::Dialer, std::move(new_side), &rotated),
                   params(SeedProofRole::Acceptor, std::move(old_side), &behind));
      rotated_result = r.dialer;
      behind_result = r.acceptor;
    } else {
      r = run_pair(params(SeedProofRole::Dialer, std::move(old_side), &behind),
                   params(SeedProofRole::Acceptor, std::move(new_side), &rotated));
      rotated_result = r.acceptor;
      behind_result = r.dialer;
    }
    SCOPED_TRACE(dialer_rotated ? "dialer rotated" : "acceptor rotated");
    // The rotated side saw only a previous-seed proof: a member, verified for nothing.
    ASSERT_TRUE(rotated_result);
    EXPECT_TRUE(rotated_result->empty());
    ASSERT_TRUE(behind_result);
    EXPECT_EQ(*behind_result, SubnetSet{"home"});
    // The new seed reached the side that is behind; nothing went the other way.
    ASSERT_EQ(behind.seeds.size(), 1u);
    EXPECT_EQ(std::get<0>(behind.seeds[0]), "home");
    EXPECT_EQ(std::get<1>(behind.seeds[0]), seed_bytes(9));
    EXPECT_EQ(std::get<2>(behind.seeds[0]), 4u);
    EXPECT_TRUE(rotated.seeds.empty());
    // Rosters: each provider was asked with its own verified set; each consumer got the peer's
    // roster limited to that set.
    EXPECT_TRUE(rotated.provider_called);
    EXPECT_TRUE(rotated.provider_saw.empty());
    EXPECT_EQ(behind.provider_saw, SubnetSet{"home"});
    ASSERT_EQ(behind.rosters.size(), 1u);
    EXPECT_EQ(behind.rosters[0].first, sound);
    ASSERT_EQ(rotated.rosters.size(), 1u);
    EXPECT_TRUE(rotated.rosters[0].first.empty());
    EXPECT_TRUE(rotated.rosters[0].second.empty());
    EXPECT_EQ(rotated.policy_subnets, std::vector<std::string>{"home"});
  }
}

TEST(SeedProofExchange, AdmissionClassesDecideWhatAProofIsWorth) {
  struct Case {
    uint8_t cls;
    bool peer_behind;  // the peer proves only our previous seed
    bool member;
  };
  // The acceptor judges a dialer that holds the same current seed, or one that is a rotation
  // behind (its proof matches only the acceptor's previous seed).
  const std::vector<Case> cases = {
      {0, false, true}, {0, true, true},  {1, false, false}, {1, true, false},
      {2, false, true}, {2, true, false}, {7, false, false},
  };
  for (const Case& c : cases) {
    Recorder judge, other;
    judge.cls = c.cls;
    other.cls = 0;
    auto acceptor = seeds(subnet("home", 9, 4, std::pair<uint8_t, uint64_t>{1, 3}));
    auto dialer = c.peer_behind ? seeds(subnet("home", 1, 3)) : seeds(subnet("home", 9, 4));
    auto r = run_pair(params(SeedProofRole::Dialer, std::move(dialer), &other),
                      params(SeedProofRole::Acceptor, std::move(acceptor), &judge));
    EXPECT_EQ(r.acceptor.has_value(), c.member)
        << "class " << int(c.cls) << " behind " << c.peer_behind;
  }
}

TEST(SeedProofExchange, ASideWithoutMeshStateExchangesNoRosterAndBothFinish) {
  for (bool dialer_has_mesh : {true, false}) {
    Recorder mesh;
    mesh.to_send.first.push_back(store::RosterEntry{"aa", "home", "l", "m", {}, "1", 1});
    auto r = run_pair(params(SeedProofRole::Dialer, seeds(subnet("home", 1, 3)),
                             dialer_has_mesh ? &mesh : nullptr),
                      params(SeedProofRole::Acceptor, seeds(subnet("home", 1, 3)),
                             dialer_has_mesh ? nullptr : &mesh));
    EXPECT_EQ(r.dialer, SubnetSet{"home"});
    EXPECT_EQ(r.acceptor, SubnetSet{"home"});
    EXPECT_TRUE(mesh.rosters.empty());
    EXPECT_TRUE(mesh.seeds.empty());
  }
}

// A roster too big for one frame is trimmed by its sender (tombstones first, then the members
// seen last), so the peer still gets a roster and the seed catch-up behind it.
TEST(SeedProofExchange, AnOversizeRosterIsTrimmedAndTheCatchUpStillArrives) {
  Recorder big, behind;
  for (int i = 0; i < 800; ++i) {
    // last_seen 0 to 799 in a shuffled order: 1 to 3 digits, so text order is not number order.
    const int seen = (i * 337) % 800;
    big.to_send.first.push_back(store::RosterEntry{std::string(64, 'a'), "home", "l", "m",
                                                   json::Json::object(), std::to_string(seen), 1});
  }
  for (int i = 0; i < 3; ++i)
    big.to_send.second.push_back(store::Tombstone{std::string(64, 'b'), "home", "7"});
  auto r = run_pair(params(SeedProofRole::Dialer,
                           seeds(subnet("home", 9, 4, std::pair<uint8_t, uint64_t>{1, 3})), &big),
                    params(SeedProofRole::Acceptor, seeds(subnet("home", 1, 3)), &behind));
  ASSERT_TRUE(r.dialer);
  EXPECT_EQ(r.acceptor, SubnetSet{"home"});
  ASSERT_EQ(behind.rosters.size(), 1u);
  const RosterLists& got = behind.rosters[0];
  EXPECT_EQ(got.second, big.to_send.second);
  ASSERT_GT(got.first.size(), 100u);
  ASSERT_LT(got.first.size(), 800u);
  EXPECT_LE(encode_roster_msg(got.first, got.second, SIZE_MAX).size(), kProofFrameLimit);
  // The newest kept: every member seen at or after the oldest one kept is there.
  int oldest_kept = 800;
  for (const store::RosterEntry& m : got.first)
    oldest_kept = std::min(oldest_kept, std::stoi(m.last_seen));
  EXPECT_EQ(got.first.size(), static_cast<size_t>(800 - oldest_kept));
  ASSERT_EQ(behind.seeds.size(), 1u);
  EXPECT_EQ(std::get<1>(behind.seeds[0]), seed_bytes(9));
  EXPECT_EQ(std::get<2>(behind.seeds[0]), 4u);
}

// When every subnet was rejected, neither side sends or reads a roster or a catch-up message.
TEST(SeedProofExchange, NoRosterStepRunsAfterEverySubnetWasRejected) {
  Recorder dialer, acceptor;
  dialer.to_send.first.push_back(store::RosterEntry{"aa", "home", "l", "m", {}, "1", 1});
  acceptor.to_send.first.push_back(store::RosterEntry{"bb", "home", "l", "m", {}, "1", 1});
  auto r = run_pair(params(SeedProofRole::Dialer, seeds(subnet("home", 1, 3)), &dialer),
                    params(SeedProofRole::Acceptor, seeds(subnet("home", 2, 3)), &acceptor));
  EXPECT_FALSE(r.dialer);
  EXPECT_FALSE(r.acceptor);
  for (Recorder* side : {&dialer, &acceptor}) {
    EXPECT_FALSE(side->provider_called);
    EXPECT_TRUE(side->rosters.empty());
    EXPECT_TRUE(side->seeds.empty());
  }
}

// A peer that plays frames from a list: a body is written, an empty entry reads one frame.
struct FramePlay {
  std::vector<std::optional<std::vector<uint8_t>>> steps;
  std::vector<std::vector<uint8_t>> read;  // the bodies read, in order (empty: none came)
};

Task<void> play(PipeEnd end, FramePlay* script) {
  for (const auto& step : script->steps) {
    if (step) {
      (void)co_await write_proof_frame(end.writer, std::span<const uint8_t>(*step));
    } else {
      auto body = co_await read_proof_frame(end.reader, kProofFrameLimit);
      script->read.push_back(body ? std::move(*body) : std::vector<uint8_t>());
    }
  }
  (void)end.writer.shutdown();
}

// The roster step, then the catch-up step, by their own entries; then the next frame is read.
Task<void> sync_steps(PipeEnd end, SeedProofRole role, std::optional<MeshState> mesh,
                      const std::vector<SubnetSeed>* own, std::vector<uint8_t>* next_frame) {
  SubnetSet verified;
  verified.insert("home");
  verified.insert("lab");
  std::vector<std::string> previous_only;
  previous_only.push_back("lab");
  previous_only.push_back("nowhere");
  json::Json own_addr = json::Json::object();
  SeedTable table = build_seed_table(*own);
  if (role == SeedProofRole::Dialer) {
    co_await roster_sync_as_dialer(end.writer, end.reader, mesh, own_addr, verified);
    co_await entry_sync_as_dialer(end.writer, end.reader, mesh, previous_only, table, verified);
  } else {
    co_await roster_sync_as_acceptor(end.writer, end.reader, mesh, own_addr, verified);
    co_await entry_sync_as_acceptor(end.writer, end.reader, mesh, previous_only, table, verified);
  }
  auto frame = co_await read_proof_frame(end.reader, kProofFrameLimit);
  if (frame) *next_frame = std::move(*frame);
  (void)end.writer.shutdown();
}

// The steps after the proof, run alone by their entries against a scripted peer: the Dialer
// writes before it reads, the Acceptor reads first; each step sends one message and takes one,
// handing on only what belongs to the verified subnets, and leaves the stream open with its frame
// boundary intact (the peer's next frame is the next one read). Without a mesh state neither
// step puts a frame on the stream or takes one from it.
TEST(SeedProofExchange, TheStepsAfterTheProofRunAloneByTheirEntries) {
  auto key = [] {
    return proto::public_key_hex(proto::public_key_of(proto::generate_signing_key()));
  };
  const store::RosterEntry home_a{key(), "home", "a", "m1", {}, "1", 1};
  const store::RosterEntry work_b{key(), "work", "b", "m2", {}, "2", 1};
  const store::RosterEntry lab_c{key(), "lab", "c", "m3", {}, "3", 1};
  const std::vector<uint8_t> peer_roster = encode_roster_msg({lab_c, work_b}, {});
  std::vector<SeedEntry> peer_seeds;
  peer_seeds.push_back(SeedEntry{"lab", SeedBytes(seed_bytes(7)), 5});
  peer_seeds.push_back(SeedEntry{"work", SeedBytes(seed_bytes(8)), 2});
  const std::vector<uint8_t> peer_entries = encode_entry_msg(peer_seeds);
  const std::vector<uint8_t> marker{0x42};
  const std::vector<SubnetSeed> own = seeds(subnet("home", 1, 3), subnet("lab", 5, 9));

  for (SeedProofRole role : {SeedProofRole::Dialer, SeedProofRole::Acceptor}) {
    for (bool with_mesh : {true, false}) {
      SCOPED_TRACE(std::string(role == SeedProofRole::Dialer ? "dialer" : "acceptor") +
                   (with_mesh ? ", mesh state" : ", no mesh state"));
      Recorder side;
      side.to_send.first = {home_a};
      std::optional<MeshState> mesh;
      if (with_mesh) mesh = side.state();
      FramePlay peer;
      if (with_mesh && role == SeedProofRole::Dialer)
        peer.steps = {std::nullopt, peer_roster, std::nullopt, peer_entries};
      if (with_mesh && role == SeedProofRole::Acceptor)
        peer.steps = {peer_roster, std::nullopt, peer_entries, std::nullopt};
      peer.steps.push_back(marker);
      std::vector<uint8_t> next_frame;

      Runtime rt;
      platform::block_on(
          rt,
          [](SeedProofRole role, std::optional<MeshState> mesh, const std::vector<SubnetSeed>* own,
             std::vector<uint8_t>* next, FramePlay* peer) -> Task<void> {
            auto [x, y] = platform::duplex(1 << 20);
            TaskSet<void> set(co_await asio::this_coro::executor);
            set.spawn(sync_steps(std::move(x), role, std::move(mesh), own, next));
            set.spawn(play(std::move(y), peer));
            for (;;) {
              auto done = co_await set.join_next();
              if (!done) break;
            }
          }(role, mesh, &own, &next_frame, &peer));

      EXPECT_EQ(next_frame, marker);
      if (!with_mesh) {
        EXPECT_TRUE(peer.read.empty());
        EXPECT_FALSE(side.provider_called);
        continue;
      }
      // What this side sent: its roster, then the current seed of "lab" ("nowhere" is not held).
      ASSERT_EQ(peer.read.size(), 2u);
      auto sent_roster = decode_roster_msg(peer.read[0]);
      ASSERT_TRUE(sent_roster);
      EXPECT_EQ(sent_roster->first, std::vector<store::RosterEntry>{home_a});
      auto sent_entries = decode_entry_msg(peer.read[1]);
      ASSERT_TRUE(sent_entries);
      ASSERT_EQ(sent_entries->size(), 1u);
      EXPECT_EQ((*sent_entries)[0].subnet, "lab");
      EXPECT_EQ(std::vector<uint8_t>((*sent_entries)[0].seed.bytes().begin(),
                                     (*sent_entries)[0].seed.bytes().end()),
                seed_bytes(5));
      EXPECT_EQ((*sent_entries)[0].epoch, 9u);
      // What it took: only what belongs to "home" and "lab".
      EXPECT_EQ(side.provider_saw, (SubnetSet{"home", "lab"}));
      ASSERT_EQ(side.rosters.size(), 1u);
      EXPECT_EQ(side.rosters[0].first, std::vector<store::RosterEntry>{lab_c});
      ASSERT_EQ(side.seeds.size(), 1u);
      EXPECT_EQ(side.seeds[0], std::make_tuple(std::string("lab"), seed_bytes(7), uint64_t{5}));
    }
  }
}

// The write half of a pipe end that puts `replacement` on the stream in place of one frame (its
// length and body), as a sender that does not keep its frames within the limit would.
struct FrameSwapper {
  platform::PipeWriter* inner;
  size_t swap_frame;
  std::vector<uint8_t> replacement;
  size_t writes = 0;

  Task<IoResult<void>> write_all(std::span<const uint8_t> data) {
    const size_t frame = writes / 2;
    const bool length = writes % 2 == 0;
    ++writes;
    IoResult<void> r;
    if (frame != swap_frame) {
      r = co_await inner->write_all(data);
    } else if (length) {
      r = co_await inner->write_all(replacement);
    }
    co_return r;
  }
};
void finish_send_half(FrameSwapper& w) {
  (void)w.inner->shutdown();
}

// A roster frame whose length the reader refuses leaves no frame boundary to read from: the
// reader skips the remaining steps, so the bytes of the refused body are never taken for a
// catch-up message, and the proof's outcome stands.
TEST(SeedProofExchange, AReaderThatRefusesALengthSkipsTheRemainingSteps) {
  // What the refused body would be taken for if it were read as frames: a catch-up entry.
  std::vector<SeedEntry> planted;
  planted.push_back(SeedEntry{"home", SeedBytes(seed_bytes(0xee)), 99});
  const std::vector<uint8_t> entry_body = encode_entry_msg(planted);
  std::vector<uint8_t> oversize;
  net::put_u32_be(oversize, 70000);
  net::put_u32_be(oversize, static_cast<uint32_t>(entry_body.size()));
  oversize.insert(oversize.end(), entry_body.begin(), entry_body.end());
  oversize.resize(4 + 70000, 0);

  Recorder dialer, acceptor;
  dialer.to_send.first.push_back(store::RosterEntry{"aa", "home", "l", "m", {}, "1", 1});
  Runtime rt;
  Results r;
  platform::block_on(
      rt,
      [](SeedProofParams d, SeedProofParams a, std::vector<uint8_t> oversize,
         Results* r) -> Task<void> {
        auto [x, y] = platform::duplex(1 << 20);
        TaskSet<void> set(co_await asio::this_coro::executor);
        // The dialer's frames: Offer, Proofs, then the roster, replaced.
        set.spawn([](SeedProofParams p, PipeEnd end, std::vector<uint8_t> oversize,
                     std::optional<SubnetSet>* out) -> Task<void> {
          SeedProofMachine m(std::move(p));
          FrameSwapper send{&end.writer, 2, std::move(oversize)};
          *out = co_await run_seed_proof(m, send, end.reader);
          (void)end.writer.shutdown();
        }(std::move(d), std::move(x), std::move(oversize), &r->dialer));
        set.spawn(run_side(std::move(a), std::move(y), &r->acceptor));
        for (;;) {
          auto next = co_await set.join_next();
          if (!next) break;
        }
      }(params(SeedProofRole::Dialer, seeds(subnet("home", 1, 3)), &dialer),
                     params(SeedProofRole::Acceptor, seeds(subnet("home", 1, 3)), &acceptor),
                     std::move(oversize), &r));
  EXPECT_EQ(r.dialer, SubnetSet{"home"});
  EXPECT_EQ(r.acceptor, SubnetSet{"home"});
  EXPECT_TRUE(acceptor.rosters.empty());
  EXPECT_TRUE(acceptor.seeds.empty());
  EXPECT_TRUE(dialer.seeds.empty());
}

}  // namespace
}  // namespace kiv::daemon
