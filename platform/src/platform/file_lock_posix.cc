/*
 * Blocks in flock until the whole-file lock is granted, resuming the wait after signals.
 */
#include "platform/file_lock.h"

#include <sys/file.h>

#include <cerrno>

namespace kiv::platform {

IoResult<void> lock_exclusive(File& file) {
  while (::flock(static_cast<int>(file.native_handle()), LOCK_EX) != 0) {
    if (errno != EINTR) return io_errno(errno);
  }
  return {};
}

}  // namespace kiv::platform
