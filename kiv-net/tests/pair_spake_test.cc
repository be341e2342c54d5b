// SPAKE2 over Ed25519, the transcript identities and the key-confirmation tags.
#include "kiv-net/net/pairing/spake.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kiv-net/net/pairing/transcript.h"
#include "kiv-proto/identity.h"
#include "testing/net/pair_test_util.h"

namespace kiv::net {
namespace {

using namespace test;

// The byte fills the whole 32-byte seed, so the same argument gives the same key in every run, and
// transcripts built by separate calls carry equal keys.
proto::PublicKey key_from_seed(uint8_t b) {
  std::array<uint8_t, 32> seed;
  seed.fill(b);
  return proto::public_key_of(proto::signing_key_from_bytes(seed));
}

// The tests below vary these defaults one at a time: transcript("ab", 8) changes only the announce
// and transcript("ab", 7, 56) only the step, while the two keys stay the same.
Transcript transcript(std::string subnet = "ab", uint64_t announce = 7, uint64_t step = 55) {
  return Transcript{std::move(subnet), announce, step, key_from_seed(1), key_from_seed(2)};
}

// What a responder does with the joining side's Spake1 message: its own message, its tag, and
// the key it derived.
struct ResponderReply {
  std::vector<uint8_t> msg;
  Tag tag;
  // A copy of the key's bytes, because the key object ends with respond(); the joining test
  // computes the initiator's expected tag from it.
  std::vector<uint8_t> key;
};

// Plays the responder with Spake2 and confirm_tag directly, so spake_start and spake_finish are
// checked against steps written out here. tag_role is the label that goes into the tag: passing
// Initiator gives a tag with the right key under the wrong label.
ResponderReply respond(const Transcript& t, std::string_view code,
                       const std::vector<uint8_t>& a_msg, PairRole tag_role = PairRole::Responder) {
  // Both identities come from the same transcript and are passed in the order A, B whichever side
  // starts. A different transcript here leads to a different key, just as a different code does.
  auto id_a = transcript_identity(t, PairRole::Initiator);
  auto id_b = transcript_identity(t, PairRole::Responder);
  auto [st, b_msg] = Spake2::start(SpakeSide::B, bytes(code), id_a, id_b);
  auto key = Spake2::finish(std::move(st), a_msg);
  // EXPECT and not ASSERT: ASSERT_* returns without a value, which a function with a result cannot
  // do.
  EXPECT_TRUE(key.has_value());
  // The tag covers a_msg before b_msg, whichever role makes it; both sides must keep this order or
  // their tags differ.
  ResponderReply r{b_msg, confirm_tag(t, key->bytes(), tag_role, a_msg, b_msg),
                   std::vector<uint8_t>(key->bytes().begin(), key->bytes().end())};
  return r;
}

std::array<uint8_t, 32> unhex32(std::string_view h) {
  std::vector<uint8_t> v = unhex(h);
  // Zero-filled first, so short input leaves zero bytes at the end, and the min below keeps longer
  // input from running past the array.
  std::array<uint8_t, 32> a{};
  std::copy_n(v.begin(), std::min<size_t>(v.size(), 32), a.begin());
  return a;
}

// The blinding points of the standard SPAKE2 Ed25519 construction (its hashes to the curve of the
// seeds "M" and "N"), each a point of the prime-order subgroup.
TEST(PairSpake, BlindingPointsAreTheStandardConstructions) {
  // Two sides built from the same wrong constants would still agree with each other, so only fixed
  // values can show that the points are the standard ones.
  auto m = spake_point_m();
  auto n = spake_point_n();
  EXPECT_EQ(hex(m), "15cfd18e385952982b6a8f8c7854963b58e34388c8e6dae891db756481a02312");
  EXPECT_EQ(hex(n), "f04f2e7eb734b2a8f8b472eaf9c3c632576ac64aea650b496a8a20ff00e583c3");
  // Canonical, on the curve, in the prime-order subgroup and not the neutral point.
  EXPECT_EQ(crypto_core_ed25519_is_valid_point(m.data()), 1);
  EXPECT_EQ(crypto_core_ed25519_is_valid_point(n.data()), 1);
}

// Known answers of the standard construction: the password's scalar, both messages and the key
// for fixed x and y.
TEST(PairSpake, KnownAnswersOfTheStandardConstruction) {
  // The scalar is checked by itself first: if this fails too, the password mapping explains the
  // wrong messages and keys further down. The empty code is an ordinary input with a scalar of its
  // own.
  EXPECT_EQ(hex(spake_password_scalar(bytes("")).bytes()),
            "8f9a0740eed9b9410a9624867bf3927f2bb0ace55dd20d8a55482865826f0d0d");
  EXPECT_EQ(hex(spake_password_scalar(bytes("1234")).bytes()),
            "d7319212d3ac74790d8e592f3460300042a5e3957df27e5b454b59cc94338f03");
  struct Case {
    std::string code;
    std::vector<uint8_t> id_a, id_b;
    // Hex text: x and y are the scalars of sides A and B, 32 bytes each. A message is 33 bytes,
    // the side byte 41 or 42 and then the 32-byte element.
    const char *x, *y, *msg_a, *msg_b, *key;
  };
  // The identity lengths are those transcript_identity gives: 137 bytes for a subnet of two bytes,
  // 135 for an empty one.
  const Case cases[] = {
      {"1234", std::vector<uint8_t>(137, 0x41), std::vector<uint8_t>(137, 0x42),
       "6c062d09895090fb974e9176b510cf859367af5691b003379bfbd9c286683008",
       "4ed53d324f1cf375ca8fb6fb8aa0a6b63271d4b897945ea7d1cf9e15f8293301",
       "41e9bbfd09f5add27cfe0c010d072569cf1503e82f2191b5fd3a3a75c14c7e5426",
       "427a55f4795e3324478acbdeaa1b489b2ae082a2a21d03e33aac0cf6147b5ac039",
       "20fe45e6f718cdf3a529c0c811af4ccae65d5918739f4d0a3dbd0372af6c906d"},
      {"", std::vector<uint8_t>(135, 0), std::vector<uint8_t>(135, 0),
       "87e192b6b65dcd453182a5e8e821f58c5c1c49de0aad24f1e62b2632f500f90e",
       "4d9f2086615ae1cd5fe0aad1fe54463bb82eaa24b6368b7d81a52c05e7bd7801",
       "41b84242cf7ffa0cf16461467632bd262372bd6820902a3b49177e5b0ad1ea1086",
       "427431f799f99697fca63f6ed28ff080baba1e6072300202f90ec3371dd643d3f0",
       "fa131c2aa56acca645c3e2c86f74db1afce76e2025327a7e03b74367bb67d590"},
  };
  for (const Case& c : cases) {
    // start draws its scalar at random; start_with_scalar takes it from the table, which makes the
    // messages and the key repeatable.
    auto [a, a_msg] =
        Spake2::start_with_scalar(SpakeSide::A, bytes(c.code), c.id_a, c.id_b, unhex32(c.x));
    auto [b, b_msg] =
        Spake2::start_with_scalar(SpakeSide::B, bytes(c.code), c.id_a, c.id_b, unhex32(c.y));
    EXPECT_EQ(hex(a_msg), c.msg_a) << c.code;
    EXPECT_EQ(hex(b_msg), c.msg_b) << c.code;
    auto ka = Spake2::finish(std::move(a), b_msg);
    auto kb = Spake2::finish(std::move(b), a_msg);
    // The key may only be read from a successful result, so these stop the test, while the message
    // checks above let it go on and report both sides.
    ASSERT_TRUE(ka.has_value()) << ka.error();
    ASSERT_TRUE(kb.has_value()) << kb.error();
    EXPECT_EQ(hex(ka->bytes()), c.key) << c.code;
    EXPECT_EQ(hex(kb->bytes()), c.key) << c.code;
  }
}

// Side A stays fixed and only side B's inputs vary. finish succeeds in every row, even with the
// wrong password: the mismatch shows only as two different keys, which is why the pairing needs
// confirmation tags on top.
TEST(PairSpake, PasswordAndIdentitiesDecideTheKey) {
  const auto id_a = bytes("A"), id_b = bytes("B");
  struct Case {
    const char* what;
    std::string pw_b;
    // The identity side B uses for itself; in the last row it is "C" while side A still expects
    // "B".
    std::string id_b_of_b;
    bool agree;
  };
  const Case cases[] = {
      {"same password", "1234", "B", true},
      {"wrong password", "1235", "B", false},
      {"password with a trailing space", "1234 ", "B", false},
      {"other identity", "1234", "C", false},
  };
  for (const Case& c : cases) {
    auto [a, a_msg] = Spake2::start(SpakeSide::A, bytes("1234"), id_a, id_b);
    auto [b, b_msg] = Spake2::start(SpakeSide::B, bytes(c.pw_b), id_a, bytes(c.id_b_of_b));
    auto ka = Spake2::finish(std::move(a), b_msg);
    auto kb = Spake2::finish(std::move(b), a_msg);
    ASSERT_TRUE(ka && kb) << c.what;
    // The result of the comparison is checked against the table, so the rows that must disagree
    // are tested as strictly as the one that must agree.
    EXPECT_EQ(hex(ka->bytes()) == hex(kb->bytes()), c.agree) << c.what;
  }
  // Two runs with the same password draw different scalars.
  auto [a1, m1] = Spake2::start(SpakeSide::A, bytes("1234"), id_a, id_b);
  auto [a2, m2] = Spake2::start(SpakeSide::A, bytes("1234"), id_a, id_b);
  // Code and identities are equal in both runs, so only the scalar can make the messages differ.
  EXPECT_NE(m1, m2);
}

// What side A refuses of side B's message, by its form (length, side byte) and by its element.
TEST(PairSpake, RefusedPeerMessages) {
  auto [b0, good_b] = Spake2::start(SpakeSide::B, bytes("pw"), bytes("A"), bytes("B"));
  std::vector<uint8_t> from_a = good_b;
  // Changes the side byte from 0x42 to 0x41 and leaves length and element valid, so nothing else
  // can cause the refusal.
  from_a[0] = 0x41;
  // Puts the right side byte before a 32-byte element, so the message passes both form checks and
  // only the element is judged.
  auto elem = [](std::string_view h) { return cat({{0x42}, unhex(h)}); };
  // One text for every bad element: the caller does not learn whether it was off the curve, not
  // canonical or outside the subgroup.
  const char* invalid = "spake2: peer element is not a valid group element";
  struct Case {
    const char* what;
    std::vector<uint8_t> msg;
    const char* error;
  };
  // The base point plus a point of order 8 is neither off the curve nor of small order, so only a
  // check for the prime-order subgroup refuses it. The last row passes the element checks and
  // fails later: with Y − w·N neutral, the shared point is neutral for every scalar of side A.
  const Case cases[] = {
      {"32 bytes", std::vector<uint8_t>(good_b.begin(), good_b.end() - 1),
       "spake2: message of 32 bytes, expected 33"},
      {"34 bytes", cat({good_b, {0}}), "spake2: message of 34 bytes, expected 33"},
      {"side A's byte", from_a, "spake2: message from side byte 65, expected 66"},
      {"not on the curve", elem("0200000000000000000000000000000000000000000000000000000000000000"),
       invalid},
      {"not a canonical encoding",
       elem("ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"), invalid},
      {"the neutral point",
       elem("0100000000000000000000000000000000000000000000000000000000000000"), invalid},
      {"the neutral point with the sign bit set",
       elem("0100000000000000000000000000000000000000000000000000000000000080"), invalid},
      {"the neutral point, y encoded as p + 1",
       elem("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"), invalid},
      {"a point of order 8",
       elem("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"), invalid},
      {"the base point plus a point of order 8",
       elem("98519eadf35b995233b51b5cd23e9cc5a28b639b5a4af0ec903cb960d81b7819"), invalid},
      // w·N for the password "pw": Y − w·N is the neutral point, and so is K.
      {"Y = w·N", elem("8dd776c30d82dfbc1fb1e3110dfc795e0858b6da35eb5720b89e5a985fa4df61"),
       "spake2: peer element gives no shared point"},
  };
  for (const Case& c : cases) {
    // finish takes the state by move, so each row needs a fresh one.
    auto [a, a_msg] = Spake2::start(SpakeSide::A, bytes("pw"), bytes("A"), bytes("B"));
    auto k = Spake2::finish(std::move(a), c.msg);
    ASSERT_FALSE(k.has_value()) << c.what;
    EXPECT_EQ(k.error(), c.error) << c.what;
  }
  // The own message fed back: refused by its side byte as it is, and by its element under the
  // other side's byte.
  for (SpakeSide side : {SpakeSide::A, SpakeSide::B}) {
    auto [s, msg] = Spake2::start(side, bytes("pw"), bytes("A"), bytes("B"));
    auto [s2, msg2] = Spake2::start(side, bytes("pw"), bytes("A"), bytes("B"));
    auto as_is = Spake2::finish(std::move(s), msg);
    ASSERT_FALSE(as_is.has_value());
    EXPECT_TRUE(as_is.error().starts_with("spake2: message from side byte ")) << as_is.error();
    // Side A's 0x41 becomes 0x42 and the reverse for side B. The message now passes the side byte
    // check and its element is a valid one, so only the comparison with the own message can refuse
    // it.
    msg2[0] = side == SpakeSide::A ? 0x42 : 0x41;
    auto flipped = Spake2::finish(std::move(s2), msg2);
    ASSERT_FALSE(flipped.has_value());
    EXPECT_EQ(flipped.error(), "spake2: peer element is our own (reflected)");
  }
}

TEST(PairTranscript, IdentityLayout) {
  Transcript t = transcript("ab", 0x1122, 0x3344);
  auto ia = transcript_identity(t, PairRole::Initiator);
  auto ir = transcript_identity(t, PairRole::Responder);
  // 22 label bytes, then fields with a 4-byte length each: role 4+9, subnet 4+2, announce 4+8,
  // step 4+8 and two keys of 4+32 make 137.
  ASSERT_EQ(ia.size(), 137u);
  ASSERT_EQ(ir.size(), 137u);
  for (size_t i = 0; i < ia.size(); ++i) {
    // The role's text begins after the 22 label bytes and its own 4-byte length, at index 26, and
    // its 9 bytes end at index 34.
    bool in_role_label = i >= 26 && i < 35;  // bytes 27 to 35, counting from 1
    if (!in_role_label) {
      EXPECT_EQ(ia[i], ir[i]) << i;
    }
  }
  EXPECT_NE(std::vector<uint8_t>(ia.begin() + 26, ia.begin() + 35),
            std::vector<uint8_t>(ir.begin() + 26, ir.begin() + 35));
  EXPECT_EQ(kIdentityLabel.size(), 22u);
  EXPECT_EQ(kConfirmLabel.size(), 27u);
  // Equal lengths of the two role names keep every later field at the same offset, which the index
  // by index comparison above relies on.
  EXPECT_EQ(role_name(PairRole::Initiator).size(), 9u);
  EXPECT_EQ(role_name(PairRole::Responder).size(), 9u);
  // The label, then fields: role, subnet, announce, step, both keys.
  auto expect = cat(
      {bytes(kIdentityLabel), field(bytes(role_name(PairRole::Initiator))), field("ab"),
       field(be64(0x1122)), field(be64(0x3344)),
       field(std::vector<uint8_t>(t.initiator_key.bytes().begin(), t.initiator_key.bytes().end())),
       field(
           std::vector<uint8_t>(t.responder_key.bytes().begin(), t.responder_key.bytes().end()))});
  // The announce 0x1122, for example, is the length 0, 0, 0, 8 and then six zero bytes, 0x11 and
  // 0x22. Comparing the whole vector also catches swapped fields, which the size would not show.
  EXPECT_EQ(ia, expect);
  EXPECT_EQ(transcript_identity(transcript("abc"), PairRole::Initiator).size(), 138u);
}

TEST(PairTranscript, ConfirmTagsBindRoleOrderAndContent) {
  Transcript t = transcript();
  std::vector<uint8_t> key(32, 9), ma = bytes("message a"), mb = bytes("message b");
  Tag ti = confirm_tag(t, key, PairRole::Initiator, ma, mb);
  Tag tr = confirm_tag(t, key, PairRole::Responder, ma, mb);
  // From here each check changes one input and expects another tag. Without the role in it, a
  // side's own tag could be sent back to it as the peer's.
  EXPECT_NE(ti, tr);
  EXPECT_NE(ti, confirm_tag(t, key, PairRole::Initiator, mb, ma));
  EXPECT_NE(ti, confirm_tag(transcript("ab", 8), key, PairRole::Initiator, ma, mb));
  EXPECT_NE(ti, confirm_tag(transcript("ab", 7, 56), key, PairRole::Initiator, ma, mb));
  EXPECT_NE(ti, confirm_tag(transcript("ac"), key, PairRole::Initiator, ma, mb));
  std::vector<uint8_t> other_key(32, 8);
  EXPECT_NE(ti, confirm_tag(t, other_key, PairRole::Initiator, ma, mb));
  // The exact construction: HMAC over the labels, the prefixed messages and subnet, then the
  // plain numbers and keys.
  auto data =
      cat({bytes(kConfirmLabel), bytes(role_name(PairRole::Initiator)), field(ma), field(mb),
           field("ab"), be64(7), be64(55),
           std::vector<uint8_t>(t.initiator_key.bytes().begin(), t.initiator_key.bytes().end()),
           std::vector<uint8_t>(t.responder_key.bytes().begin(), t.responder_key.bytes().end())});
  // Announce, step and keys have fixed sizes of 8, 8, 32 and 32 bytes and both role names have 9,
  // so they need no length prefix. The messages and the subnet vary in length and would run into
  // each other without one.
  EXPECT_EQ(ti, proto::hmac_sha256(key, data));

  EXPECT_TRUE(verify_confirm(t, key, PairRole::Initiator, ma, mb, ti));
  EXPECT_FALSE(verify_confirm(t, key, PairRole::Initiator, ma, mb, tr));
  // The right 32 bytes plus one more, and below only the first 31: a tag must match in length too,
  // not just over the bytes both have.
  std::vector<uint8_t> longer(ti.begin(), ti.end());
  longer.push_back(0);
  EXPECT_FALSE(verify_confirm(t, key, PairRole::Initiator, ma, mb, longer));
  EXPECT_FALSE(
      verify_confirm(t, key, PairRole::Initiator, ma, mb, std::span<const uint8_t>(ti.data(), 31)));
}

TEST(PairSpake, JoiningSideStepsAgainstAResponder) {
  // Right code: the responder's tag verifies and the joining side's tag is the one the responder
  // expects.
  {
    auto [pending, a_msg] = spake_start(transcript(), "7391-zeta");
    ASSERT_EQ(a_msg.size(), 33u);
    // The pending state keeps the message it sent, because the tags cover it; spake_finish is
    // given only the responder's message and tag.
    EXPECT_EQ(a_msg, pending.own_msg());
    ResponderReply r = respond(transcript(), "7391-zeta", a_msg);
    auto own = spake_finish(std::move(pending), r.msg, r.tag);
    ASSERT_TRUE(own.has_value());
    // The expected tag is computed from the responder's key, so equality also shows that both
    // sides derived the same key.
    EXPECT_EQ(*own, confirm_tag(transcript(), r.key, PairRole::Initiator, a_msg, r.msg));
  }
  // Wrong code, a tag made with the initiator's label, a tag for another transcript: no detail.
  struct Case {
    const char* what;
    std::string code;
    PairRole tag_role;
    uint64_t announce;
  };
  // The wrong code differs only in the case of its last letter, so case counts. An announce of 8
  // changes the responder's identities as well as its tag.
  const Case cases[] = {{"wrong code", "7391-zetA", PairRole::Responder, 7},
                        {"initiator's label", "7391-zeta", PairRole::Initiator, 7},
                        {"other announce", "7391-zeta", PairRole::Responder, 8}};
  for (const Case& c : cases) {
    auto [pending, a_msg] = spake_start(transcript(), "7391-zeta");
    ResponderReply r = respond(transcript("ab", c.announce), c.code, a_msg, c.tag_role);
    auto own = spake_finish(std::move(pending), r.msg, r.tag);
    ASSERT_FALSE(own.has_value()) << c.what;
    // The outer result failed, and the optional text inside its error is empty, so the three
    // causes look the same to the caller.
    EXPECT_FALSE(own.error().has_value()) << c.what;
  }
  // A refused message carries the component's text.
  auto [pending, a_msg] = spake_start(transcript(), "x");
  // These bytes are wrong in both length and side byte; the text expected below names the length,
  // so that check comes first.
  std::vector<uint8_t> short_msg(32, 1);
  Tag tag{};
  auto own = spake_finish(std::move(pending), short_msg, tag);
  ASSERT_FALSE(own.has_value());
  ASSERT_TRUE(own.error().has_value());
  EXPECT_EQ(*own.error(), "spake2: message of 32 bytes, expected 33");
}

}  // namespace
}  // namespace kiv::net
