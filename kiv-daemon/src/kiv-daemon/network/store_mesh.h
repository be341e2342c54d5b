// The mesh callbacks of a deployed host, over this machine's identity stores: peers are admitted
// by the roster, the roster sent is the stored one, and what peers send is stored under the
// stores' lock. The callbacks run on the runtime's I/O thread, so none of them touches a file
// there: what a dial consults is loaded once per dial on the blocking pool (by the membership
// hook, which runs there before the seed proof), and the consumers' writes are posted to it.
#pragma once

#include <memory>
#include <string>

#include "kiv-daemon/network/mesh_state.h"

namespace kiv::daemon {

struct StoreBackedMesh {
  // The subnets a dial offers (the subnet store as subnet_store_membership reads it); loading them
  // also refreshes what the callbacks consult.
  std::shared_ptr<const MembershipHook> membership;
  MeshState mesh;
};

// `own_key_hex`: this host's endpoint id, whose own roster entry is sent and never overwritten.
StoreBackedMesh store_backed_mesh(std::string own_key_hex);

}  // namespace kiv::daemon
