/*
 * Compares a release's two levels with the running baseline to make a plan, then carries out plans
 * that replace the brain alone. The swap runs in strict order: snapshot, drop, relaunch. A failed
 * relaunch therefore leaves the caller with an error and no brain.
 */
#include "kiv-daemon/brain/release.h"

namespace kiv::daemon {

std::string_view update_kind_name(UpdateKind kind) {
  switch (kind) {
    case UpdateKind::BrainOnly:
      return "BrainOnly";
    case UpdateKind::BrokerCompatible:
      return "BrokerCompatible";
    case UpdateKind::BrokerBreaking:
      return "BrokerBreaking";
  }
  // Reached only by a value outside the enumerators, such as a cast integer.
  return "?";
}

UpdateKind classify_release(const ReleaseBaseline& baseline, uint32_t level,
                            uint32_t broker_level) {
  // Tested first and for inequality, so a lower broker level breaks too. With baseline 1, 1, 1,
  // levels (5, 2) give BrokerBreaking, (0, 1) BrokerCompatible, (1, 1) BrainOnly.
  if (broker_level != baseline.broker_level) return UpdateKind::BrokerBreaking;
  if (level < baseline.min_level) return UpdateKind::BrokerCompatible;
  return UpdateKind::BrainOnly;
}

ReleasePlan plan_release(const ReleaseBaseline& baseline, uint32_t level, uint32_t broker_level) {
  return ReleasePlan{level, broker_level, classify_release(baseline, level, broker_level)};
}

std::string BrainSwapError::debug_text() const {
  if (kind == Kind::NotBrainOnly)
    return "NotBrainOnly(" + std::string(update_kind_name(plan_kind)) + ")";
  return "Relaunch(" + relaunch.message + ")";
}

tl::expected<Brain, BrainSwapError> brain_only_update(
    const ReleasePlan& plan, Brain old_brain,
    const std::function<IoResult<Brain>(const Snapshot&)>& relaunch) {
  // A refused plan still consumes the brain, so callers should check the kind beforehand.
  if (plan.kind != UpdateKind::BrainOnly) {
    { Brain dropped = std::move(old_brain); }
    return tl::unexpected(BrainSwapError{BrainSwapError::Kind::NotBrainOnly, plan.kind, {}});
  }
  // Must precede the move below; it is all that relaunch receives.
  const Snapshot snapshot = old_brain.snapshot();
  // Dropping the old brain closes its connection; the broker detaches it from its session, which
  // keeps running and logging output for the successor to replay.
  { Brain dropped = std::move(old_brain); }
  auto next = relaunch(snapshot);
  if (!next) {
    return tl::unexpected(
        BrainSwapError{BrainSwapError::Kind::Relaunch, plan.kind, std::move(next.error())});
  }
  return std::move(*next);
}

}  // namespace kiv::daemon
