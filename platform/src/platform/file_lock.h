// The exclusive lock of a whole file, between threads and processes alike.
#pragma once

#include "base/io_error.h"
#include "platform/file.h"

namespace kiv::platform {

// Takes the exclusive lock on the whole of `file`, waiting without a time limit while another
// holder has it. The lock belongs to this open file: a second open of the same file, in this
// process or another, waits for it; it ends when `file` is closed. (POSIX: flock, whose locks,
// unlike fcntl's, do exclude two descriptors of one process.)
IoResult<void> lock_exclusive(File& file);

}  // namespace kiv::platform
