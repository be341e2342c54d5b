// Seed-proof building blocks: mesh keys, tags and their check, and the message codec.
#include <gtest/gtest.h>

#include "kiv-net/net/mesh/fields.h"
#include "kiv-net/net/mesh/seedproof.h"

namespace kiv::net {
namespace {

// Gives the two keys and two nonces four different fill bytes, so that mixing any two of them up
// would change the input. The mesh key is derived last because it needs the subnet and epoch
// already in place.
ProofContext context(std::string subnet = "home", uint64_t epoch = 3) {
  ProofContext ctx;
  ctx.subnet = std::move(subnet);
  ctx.epoch = epoch;
  ctx.dialer_key.fill(0x11);
  ctx.acceptor_key.fill(0x22);
  ctx.dialer_nonce.fill(0x33);
  ctx.acceptor_nonce.fill(0x44);
  const std::vector<uint8_t> seed(20, 0x55);
  // Uses ctx.subnet because the parameter was moved from above.
  ctx.mesh_key = mesh_key(seed, ctx.subnet, ctx.epoch);
  return ctx;
}

// Tags with the mesh key stored in the context and does not derive it again. A test that edits the
// subnet or epoch of a copy therefore keeps the old key.
Tag tag_of(const ProofContext& ctx, SeedProofRole role = SeedProofRole::Dialer) {
  return seed_proof_tag(ctx, ctx.mesh_key, role);
}

TEST(SeedProof, MeshKeyDependsOnSeedNameAndEpochWithLengthPrefixedNames) {
  const std::vector<uint8_t> seed(20, 7), other_seed(20, 8);
  auto k = mesh_key(seed, "home", 1).bytes;
  EXPECT_EQ(mesh_key(seed, "home", 1).bytes, k);  // deterministic
  EXPECT_NE(mesh_key(other_seed, "home", 1).bytes, k);
  EXPECT_NE(mesh_key(seed, "home", 2).bytes, k);
  EXPECT_NE(mesh_key(seed, "hom", 1).bytes, k);  // a prefix of the name is another subnet
  EXPECT_NE(mesh_key(seed, "homex", 1).bytes, k);
}

TEST(SeedProof, TagBindsEveryInputAndTheRole) {
  const ProofContext base = context();
  const Tag t = tag_of(base);
  EXPECT_EQ(tag_of(base), t);
  EXPECT_NE(tag_of(base, SeedProofRole::Acceptor), t);

  std::vector<ProofContext> changed;
  // Each pass alters one field of a fresh copy and leaves mesh_key alone. A different tag then
  // proves that the field enters the tag input itself, not just the key. Case 0, for example,
  // turns "home" into "iome" while the key still belongs to "home".
  for (int field = 0; field < 7; ++field) {
    ProofContext c = base;
    switch (field) {
      case 0:
        c.subnet[0] ^= 1;
        break;
      case 1:
        c.epoch += 1;
        break;
      case 2:
        c.dialer_key[31] ^= 1;
        break;
      case 3:
        c.acceptor_key[0] ^= 1;
        break;
      case 4:
        c.dialer_nonce[5] ^= 1;
        break;
      case 5:
        c.acceptor_nonce[31] ^= 1;
        break;
      case 6:
        c.subnet = "hom";
        break;  // a prefix: its length is part of the input
    }
    EXPECT_NE(tag_of(c), t) << "field " << field;
  }
}

TEST(SeedProof, VerifyAcceptsOnlyTheExactTag) {
  const ProofContext ctx = context();
  Tag t = tag_of(ctx, SeedProofRole::Acceptor);
  EXPECT_TRUE(verify_seed_proof(ctx, ctx.mesh_key, SeedProofRole::Acceptor, t));
  EXPECT_FALSE(verify_seed_proof(ctx, ctx.mesh_key, SeedProofRole::Dialer, t));
  // The first 32 bytes are the correct tag, so only the length can make the check fail. The
  // 31-byte prefix below covers the other direction.
  std::vector<uint8_t> longer(t.begin(), t.end());
  longer.push_back(0);
  EXPECT_FALSE(verify_seed_proof(ctx, ctx.mesh_key, SeedProofRole::Acceptor, longer));
  EXPECT_FALSE(verify_seed_proof(ctx, ctx.mesh_key, SeedProofRole::Acceptor,
                                 std::span<const uint8_t>(t).first(31)));
  // One flipped bit in the first, a middle and the last byte would expose a comparison that skips
  // either end.
  for (size_t i : {size_t{0}, size_t{17}, size_t{31}}) {
    Tag bad = t;
    bad[i] ^= 0x80;
    EXPECT_FALSE(verify_seed_proof(ctx, ctx.mesh_key, SeedProofRole::Acceptor, bad));
  }
}

std::vector<uint8_t> bytes_of(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int b : v)
    out.push_back(static_cast<uint8_t>(b));
  return out;
}

TEST(SeedProofMsgCodec, RoundTripsEveryKind) {
  Offer offer;
  offer.nonce.fill(9);
  // An empty, a non-ASCII and a repeated name show that the codec carries the list as given,
  // without sorting, merging or dropping entries.
  offer.subnets = {"a", "", "ünïcode", "a"};
  Proofs proofs;
  // UINT64_MAX shows that all 64 bits of the number survive the trip.
  proofs.entries = {{7, Tag{}}, {UINT64_MAX, Tag{}}};
  proofs.entries[1].tag.fill(0xee);
  Raw0 r0;
  r0.value.fill(1);
  Raw1 r1;
  r1.value.fill(2);
  for (const SeedProofMsg& m :
       std::vector<SeedProofMsg>{r0, r1, offer, proofs, Offer{}, Proofs{}}) {
    auto bytes = encode_seed_proof_msg(m);
    auto back = decode_seed_proof_msg(bytes);
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == m);
  }
  // The sizes pin the wire layout. An empty offer is 1 kind byte, a 32-byte nonce and a 4-byte
  // count, 37 in all. Proofs start with 1 + 4 bytes and add 8 + 32 per entry, so two entries give
  // 5 + 80 = 85.
  EXPECT_EQ(encode_seed_proof_msg(Offer{}).size(), 37u);
  EXPECT_EQ(encode_seed_proof_msg(Proofs{}).size(), 5u);
  EXPECT_EQ(encode_seed_proof_msg(proofs).size(), 85u);
  EXPECT_EQ(encode_seed_proof_msg(r0).size(), 33u);
}

