// SPAKE2 over Ed25519, the transcript identities and the key-confirmation tags.
#include "kiv-net/net/pairing/spake.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "kiv-net/net/pairing/transcript.h"
#include "kiv-proto/identity.h"
#include "pair_test_util.h"

namespace kiv::net {
namespace {

using namespace test;

proto::PublicKey key_from_seed(uint8_t b) {
  std::array<uint8_t, 32> seed;
  seed.fill(b);
  return proto::public_key_of(proto::signing_key_from_bytes(seed));
}

Transcript transcript(std::string subnet = "ab", uint64_t announce = 7, uint64_t step = 55) {
  return Transcript{std::move(subnet), announce, step, key_from_seed(1), key_from_seed(2)};
}

std::string hex(std::span<const uint8_t> b) {
  return proto::hex_lower(b);
}

std::array<uint8_t, 32> scalar_of(uint8_t b) {
  std::array<uint8_t, 32> s{};
  s[0] = b;
  s[1] = 0x5a;
  return s;
}

// What a responder does with the joining side's Spake1 message: its own message, its tag, and
// the key it derived.
struct ResponderReply {
  std::vector<uint8_t> msg;
  Tag tag;
  std::vector<uint8_t> key;
};

ResponderReply respond(const Transcript& t, std::string_view code,
                       const std::vector<uint8_t>& a_msg, PairRole tag_role = PairRole::Responder) {
  auto id_a = transcript_identity(t, PairRole::Initiator);
  auto id_b = transcript_identity(t, PairRole::Responder);
  auto [st, b_msg] = Spake2::start(SpakeSide::B, bytes(code), id_a, id_b);
  auto key = Spake2::finish(std::move(st), a_msg);
  EXPECT_TRUE(key.has_value());
  ResponderReply r{b_msg, confirm_tag(t, key->bytes(), tag_role, a_msg, b_msg),
                   std::vector<uint8_t>(key->bytes().begin(), key->bytes().end())};
  return r;
}

TEST(PairSpake, BlindingPointsAreFixedGroupElements) {
  auto m = spake_point_m();
  auto n = spake_point_n();
  EXPECT_EQ(crypto_core_ed25519_is_valid_point(m.data()), 1);
  EXPECT_EQ(crypto_core_ed25519_is_valid_point(n.data()), 1);
  EXPECT_NE(m, n);
  EXPECT_EQ(hex(m), "9f009dd6f70295e18a1e54cca219c6c5510a9a6f598b6b34159d20d0fc874921");
  EXPECT_EQ(hex(n), "5f753173d74de3d45314a62b9748fe1c4453c1027cbb132cb4e9c5fe72830290");
}

// Fixed scalars on both sides give fixed messages and one key that both sides derive.
TEST(PairSpake, FixedVectorBothSidesAgree) {
  const auto pw = bytes("correct horse");
  const auto id_a = bytes("identity A");
  const auto id_b = bytes("identity B");
  auto [a, a_msg] = Spake2::start_with_scalar(SpakeSide::A, pw, id_a, id_b, scalar_of(3));
  auto [b, b_msg] = Spake2::start_with_scalar(SpakeSide::B, pw, id_a, id_b, scalar_of(5));
  ASSERT_EQ(a_msg.size(), 33u);
  EXPECT_EQ(a_msg[0], 0x41);
  EXPECT_EQ(b_msg[0], 0x42);
  EXPECT_EQ(hex(a_msg), "410886ad97ffcc0d50d41c96b451d4430b9d26885aeb93e40702431faeea10efae");
  EXPECT_EQ(hex(b_msg), "4280d435da5fd42ca391290a77039bb4c771722ea0dea59094c799ae50e0e0c268");
  auto ka = Spake2::finish(std::move(a), b_msg);
  auto kb = Spake2::finish(std::move(b), a_msg);
  ASSERT_TRUE(ka.has_value()) << ka.error();
  ASSERT_TRUE(kb.has_value()) << kb.error();
  EXPECT_EQ(hex(ka->bytes()), hex(kb->bytes()));
  EXPECT_EQ(hex(ka->bytes()), "057621b60148223b4076f9ab7514dc868656cbf0a069128ea51dca52b4488651");
}

TEST(PairSpake, PasswordAndIdentitiesDecideTheKey) {
  const auto id_a = bytes("A"), id_b = bytes("B");
  struct Case {
    const char* what;
    std::string pw_b;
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
    EXPECT_EQ(hex(ka->bytes()) == hex(kb->bytes()), c.agree) << c.what;
  }
  // Two runs with the same password draw different scalars.
  auto [a1, m1] = Spake2::start(SpakeSide::A, bytes("1234"), id_a, id_b);
  auto [a2, m2] = Spake2::start(SpakeSide::A, bytes("1234"), id_a, id_b);
  EXPECT_NE(m1, m2);
}

TEST(PairSpake, RefusedPeerMessages) {
  auto identity = std::vector<uint8_t>(32, 0);
  identity[0] = 1;  // the neutral point
  auto [b0, good_b] = Spake2::start(SpakeSide::B, bytes("pw"), bytes("A"), bytes("B"));
  struct Case {
    const char* what;
    std::vector<uint8_t> msg;
    const char* error;
  };
  std::vector<uint8_t> from_a = good_b;
  from_a[0] = 0x41;
  std::vector<uint8_t> not_canonical(33, 0xff);
  not_canonical[0] = 0x42;
  const Case cases[] = {
      {"32 bytes", std::vector<uint8_t>(good_b.begin(), good_b.end() - 1),
       "spake2: message of 32 bytes, expected 33"},
      {"34 bytes", cat({good_b, {0}}), "spake2: message of 34 bytes, expected 33"},
      {"side A's byte", from_a, "spake2: message from side byte 65, expected 66"},
      {"the neutral point", cat({{0x42}, identity}),
       "spake2: peer element is not a valid group element"},
      {"a point of small order", cat({{0x42}, std::vector<uint8_t>(32, 0)}),
       "spake2: peer element is not a valid group element"},
      {"not a canonical encoding", not_canonical,
       "spake2: peer element is not a valid group element"},
  };
  for (const Case& c : cases) {
    auto [a, a_msg] = Spake2::start(SpakeSide::A, bytes("pw"), bytes("A"), bytes("B"));
    auto k = Spake2::finish(std::move(a), c.msg);
    ASSERT_FALSE(k.has_value()) << c.what;
    EXPECT_EQ(k.error(), c.error) << c.what;
  }
}

TEST(PairTranscript, IdentityLayout) {
  Transcript t = transcript("ab", 0x1122, 0x3344);
  auto ia = transcript_identity(t, PairRole::Initiator);
  auto ir = transcript_identity(t, PairRole::Responder);
  ASSERT_EQ(ia.size(), 137u);
  ASSERT_EQ(ir.size(), 137u);
  for (size_t i = 0; i < ia.size(); ++i) {
    bool in_role_label = i >= 26 && i < 35;  // bytes 27 to 35, counting from 1
    if (!in_role_label) {
      EXPECT_EQ(ia[i], ir[i]) << i;
    }
  }
  EXPECT_NE(std::vector<uint8_t>(ia.begin() + 26, ia.begin() + 35),
            std::vector<uint8_t>(ir.begin() + 26, ir.begin() + 35));
  EXPECT_EQ(kIdentityLabel.size(), 22u);
  EXPECT_EQ(kConfirmLabel.size(), 27u);
  EXPECT_EQ(role_name(PairRole::Initiator).size(), 9u);
  EXPECT_EQ(role_name(PairRole::Responder).size(), 9u);
  // The label, then fields: role, subnet, announce, step, both keys.
  auto expect = cat(
      {bytes(kIdentityLabel), field(bytes(role_name(PairRole::Initiator))), field("ab"),
       field(be64(0x1122)), field(be64(0x3344)),
       field(std::vector<uint8_t>(t.initiator_key.bytes().begin(), t.initiator_key.bytes().end())),
       field(
           std::vector<uint8_t>(t.responder_key.bytes().begin(), t.responder_key.bytes().end()))});
  EXPECT_EQ(ia, expect);
  EXPECT_EQ(transcript_identity(transcript("abc"), PairRole::Initiator).size(), 138u);
}

TEST(PairTranscript, ConfirmTagsBindRoleOrderAndContent) {
  Transcript t = transcript();
  std::vector<uint8_t> key(32, 9), ma = bytes("message a"), mb = bytes("message b");
  Tag ti = confirm_tag(t, key, PairRole::Initiator, ma, mb);
  Tag tr = confirm_tag(t, key, PairRole::Responder, ma, mb);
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
  EXPECT_EQ(ti, proto::hmac_sha256(key, data));

  EXPECT_TRUE(verify_confirm(t, key, PairRole::Initiator, ma, mb, ti));
  EXPECT_FALSE(verify_confirm(t, key, PairRole::Initiator, ma, mb, tr));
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
    EXPECT_EQ(a_msg, pending.own_msg());
    ResponderReply r = respond(transcript(), "7391-zeta", a_msg);
    auto own = spake_finish(std::move(pending), r.msg, r.tag);
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(*own, confirm_tag(transcript(), r.key, PairRole::Initiator, a_msg, r.msg));
  }
  // Wrong code, a tag made with the initiator's label, a tag for another transcript: no detail.
  struct Case {
    const char* what;
    std::string code;
    PairRole tag_role;
    uint64_t announce;
  };
  const Case cases[] = {{"wrong code", "7391-zetA", PairRole::Responder, 7},
                        {"initiator's label", "7391-zeta", PairRole::Initiator, 7},
                        {"other announce", "7391-zeta", PairRole::Responder, 8}};
  for (const Case& c : cases) {
    auto [pending, a_msg] = spake_start(transcript(), "7391-zeta");
    ResponderReply r = respond(transcript("ab", c.announce), c.code, a_msg, c.tag_role);
    auto own = spake_finish(std::move(pending), r.msg, r.tag);
    ASSERT_FALSE(own.has_value()) << c.what;
    EXPECT_FALSE(own.error().has_value()) << c.what;
  }
  // A refused message carries the component's text.
  auto [pending, a_msg] = spake_start(transcript(), "x");
  std::vector<uint8_t> short_msg(32, 1);
  Tag tag{};
  auto own = spake_finish(std::move(pending), short_msg, tag);
  ASSERT_FALSE(own.has_value());
  ASSERT_TRUE(own.error().has_value());
  EXPECT_EQ(*own.error(), "spake2: message of 32 bytes, expected 33");
}

}  // namespace
}  // namespace kiv::net
