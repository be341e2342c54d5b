// libsodium's one-time set-up, done before the first use of any of its functions.
#pragma once

namespace kiv::proto {

// Initialises libsodium once per process; a failure (no OS random source) is fatal.
void ensure_sodium();

}  // namespace kiv::proto
