/*
 * Sets libsodium up on the first call; later calls only check the stored result.
 */
#include "kiv-proto/sodium.h"

#include <sodium.h>

#include "base/diag.h"

namespace kiv::proto {

void ensure_sodium() {
  // sodium_init returns 1 when it has already run, so only negative values are failures.
  static const bool ok = sodium_init() >= 0;
  if (!ok) fatal("libsodium could not be initialised (no OS random source)");
}

}  // namespace kiv::proto
