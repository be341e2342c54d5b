// The seed-proof exchange against a scripted peer that misbehaves, the proof frames' lengths, and
// the pure parts (verification, admission, catch-up choice).
#include "kiv-daemon/network/seedproofx.h"

#include <gtest/gtest.h>

#include "seedproofx_fixture.h"

namespace kiv::daemon {
namespace {

using namespace seedproof_test;

// ---------------------------------------------------------------------------------------------
// Against a scripted peer

std::vector<uint8_t> frame_of(const net::SeedProofMsg& m) {
  return net::encode_seed_proof_msg(m);
}

// Runs `machine_params` on one end while `script` plays the peer on the other end.
template <class Script>
std::optional<SubnetSet> against(SeedProofParams machine_params, Script script) {
  Runtime rt;
  std::optional<SubnetSet> out;
  // The machine runs as a spawned task while the script runs inline in this coroutine. When the
  // script returns, its writer is shut down, so a machine still waiting for a frame sees the end
  // of the stream instead of hanging.
  platform::block_on(
      rt, [](SeedProofParams p, Script script, std::optional<SubnetSet>* out) -> Task<void> {
        auto [x, y] = platform::duplex(1 << 20);
        TaskSet<void> set(co_await asio::this_coro::executor);
        set.spawn(run_side(std::move(p), std::move(x), out));
        // The script is a parameter of this coroutine, so it lives in the coroutine's frame. A
        // coroutine lambda reads its captures through the closure object, which therefore has to
        // outlive every suspension of the script.
        co_await script(y);
        (void)y.writer.shutdown();
        // Joining until the set is empty guarantees that run_side has stored its result before the
        // caller reads it.
        for (;;) {
          auto next = co_await set.join_next();
          if (!next) break;
        }
      }(std::move(machine_params), std::move(script), &out));
  return out;
}

// A frame that cannot be read becomes nullopt, so a script treats a closed stream like any other
// missing answer.
Task<std::optional<net::SeedProofMsg>> read_msg(PipeEnd& end) {
  auto body = co_await read_proof_frame(end.reader, kProofFrameLimit);
  if (!body) co_return std::nullopt;
  co_return net::decode_seed_proof_msg(*body);
}

Task<bool> write_msg(PipeEnd& end, net::SeedProofMsg m) {
  // The encoded bytes sit in a local because the span only borrows them, and they must stay alive
  // while the write is suspended.
  std::vector<uint8_t> body = frame_of(m);
  bool ok = co_await write_proof_frame(end.writer, std::span<const uint8_t>(body));
  co_return ok;
}

TEST(SeedProofExchange, TheAcceptorAnswersOfferedNamesOnceAndSorted) {
  std::vector<std::string> answered;
  auto r = against(params(SeedProofRole::Acceptor,
                          seeds(subnet("b", 1, 0), subnet("a", 2, 0), subnet("c", 3, 0))),
                   [&answered](PipeEnd& peer) -> Task<void> {
                     net::Offer offer;
                     // The machine holds a, b and c. "zzz" is dropped because it is not held, c
                     // because it was not offered, and the repeated b counts once, which leaves a
                     // and b.
                     offer.subnets = {"b", "zzz", "a", "b"};
                     co_await write_msg(peer, offer);
                     auto reply = co_await read_msg(peer);
                     if (reply && std::holds_alternative<net::Offer>(*reply))
                       answered = std::get<net::Offer>(*reply).subnets;
                   });
  EXPECT_EQ(answered, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(r);  // the script sent no proofs
}

TEST(SeedProofExchange, AnAcceptorThatHoldsNothingSendsAnEmptyOfferAndFinishes) {
  bool saw_empty_offer = false, saw_end = false;
  auto r = against(params(SeedProofRole::Acceptor, seeds(subnet("a", 1, 0))),
                   [&](PipeEnd& peer) -> Task<void> {
                     net::Offer offer;
                     // The machine holds only "a", so the two sides have no name in common.
                     offer.subnets = {"b"};
                     co_await write_msg(peer, offer);
                     auto reply = co_await read_msg(peer);
                     saw_empty_offer = reply && std::holds_alternative<net::Offer>(*reply) &&
                                       std::get<net::Offer>(*reply).subnets.empty();
                     std::array<uint8_t, 1> one{};
                     // A successful read of 0 bytes means the end of the stream; further data or a
                     // failed read would leave saw_end false.
                     auto more = co_await peer.reader.read(one);
                     saw_end = more && *more == 0;  // finished, not merely silent
                   });
  EXPECT_TRUE(saw_empty_offer);
  EXPECT_TRUE(saw_end);
  EXPECT_FALSE(r);
}

TEST(SeedProofExchange, TheDialerRefusesAnAnswerOutsideItsOfferOrOfTheWrongKind) {
  using Reply = std::function<net::SeedProofMsg()>;
  // In the first case "home" was offered and "zzz" was not, so one valid name does not save the
  // answer. The other two are well-formed messages of a kind that does not belong at this step.
  const std::vector<std::pair<std::string, Reply>> replies = {
      {"unoffered name",
       [] {
         return net::SeedProofMsg(net::Offer{{}, {"home", "zzz"}});
       }},
      {"proofs instead of an offer", [] { return net::SeedProofMsg(net::Proofs{}); }},
      {"raw message", [] { return net::SeedProofMsg(net::Raw0{}); }},
  };
  for (const auto& [what, reply] : replies) {
    auto r = against(params(SeedProofRole::Dialer, seeds(subnet("home", 1, 0))),
                     [reply = reply](PipeEnd& peer) -> Task<void> {
                       (void)co_await read_msg(peer);
                       // The read after this waits for the machine's next frame or its end, so the
                       // script does not close the stream before the machine has reacted to the
                       // reply.
                       co_await write_msg(peer, reply());
                       (void)co_await read_msg(peer);
                     });
    EXPECT_FALSE(r) << what;
  }
}

TEST(SeedProofExchange, AProofWithTheRightEpochButAWrongTagCountsForNothing) {
  auto r = against(params(SeedProofRole::Acceptor, seeds(subnet("home", 1, 3))),
                   [](PipeEnd& peer) -> Task<void> {
                     net::Offer offer;
                     offer.subnets = {"home"};
                     co_await write_msg(peer, offer);
                     (void)co_await read_msg(peer);
                     net::Proofs forged;
                     // Epoch 3 equals the machine's own epoch for "home", so the entry gets past
                     // the epoch comparison and only the tag, which was not computed from the
                     // seed, can reject it.
                     forged.entries.push_back({3, net::Tag{}});
                     co_await write_msg(peer, forged);
                     (void)co_await read_msg(peer);
                   });
  EXPECT_FALSE(r);
}

// Plays a member holding `held` (names in sorted order) in `role` against the machine, with the
// machine's keys as params() gives them: offers, proves what it holds (tags computed as our
// code computes them), sends an empty roster and then `entries` as its seed catch-up message.
Task<void> scripted_member(PipeEnd& peer, SeedProofRole role, std::vector<SubnetSeed> held,
                           std::vector<uint8_t> entries) {
  const bool dialer = role == SeedProofRole::Dialer;
  ProofKeys keys;
  // The keys belong to roles, not to machine and script: params() gives the Dialer 0xd1 and the
  // Acceptor 0xac whichever side the machine plays.
  keys.dialer_key = key_of(0xd1);
  keys.acceptor_key = key_of(0xac);
  Nonce own_nonce;
  own_nonce.fill(0x5c);
  net::Offer mine{own_nonce, {}};
  for (const SubnetSeed& s : held)
    mine.subnets.push_back(s.name);
  // The Dialer offers first and the Acceptor answers, so the two roles send on opposite sides of
  // the read.
  if (dialer) co_await write_msg(peer, mine);
  auto theirs = co_await read_msg(peer);
  if (!theirs || !std::holds_alternative<net::Offer>(*theirs)) co_return;
  // The answer lists every held name without intersecting it with the offer, so `held` may contain
  // only names the machine offers; a Dialer refuses any other.
  if (!dialer) co_await write_msg(peer, mine);
  (dialer ? keys.dialer_nonce : keys.acceptor_nonce) = own_nonce;
  (dialer ? keys.acceptor_nonce : keys.dialer_nonce) = std::get<net::Offer>(*theirs).nonce;
  SeedTable table = build_seed_table(held);
  // Both nonces have to be in the keys by now, as the contexts are built from them. A name without
  // a seed in the table gives no contexts at all.
  auto agreed = proof_contexts(mine.subnets, table, keys);
  if (!agreed) co_return;
  // Proofs, then the roster step, then the catch-up step: the Dialer writes before it reads.
  // Each message is bound to a local first: g++ 12 destroys a braced temporary inside a
  // co_await expression twice.
  if (dialer)
    for (const AgreedSubnet& a : *agreed) {
      net::Proofs proofs{proof_entries(a, role)};
      co_await write_msg(peer, proofs);
    }
  // Each agreed subnet has its own proofs message, so the number of reads must equal the number of
  // agreed names or the later frames would be taken for the wrong step.
  for (size_t i = 0; i < agreed->size(); ++i)
    (void)co_await read_msg(peer);
  if (!dialer)
    for (const AgreedSubnet& a : *agreed) {
      net::Proofs proofs{proof_entries(a, role)};
      co_await write_msg(peer, proofs);
    }
  const std::vector<uint8_t> roster = encode_roster_msg({}, {});
  const std::array<const std::vector<uint8_t>*, 2> bodies = {&roster, &entries};
  // In each round the Dialer writes then reads and the Acceptor reads then writes. If both sides
  // read first, neither would ever get a frame.
  for (const std::vector<uint8_t>* body : bodies) {
    if (dialer) (void)co_await write_proof_frame(peer.writer, std::span<const uint8_t>(*body));
    (void)co_await read_proof_frame(peer.reader, kProofFrameLimit);
    if (!dialer) (void)co_await write_proof_frame(peer.writer, std::span<const uint8_t>(*body));
  }
}

// The peer proves "home" with the current seed, "lab" only with the previous one and "work" not
// at all, then sends catch-up entries for each of them and for a subnet never agreed on: only
// the verified subnet's entry reaches the seed consumer, whichever side dialed.
TEST(SeedProofExchange, CatchUpEntriesReachTheConsumerOnlyForVerifiedSubnets) {
  for (SeedProofRole role : {SeedProofRole::Dialer, SeedProofRole::Acceptor}) {
    SCOPED_TRACE(role == SeedProofRole::Dialer ? "as dialer" : "as acceptor");
    Recorder mesh;
    std::vector<SeedEntry> sent;
    // The entry for "home" comes last, so the machine has to skip the three unwanted ones and
    // still go on to deliver it.
    sent.push_back(SeedEntry{"work", SeedBytes(seed_bytes(0x42)), 9});
    sent.push_back(SeedEntry{"lab", SeedBytes(seed_bytes(0x43)), 4});
    sent.push_back(SeedEntry{"elsewhere", SeedBytes(seed_bytes(0x44)), 6});
    sent.push_back(SeedEntry{"home", SeedBytes(seed_bytes(0x45)), 8});
    auto r = against(
        params(role,
               seeds(subnet("home", 1, 3), subnet("lab", 7, 2, std::pair<uint8_t, uint64_t>{6, 1}),
                     subnet("work", 2, 5)),
               &mesh),
        [role, entries = encode_entry_msg(sent)](PipeEnd& peer) -> Task<void> {
          // Against the machine's seeds, "home" matches the current one (fill 1, epoch 3), "lab"
          // matches only the previous one (fill 6, epoch 1), and "work" has the right epoch 5 but
          // another seed (99 instead of 2).
          co_await scripted_member(
              peer, net::peer_role(role),
              seeds(subnet("home", 1, 3), subnet("lab", 6, 1), subnet("work", 99, 5)), entries);
        });
    ASSERT_TRUE(r);
    // "lab" is absent because a match on the previous seed alone does not count as verified.
    EXPECT_EQ(*r, SubnetSet{"home"});
    ASSERT_EQ(mesh.seeds.size(), 1u);
    EXPECT_EQ(std::get<0>(mesh.seeds[0]), "home");
    EXPECT_EQ(std::get<1>(mesh.seeds[0]), seed_bytes(0x45));
    EXPECT_EQ(std::get<2>(mesh.seeds[0]), 8u);
  }
}

TEST(ProofFrames, LengthsOutsideOneTo65536AreRefusedAndTheLimitItselfIsRead) {
  Runtime rt;
  platform::block_on(rt, []() -> Task<void> {
    for (uint32_t len : {0u, 65537u, 65536u, 1u}) {
      // The largest frame here is 4 + 65537 = 65541 bytes. The pipe must hold all of it, since
      // this same coroutine writes the whole frame before it starts to read.
      auto [x, y] = platform::duplex(1 << 20);
      // The length prefix is big-endian: 65537 is 0x00010001 and becomes the bytes 0, 1, 0, 1.
      std::vector<uint8_t> frame = {static_cast<uint8_t>(len >> 24),
                                    static_cast<uint8_t>(len >> 16), static_cast<uint8_t>(len >> 8),
                                    static_cast<uint8_t>(len)};
      // The promised body is really present, so an oversized frame is refused for its length and
      // not because the stream ran short.
      frame.resize(frame.size() + len, 0x5a);
      auto wrote = co_await x.writer.write_all(frame);
      EXPECT_TRUE(wrote);
      auto body = co_await read_proof_frame(y.reader, kProofFrameLimit);
      if (len == 0 || len > kProofFrameLimit) {
        EXPECT_FALSE(body) << len;
      } else {
        EXPECT_TRUE(body && body->size() == len) << len;
      }
    }
    // A stream that ends inside a frame yields nothing.
    auto [x, y] = platform::duplex(64);
    // The prefix promises 9 bytes but only 2 follow. The shutdown below turns the wait for the
    // other 7 into an end of stream.
    const std::vector<uint8_t> short_frame = {0, 0, 0, 9, 1, 2};
    auto wrote = co_await x.writer.write_all(short_frame);
    EXPECT_TRUE(wrote);
    (void)x.writer.shutdown();
    auto body = co_await read_proof_frame(y.reader, kProofFrameLimit);
    EXPECT_FALSE(body);
  }());
}

// ---------------------------------------------------------------------------------------------
// The pure parts

TEST(SeedProofVerify, EntriesCountOnlyWithTheLocalEpochAndAValidTag) {
  ProofKeys keys;
  keys.dialer_key = key_of(1);
  keys.acceptor_key = key_of(2);
  auto local = seeds(subnet("home", 5, 7, std::pair<uint8_t, uint64_t>{4, 6}));
  SeedTable table = build_seed_table(local);
  auto agreed = proof_contexts({"home"}, table, keys);
  ASSERT_TRUE(agreed);
  // What the peer would send with the same seeds, as Dialer.
  auto entries = proof_entries((*agreed)[0], SeedProofRole::Dialer);
  // One entry for each seed held: index 0 is for the current seed at epoch 7, index 1 for the
  // previous one at epoch 6.
  ASSERT_EQ(entries.size(), 2u);
  // Wraps the entries as the single proofs message that matches the one agreed subnet, and checks
  // them as if the peer were the Dialer.
  auto verdict = [&](std::vector<ProofEntry> got) {
    return verify_peer_proofs(*agreed, {got}, SeedProofRole::Dialer, std::string(64, 'a'),
                              std::nullopt);
  };
  EXPECT_EQ(verdict({entries[0]}).verified, SubnetSet{"home"});
  EXPECT_EQ(verdict({entries[1]}).previous_only, std::vector<std::string>{"home"});
  ProofEntry relabelled = entries[0];
  // Epoch 6 is known locally, but it selects the previous seed, and the tag was made with the
  // current one.
  relabelled.epoch = 6;  // the current tag under the previous epoch
  EXPECT_FALSE(seed_proof_outcome(verdict({relabelled})));
  // Our own role's tag sent back to us does not verify.
  auto mirrored = proof_entries((*agreed)[0], SeedProofRole::Acceptor);
  EXPECT_FALSE(seed_proof_outcome(verdict(mirrored)));
  // One unknown name voids the whole list, even though "home" alone succeeded above.
  EXPECT_FALSE(proof_contexts({"home", "other"}, table, keys));
  // With nothing verified the outcome is no value rather than an empty set, which is why the
  // exchange tests can simply expect a false result.
  EXPECT_FALSE(seed_proof_outcome(SeedProofOutcome{}));
}

TEST(SeedProofVerify, CombineAdmissionTable) {
  struct Row {
    uint8_t cls;
    ProofVerdict current, previous_only, neither;
  };
  // Classes 0 and 3 pass the proof result through, 2 accepts only the current seed, and 1 and the
  // unlisted 9 reject even a valid proof.
  const std::vector<Row> rows = {
      {3, ProofVerdict::Verified, ProofVerdict::PreviousOnly, ProofVerdict::Rejected},
      {0, ProofVerdict::Verified, ProofVerdict::PreviousOnly, ProofVerdict::Rejected},
      {1, ProofVerdict::Rejected, ProofVerdict::Rejected, ProofVerdict::Rejected},
      {2, ProofVerdict::Verified, ProofVerdict::Rejected, ProofVerdict::Rejected},
      {9, ProofVerdict::Rejected, ProofVerdict::Rejected, ProofVerdict::Rejected},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(combine_admission(true, false, r.cls), r.current) << int(r.cls);
    // When both seeds are proven, the current one decides.
    EXPECT_EQ(combine_admission(true, true, r.cls), r.current) << int(r.cls);
    EXPECT_EQ(combine_admission(false, true, r.cls), r.previous_only) << int(r.cls);
    EXPECT_EQ(combine_admission(false, false, r.cls), r.neither) << int(r.cls);
  }
  // Without a mesh state the class is 3, so admission rests on the proof alone.
  EXPECT_EQ(admission_class(std::nullopt, "home", ""), 3);
}

TEST(SeedProofVerify, CatchUpSendsCurrentSeedsOfPreviousOnlySubnets) {
  auto local = seeds(subnet("a", 1, 5, std::pair<uint8_t, uint64_t>{9, 4}), subnet("b", 2, 1));
  SeedTable table = build_seed_table(local);
  // The result follows the order of the requested names, not that of the table, and a name without
  // a seed is skipped rather than failing the call.
  auto entries = catch_up_entries({"b", "missing", "a"}, table);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].subnet, "b");
  EXPECT_EQ(entries[1].subnet, "a");
  EXPECT_EQ(std::vector<uint8_t>(entries[1].seed.bytes().begin(), entries[1].seed.bytes().end()),
            seed_bytes(1));  // the current seed, never the previous one
  EXPECT_EQ(entries[1].epoch, 5u);
  // A later record of a name replaces an earlier one.
  auto dup = seeds(subnet("a", 1, 1), subnet("a", 2, 2));
  EXPECT_EQ(build_seed_table(dup).at("a")->epoch, 2u);
}

}  // namespace
}  // namespace kiv::daemon
