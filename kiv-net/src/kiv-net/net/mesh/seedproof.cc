/*
 * Derives a mesh key from seed, subnet and epoch, computes and checks HMAC tags over the
 * handshake's context, and converts the proof messages to and from bytes. mesh_key supplies the
 * key for seed_proof_tag, and verify_seed_proof recomputes that tag to compare it. Both peers must
 * feed identical bytes in identical order, so a change to a label, field order or width makes
 * their tags disagree. In the messages, the first byte selects the layout of the rest.
 */
#include "kiv-net/net/mesh/seedproof.h"

#include <algorithm>

#include "base/diag.h"
#include "kiv-net/net/mesh/fields.h"
#include "kiv-proto/crypto.h"

namespace kiv::net {

namespace {

// Fixed labels, the same on every node; changing one splits the mesh.
constexpr std::string_view kMeshKeyLabel = "kiv-core/mesh-key/0";
constexpr std::string_view kSeedProofLabel = "kiv-core/mesh/seed-proof/0";
constexpr std::string_view kDialerLabel = "dialer";
constexpr std::string_view kAcceptorLabel = "acceptor";
static_assert(kMeshKeyLabel.size() == 19);
static_assert(kSeedProofLabel.size() == 26);
static_assert(kDialerLabel.size() == 6);
static_assert(kAcceptorLabel.size() == 8);

// The label makes the two sides' tags differ over the same context, so a tag sent back to its
// maker does not verify as the peer's.
std::string_view role_label(SeedProofRole role) {
  return role == SeedProofRole::Dialer ? kDialerLabel : kAcceptorLabel;
}

// The size of `in` is not checked: callers must pass at most N bytes.
template <size_t N>
void copy_from(std::array<uint8_t, N>& out, std::span<const uint8_t> in) {
  std::copy(in.begin(), in.end(), out.begin());
}

}  // namespace

MeshKey::~MeshKey() {
  proto::wipe(bytes);
}

MeshKey mesh_key(std::span<const uint8_t> seed, std::string_view subnet, uint64_t epoch) {
  Bytes info;
  // 31 is the 19-byte label, the 4-byte length prefix and the 8-byte epoch.
  info.reserve(subnet.size() + 31);
  info.insert(info.end(), kMeshKeyLabel.begin(), kMeshKeyLabel.end());
  put_lp(info, subnet);
  put_u64_be(info, epoch);
  MeshKey key;
  if (!proto::hkdf_sha256({}, seed, info, key.bytes))
    fatal("MK_LEN is a valid HKDF-SHA-256 output length");
  return key;
}

Tag seed_proof_tag(const ProofContext& ctx, const MeshKey& key, SeedProofRole role) {
  // Any key length is accepted, so the fixed-size mesh key cannot be refused.
  proto::HmacSha256 mac(key.bytes);
  Bytes head;
  // The first 8 allows for the longer role label, "acceptor". With the subnet "lab" this reserves
  // 26 + 8 + 4 + 3 + 8 = 49 bytes, and the dialer's head uses 47 of them.
  head.reserve(kSeedProofLabel.size() + 8 + 4 + ctx.subnet.size() + 8);
  head.insert(head.end(), kSeedProofLabel.begin(), kSeedProofLabel.end());
  std::string_view rl = role_label(role);
  head.insert(head.end(), rl.begin(), rl.end());
  put_lp(head, ctx.subnet);
  put_u64_be(head, ctx.epoch);
  mac.update(head);
  // Dialer before acceptor, whichever side computes the tag; only the label depends on `role`.
  mac.update(ctx.dialer_key);
  mac.update(ctx.acceptor_key);
  mac.update(ctx.dialer_nonce);
  mac.update(ctx.acceptor_nonce);
  return mac.finish();
}

// `role` is that of the side that made `received`, not of the side checking it.
bool verify_seed_proof(const ProofContext& ctx, const MeshKey& key, SeedProofRole role,
                       std::span<const uint8_t> received) {
  // Unequal lengths are unequal; equal ones are compared without an early exit.
  return proto::ct_equal(seed_proof_tag(ctx, key, role), received);
}

std::vector<uint8_t> encode_seed_proof_msg(const SeedProofMsg& msg) {
  Bytes out;
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        // Both raw kinds share one layout, a kind byte and 32 bytes of value, and differ only in
        // the kind byte.
        if constexpr (std::is_same_v<M, Raw0> || std::is_same_v<M, Raw1>) {
          out.reserve(33);
          out.push_back(std::is_same_v<M, Raw0> ? 0 : 1);
          out.insert(out.end(), m.value.begin(), m.value.end());
        } else if constexpr (std::is_same_v<M, Offer>) {
          // 37 covers the kind byte, the nonce and the count. The 16 per name is only an estimate;
          // longer names make the buffer grow.
          out.reserve(37 + 16 * m.subnets.size());
          out.push_back(2);
          out.insert(out.end(), m.nonce.begin(), m.nonce.end());
          put_u32_be(out, static_cast<uint32_t>(m.subnets.size()));
          for (const std::string& name : m.subnets)
            put_lp(out, name);
        } else {
          // Each entry is an 8-byte epoch and a 32-byte tag, so two entries make 5 + 80 = 85
          // bytes.
          out.reserve(5 + 40 * m.entries.size());
          out.push_back(3);
          put_u32_be(out, static_cast<uint32_t>(m.entries.size()));
          for (const ProofEntry& e : m.entries) {
            put_u64_be(out, e.epoch);
            out.insert(out.end(), e.tag.begin(), e.tag.end());
          }
        }
      },
      msg);
  return out;
}

