// Releases: classifying a new release against the running one, the brain-only update that hands
// a session over to a successor brain, and the hex and SHA-256 helpers used to name releases.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "kiv-daemon/brain/brain.h"
#include "kiv-proto/crypto.h"
#include "kiv-proto/identity.h"

namespace kiv::daemon {

// Two lower-case hex digits per byte, high nibble first (the identity module's encoder).
using proto::hex_lower;
// hex_lower of the SHA-256 digest of the bytes: 64 characters (the crypto module's).
using proto::sha256_hex;

// ---- release classification and the brain-only update

// What a new release needs replaced: only the brain, or the broker too.
enum class UpdateKind : uint8_t { BrainOnly = 0, BrokerCompatible = 1, BrokerBreaking = 2 };
std::string_view update_kind_name(UpdateKind kind);

// The running side's release levels.
struct ReleaseBaseline {
  uint32_t level = 1;
  uint32_t min_level = 1;
  uint32_t broker_level = 1;
  static ReleaseBaseline current() { return ReleaseBaseline{1, 1, 1}; }
};

struct ReleasePlan {
  uint32_t level = 0;
  uint32_t broker_level = 0;
  UpdateKind kind = UpdateKind::BrainOnly;
};

UpdateKind classify_release(const ReleaseBaseline& baseline, uint32_t level, uint32_t broker_level);
ReleasePlan plan_release(const ReleaseBaseline& baseline, uint32_t level, uint32_t broker_level);

struct BrainSwapError {
  enum class Kind { NotBrainOnly, Relaunch } kind;
  UpdateKind plan_kind = UpdateKind::BrainOnly;  // NotBrainOnly
  IoError relaunch;                              // Relaunch
  // "NotBrainOnly(BrokerBreaking)", "Relaunch(<the error>)".
  std::string debug_text() const;
};

// Hands over from `old_brain` to the successor that `relaunch` starts from its snapshot, while
// the broker and its sessions stay up. The old brain is consumed in every outcome.
tl::expected<Brain, BrainSwapError> brain_only_update(
    const ReleasePlan& plan, Brain old_brain,
    const std::function<IoResult<Brain>(const Snapshot&)>& relaunch);

}  // namespace kiv::daemon
