// The building blocks of the subnet seed proof: a side's role, the per-subnet mesh key derived
// from a seed, the proof tag over everything the proof binds, its constant-time check, and the
// byte codec of the proof's messages. No I/O, no state, no locks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kiv-proto/identity.h"

namespace kiv::net {

enum class SeedProofRole : uint8_t {
  Dialer = 0,    // dialed the connection
  Acceptor = 1,  // accepted it
};

inline SeedProofRole peer_role(SeedProofRole own) {
  return own == SeedProofRole::Dialer ? SeedProofRole::Acceptor : SeedProofRole::Dialer;
}

inline constexpr size_t MK_LEN = 32;
inline constexpr size_t kNonceLen = 32;
inline constexpr size_t kTagLen = 32;

using Nonce = std::array<uint8_t, kNonceLen>;
using Tag = std::array<uint8_t, kTagLen>;

// 32 bytes derived from a subnet's seed; wiped when dropped.
struct MeshKey {
  std::array<uint8_t, MK_LEN> bytes{};

  MeshKey() = default;
  MeshKey(const MeshKey&) = default;
  MeshKey& operator=(const MeshKey&) = default;
  ~MeshKey();
};

// What one tag binds: the subnet, the seed's epoch, both sides' keys and nonces (always in
// dialer-then-acceptor order), and the mesh key of that seed.
struct ProofContext {
  std::string subnet;
  uint64_t epoch = 0;
  proto::KeyBytes dialer_key{};
  proto::KeyBytes acceptor_key{};
  Nonce dialer_nonce{};
  Nonce acceptor_nonce{};
  MeshKey mesh_key;
};

// HKDF-SHA-256 with no salt over the seed, info = label || u32 len(subnet) || subnet || u64 epoch.
MeshKey mesh_key(std::span<const uint8_t> seed, std::string_view subnet, uint64_t epoch);

// HMAC-SHA-256 keyed with `key` over label || role label || lp(subnet) || epoch || dialer key ||
// acceptor key || dialer nonce || acceptor nonce.
Tag seed_proof_tag(const ProofContext& ctx, const MeshKey& key, SeedProofRole role);

// Whether `received` is the tag of that context, key and role; compared in constant time, and
// false for any length but 32.
bool verify_seed_proof(const ProofContext& ctx, const MeshKey& key, SeedProofRole role,
                       std::span<const uint8_t> received);

// The proof's messages, told apart by their first byte.
struct Raw0 {
  std::array<uint8_t, 32> value{};
  bool operator==(const Raw0&) const = default;
};
struct Raw1 {
  std::array<uint8_t, 32> value{};
  bool operator==(const Raw1&) const = default;
};
struct Offer {
  Nonce nonce{};
  std::vector<std::string> subnets;
  bool operator==(const Offer&) const = default;
};
struct ProofEntry {
  uint64_t epoch = 0;
  Tag tag{};
  bool operator==(const ProofEntry&) const = default;
};
struct Proofs {
  std::vector<ProofEntry> entries;  // at most 2 on decoding
  bool operator==(const Proofs&) const = default;
};
using SeedProofMsg = std::variant<Raw0, Raw1, Offer, Proofs>;

inline constexpr size_t kMaxProofEntries = 2;

std::vector<uint8_t> encode_seed_proof_msg(const SeedProofMsg& msg);
// One whole message, or nothing when it is not valid in every byte.
std::optional<SeedProofMsg> decode_seed_proof_msg(std::span<const uint8_t> bytes);

}  // namespace kiv::net