std::optional<SeedProofMsg> decode_seed_proof_msg(std::span<const uint8_t> bytes) {
  // Must precede bytes[0] and subspan(1), which both need at least one byte.
  if (bytes.empty()) return std::nullopt;
  const uint8_t kind = bytes[0];
  FieldCursor cur(bytes.subspan(1));
  switch (kind) {
    case 0:
    case 1: {
      // An exact match refuses trailing bytes and guarantees that the unchecked take_bytes below
      // succeeds.
      if (cur.remaining() != 32) return std::nullopt;
      std::array<uint8_t, 32> v;
      copy_from(v, *cur.take_bytes(32));
      if (kind == 0) return Raw0{v};
      return Raw1{v};
    }
    case 2: {
      // 36 is the nonce plus the u32 count, so neither dereference below can meet an empty result.
      if (cur.remaining() < 36) return std::nullopt;
      Offer offer;
      copy_from(offer.nonce, *cur.take_bytes(kNonceLen));
      uint32_t n = *cur.read_u32_be();
      offer.subnets.reserve(std::min<uint32_t>(n, 64));  // a claimed count forces no allocation
      // Each name uses at least its four length bytes, so an inflated count ends at the first name
      // the body cannot supply.
      for (uint32_t i = 0; i < n; ++i) {
        auto name = cur.read_lp_text();
        if (!name) return std::nullopt;
        offer.subnets.push_back(std::move(*name));
      }
      if (!cur.at_end()) return std::nullopt;
      return offer;
    }
    case 3: {
      auto n = cur.read_u32_be();
      // A count of zero passes and gives an empty list.
      if (!n || *n > kMaxProofEntries) return std::nullopt;
      Proofs proofs;
      for (uint32_t i = 0; i < *n; ++i) {
        // Covers both reads below. With a count of 2 and 79 bytes left, the second entry finds
        // only 39 and the whole message is refused.
        if (cur.remaining() < 40) return std::nullopt;
        ProofEntry e;
        e.epoch = *cur.read_u64_be();
        copy_from(e.tag, *cur.take_bytes(kTagLen));
        proofs.entries.push_back(e);
      }
      if (!cur.at_end()) return std::nullopt;
      return proofs;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace kiv::net
