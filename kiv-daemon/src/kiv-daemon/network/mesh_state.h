// What a dial offers and consults in the seed proof: the subnets with their seeds (from the
// host's membership hook), and the mesh callbacks that admit peers and exchange rosters and seeds.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "kiv-store/roster.h"

namespace kiv::daemon {

// Seed bytes: move-only, copied only on purpose, overwritten with zeros when dropped.
class SeedBytes {
 public:
  SeedBytes() = default;
  explicit SeedBytes(std::span<const uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
  SeedBytes(SeedBytes&& o) noexcept : bytes_(std::move(o.bytes_)) { o.bytes_.clear(); }
  SeedBytes& operator=(SeedBytes&& o) noexcept;
  SeedBytes(const SeedBytes&) = delete;
  SeedBytes& operator=(const SeedBytes&) = delete;
  ~SeedBytes();

  SeedBytes clone() const { return SeedBytes(bytes_); }
  std::span<const uint8_t> bytes() const { return bytes_; }
  bool operator==(const SeedBytes& o) const { return bytes_ == o.bytes_; }

 private:
  void wipe();
  std::vector<uint8_t> bytes_;
};

struct PreviousSeed {
  SeedBytes seed;
  uint64_t epoch = 0;
};

// One subnet this side offers: its current seed and epoch, and the seed before the last rotation
// while it is still held.
struct SubnetSeed {
  std::string name;
  SeedBytes seed;
  std::optional<PreviousSeed> previous;
  uint64_t epoch = 0;

  SubnetSeed clone() const;
};

// Subnet names, in byte order.
using SubnetSet = std::set<std::string>;

// Yields the subnets a dial offers. Called once per dial, after the connect, on the runtime's
// blocking pool (it may read files).
using MembershipHook = std::function<std::vector<SubnetSeed>()>;

using RosterLists = std::pair<std::vector<store::RosterEntry>, std::vector<store::Tombstone>>;
// The roster to send, for the subnets the peer was verified for and this host's own address.
using RosterProvider = std::function<RosterLists(const SubnetSet& verified, const json::Json& own)>;
// Receives the peer's roster, already limited to the verified subnets.
using RosterConsumer = std::function<void(RosterLists)>;
// The admission class of a peer for a subnet: 0 admit, 1 refuse, 2 current seed only (any other
// value refuses).
using AdmissionPolicy =
    std::function<uint8_t(const std::string& subnet, const std::string& peer_key_hex)>;
// Receives one seed catch-up entry: a subnet's current seed and epoch from a rotated peer.
using SeedConsumer =
    std::function<void(const std::string& subnet, std::span<const uint8_t> seed, uint64_t epoch)>;

// The four callbacks, each shared: copying the state never copies a callback's own state. They
// are called on runtime threads and must not block for long.
struct MeshState {
  std::shared_ptr<const RosterProvider> roster_provider;
  std::shared_ptr<const RosterConsumer> roster_consumer;
  std::shared_ptr<const AdmissionPolicy> admission_policy;
  std::shared_ptr<const SeedConsumer> seed_consumer;
};

MeshState make_mesh_state(RosterProvider provider, RosterConsumer consumer, AdmissionPolicy policy,
                          SeedConsumer seeds);

}  // namespace kiv::daemon
