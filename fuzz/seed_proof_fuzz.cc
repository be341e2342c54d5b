// Arbitrary bytes as one seed-proof frame body from a peer: whatever decodes must encode back to
// the very same bytes (the codec has one spelling per message), and the bytes as a received tag
// of any length are checked without fault.
#include <cstddef>
#include <cstdint>
#include <span>

#include "kiv-net/net/mesh/seedproof.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kiv::net;
  std::span<const uint8_t> body(data, size);
  if (auto msg = decode_seed_proof_msg(body)) {
    auto again = encode_seed_proof_msg(*msg);
    if (again.size() != size || !std::equal(again.begin(), again.end(), body.begin()))
      __builtin_trap();
  }
  static const ProofContext ctx = [] {
    ProofContext c;
    c.subnet = "home";
    c.epoch = 7;
    static const uint8_t seed[20] = {};
    c.mesh_key = mesh_key(seed, c.subnet, c.epoch);
    return c;
  }();
  const bool ok = verify_seed_proof(ctx, ctx.mesh_key, SeedProofRole::Dialer, body);
  if (ok && size != kTagLen) __builtin_trap();
  return 0;
}
