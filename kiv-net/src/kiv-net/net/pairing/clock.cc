/*
 * Backs the pairing clock interface with real time sources; the one process-wide instance holds no
 * state of its own, so pairings running at once can share it.
 */
#include "kiv-net/net/pairing/clock.h"

#include "kiv-net/net/pairing/ntp.h"

namespace kiv::net {
namespace {

class SystemPairClock final : public PairClock {
 public:
  std::chrono::steady_clock::time_point mono_now() override {
    return std::chrono::steady_clock::now();
  }
  Task<void> sleep(Duration d) override { return platform::sleep(d); }
  uint64_t unix_now() override { return ceremony_now().first; }
};

}  // namespace

PairClock& system_pair_clock() {
  static SystemPairClock clock;
  return clock;
}

}  // namespace kiv::net
