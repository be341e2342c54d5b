/*
 * Keeps seed bytes from outliving their owner through moves and destruction, and puts the mesh
 * callbacks behind shared pointers.
 */
#include "kiv-daemon/network/mesh_state.h"

#include <sodium.h>

namespace kiv::daemon {

SeedBytes& SeedBytes::operator=(SeedBytes&& o) noexcept {
  if (this != &o) {
    // The old seed is zeroed first, as the vector's move would release its buffer uncleared. The
    // self check above keeps this from erasing the seed being assigned.
    wipe();
    bytes_ = std::move(o.bytes_);
    o.bytes_.clear();
  }
  return *this;
}

SeedBytes::~SeedBytes() {
  wipe();
}

void SeedBytes::wipe() {
  if (!bytes_.empty()) sodium_memzero(bytes_.data(), bytes_.size());
}

// Written out by hand because SeedBytes cannot be copied; a new field must be added here too.
SubnetSeed SubnetSeed::clone() const {
  SubnetSeed out;
  out.name = name;
  out.seed = seed.clone();
  if (previous) out.previous = PreviousSeed{previous->seed.clone(), previous->epoch};
  out.epoch = epoch;
  return out;
}

MeshState make_mesh_state(RosterProvider provider, RosterConsumer consumer, AdmissionPolicy policy,
                          SeedConsumer seeds) {
  // The pointers are set even for an empty callback, so test the function, not the pointer.
  return MeshState{std::make_shared<const RosterProvider>(std::move(provider)),
                   std::make_shared<const RosterConsumer>(std::move(consumer)),
                   std::make_shared<const AdmissionPolicy>(std::move(policy)),
                   std::make_shared<const SeedConsumer>(std::move(seeds))};
}

}  // namespace kiv::daemon
