// Mesh keys, proof tags and proof message bytes against fixed values from an independent
// implementation written from the layouts alone (Python's standard HMAC and SHA-256, HKDF as in
// RFC 5869): kiv-net/tests/vectors/mesh_vectors.py, run as
//   /usr/bin/python3 kiv-net/tests/vectors/mesh_vectors.py
// Both sides of a proof run this code, so a mistake they share (keys swapped, a label changed,
// a field moved) passes every round trip; only fixed values show it.
#include <gtest/gtest.h>

#include <numeric>

#include "kiv-net/net/mesh/seedproof.h"
#include "kiv-proto/identity.h"
#include "testing/bytes.h"

namespace kiv::net {
namespace {

constexpr uint64_t kMaxEpoch = UINT64_MAX;
// "Wohnküche 🏠": two- and four-byte UTF-8 sequences.
constexpr std::string_view kNonAscii =
    "Wohnk\xc3\xbc"
    "che \xf0\x9f\x8f\xa0";

// N bytes counting up from `first`.
template <size_t N>
std::array<uint8_t, N> run_from(uint8_t first) {
  std::array<uint8_t, N> out;
  std::iota(out.begin(), out.end(), first);
  return out;
}

const std::array<uint8_t, 20> kSeed = run_from<20>(0x00);

using kiv::testing::hex;

TEST(MeshVectors, MeshKeysOfEmptyAndNonAsciiNamesAndTheLargestEpoch) {
  struct Case {
    std::string_view subnet;
    uint64_t epoch;
    std::string_view key;
  };
  const Case cases[] = {
      {"", 0, "b10ccab0548347c95830879f26ef8dc00bedeaf4d48bb63a24ca1bb42139f5a3"},
      {"home", 1, "3f9d0f376b420775e7cbe4f3ff1e20d2e9204f5fefe9d76cef69865a2b8b1ea4"},
      {kNonAscii, kMaxEpoch, "653e765da884a1f60a27837435c71cfdc5da98296168aa88b5edddcba80a4bee"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(hex(mesh_key(kSeed, c.subnet, c.epoch).bytes), c.key) << c.subnet << " " << c.epoch;
}

TEST(MeshVectors, TagsOfBothRolesAndEachChecksOnlyAsItsOwnRole) {
  struct Case {
    std::string_view subnet;
    uint64_t epoch;
    std::string_view dialer_tag, acceptor_tag;
  };
  const Case cases[] = {
      {"home", 1, "50c7b3449ea745f5e7d64dbad99cbb77193bfab2d62cdcde240cb6c1bf78539e",
       "98a7eed29c207380991a2ab64c054e709592cfc7a9f7909c2f271dea396f9ac3"},
      {kNonAscii, kMaxEpoch, "a570a127a7a2533dddb3570d4bc404788ba7e72aab9d1a56b5ddf02e3c4fa600",
       "909a70ff949f2226897c81463f7ef20564d694d1c6974119ca8e7dfbbcf471b9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subnet);
    ProofContext ctx;
    ctx.subnet = std::string(c.subnet);
    ctx.epoch = c.epoch;
    ctx.dialer_key = run_from<32>(0x20);
    ctx.acceptor_key = run_from<32>(0x40);
    ctx.dialer_nonce = run_from<32>(0x60);
    ctx.acceptor_nonce = run_from<32>(0x80);
    ctx.mesh_key = mesh_key(kSeed, c.subnet, c.epoch);
    const Tag dialer = seed_proof_tag(ctx, ctx.mesh_key, SeedProofRole::Dialer);
    const Tag acceptor = seed_proof_tag(ctx, ctx.mesh_key, SeedProofRole::Acceptor);
    EXPECT_EQ(hex(dialer), c.dialer_tag);
    EXPECT_EQ(hex(acceptor), c.acceptor_tag);
    EXPECT_TRUE(verify_seed_proof(ctx, ctx.mesh_key, SeedProofRole::Dialer, dialer));
    EXPECT_FALSE(verify_seed_proof(ctx, ctx.mesh_key, SeedProofRole::Dialer, acceptor));
    EXPECT_TRUE(verify_seed_proof(ctx, ctx.mesh_key, SeedProofRole::Acceptor, acceptor));
    EXPECT_FALSE(verify_seed_proof(ctx, ctx.mesh_key, SeedProofRole::Acceptor, dialer));
  }
}

TEST(MeshVectors, ProofMessageBytes) {
  const Nonce nonce = run_from<32>(0x60);
  struct Case {
    const char* what;
    SeedProofMsg msg;
    std::string_view bytes;
  };
  const Case cases[] = {
      {"raw 0", Raw0{run_from<32>(0xa0)},
       "00a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf"},
      {"raw 1", Raw1{run_from<32>(0xa0)},
       "01a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf"},
      {"offer without names", Offer{nonce, {}},
       "02606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f00000000"},
      {"offer of three names", Offer{nonce, {"home", "", std::string(kNonAscii)}},
       "02606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f00000003"
       "00000004686f6d6500000000"
       "0000000f576f686e6bc3bc63686520f09f8fa0"},
      {"proofs without entries", Proofs{}, "0300000000"},
      {"proofs of two entries",
       Proofs{{ProofEntry{kMaxEpoch, run_from<32>(0xa0)}, ProofEntry{1, run_from<32>(0xc0)}}},
       "0300000002"
       "ffffffffffffffffa0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf"
       "0000000000000001c0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedf"},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> bytes = encode_seed_proof_msg(c.msg);
    EXPECT_EQ(hex(bytes), c.bytes) << c.what;
    // The same bytes, as a peer's, read back as the message.
    EXPECT_EQ(decode_seed_proof_msg(bytes), std::optional<SeedProofMsg>(c.msg)) << c.what;
  }
}

}  // namespace
}  // namespace kiv::net
