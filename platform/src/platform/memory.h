// How the process's allocator treats large blocks.
#pragma once

#include <cstddef>

namespace kiv::platform {

// Blocks of at least `bytes` are given back to the system as soon as they are freed, instead of
// being kept for reuse by the allocator (which otherwise keeps growing what it caches after large
// blocks come and go). For long-lived processes that read large, short-lived buffers from peers.
void return_freed_blocks_from(size_t bytes);

}  // namespace kiv::platform
