#include "platform/memory.h"

#include <climits>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kiv::platform {

void return_freed_blocks_from(size_t bytes) {
#if defined(__GLIBC__)
  // A fixed mmap threshold: every block this large is mapped on its own and unmapped when freed.
  // Setting it also turns off glibc's raising of the threshold after a large block is freed, which
  // is what keeps later large blocks in the heap.
  (void)::mallopt(M_MMAP_THRESHOLD, bytes > INT_MAX ? INT_MAX : static_cast<int>(bytes));
#else
  (void)bytes;
#endif
}

}  // namespace kiv::platform