TEST(SeedProofMsgCodec, RefusesEveryMalformedMessage) {
  Offer one;
  one.subnets = {"home"};
  const auto good_offer = encode_seed_proof_msg(one);
  // Takes the vector by value, so each case edits its own copy and good_offer stays intact for the
  // next one.
  auto with = [](std::vector<uint8_t> v, auto&& edit) {
    edit(v);
    return v;
  };
  Proofs three;
  three.entries.resize(3);
  // The first byte is the kind, so a zero-filled vector is a raw0 message and 32 bytes leave it a
  // 31-byte value. In an offer the count sits in bytes 33 to 36, high byte first, which is why
  // setting v[36] to 2 claims a second name. The encoder writes three proof entries without
  // complaint; it is the decoder that must refuse them.
  std::vector<std::pair<std::string, std::vector<uint8_t>>> bad = {
      {"empty", {}},
      {"kind 4", bytes_of({4})},
      {"kind 255", with(std::vector<uint8_t>(33, 0), [](auto& v) { v[0] = 255; })},
      {"raw0 31 bytes", std::vector<uint8_t>(32, 0)},
      {"raw1 33 bytes", with(std::vector<uint8_t>(34, 0), [](auto& v) { v[0] = 1; })},
      {"offer short header", with(std::vector<uint8_t>(36, 0), [](auto& v) { v[0] = 2; })},
      {"offer count above names", with(good_offer, [](auto& v) { v[36] = 2; })},
      {"offer name cut short", with(good_offer, [](auto& v) { v.pop_back(); })},
      {"offer extra byte", with(good_offer, [](auto& v) { v.push_back(0); })},
      {"offer bad utf-8", with(good_offer, [](auto& v) { v.back() = 0xff; })},
      {"offer huge count",
       with(encode_seed_proof_msg(Offer{}), [](auto& v) { v[33] = v[34] = v[35] = v[36] = 0xff; })},
      {"proofs count 3", encode_seed_proof_msg(three)},
      {"proofs short", bytes_of({3, 0, 0, 0})},
      {"proofs entry cut",
       with(encode_seed_proof_msg(Proofs{{ProofEntry{}}}), [](auto& v) { v.pop_back(); })},
      {"proofs extra", with(encode_seed_proof_msg(Proofs{}), [](auto& v) { v.push_back(1); })},
  };
  for (const auto& [what, bytes] : bad)
    EXPECT_FALSE(decode_seed_proof_msg(bytes)) << what;
  // The counterpart that must pass: kind 1 with exactly 32 bytes of value. It shows that the
  // 33-byte raw1 case above fails for its length alone.
  EXPECT_TRUE(decode_seed_proof_msg(with(std::vector<uint8_t>(33, 0), [](auto& v) { v[0] = 1; })));
}

TEST(FieldCursor, ReadsFieldsAndRefusesOverruns) {
  Bytes b;
  put_u32_be(b, 0x01020304);
  put_u64_be(b, 0x0102030405060708ull);
  put_lp(b, std::string_view("hi"));
  // The text "hi" takes a 4-byte length and 2 bytes, hence the 6.
  EXPECT_EQ(b.size(), 4u + 8u + 6u);
  FieldCursor c(b);
  EXPECT_EQ(c.read_u32_be(), 0x01020304u);
  EXPECT_EQ(c.read_u64_be(), 0x0102030405060708ull);
  EXPECT_EQ(c.read_lp_text(), "hi");
  EXPECT_TRUE(c.at_end());
  // A read at the end yields an empty result and does not run past the buffer.
  EXPECT_FALSE(c.read_u32_be());

  Bytes lie;
  put_u32_be(lie, 0xffffffff);  // a length far past the end
  FieldCursor l(lie);
  EXPECT_FALSE(l.read_lp_bytes());
  Bytes not_utf8;
  // 0xc3 opens a two-byte UTF-8 sequence that is never completed. The length prefix is correct, so
  // only the text check can refuse it.
  put_lp(not_utf8, std::span<const uint8_t>(bytes_of({0xc3})));
  FieldCursor u(not_utf8);
  EXPECT_FALSE(u.read_lp_text());
}

}  // namespace
}  // namespace kiv::net
