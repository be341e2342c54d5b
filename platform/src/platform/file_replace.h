// Replacing a file by renaming another onto it.
#pragma once

#include <filesystem>

#include "base/io_error.h"

namespace kiv::platform {

// Renames `from` onto `to`, replacing `to` when it exists; a reader of `to` sees the old file or
// the new one, never a mixture.
IoResult<void> replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Puts the complete file `from` at `to` only when nothing is there yet: false, with `to` left as it
// was, when another file already took the name. Of two that race for a name, exactly one wins, and
// a reader of `to` never sees a partly written file. `from` stays; the caller removes it.
IoResult<bool> publish_new_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Whether a replace_file that failed with this OS error code may succeed when tried again a
// moment later. POSIX: the target is busy (EBUSY, ETXTBSY, as network file systems report a file
// held open elsewhere) or the call was interrupted (EINTR); every other code is final.
bool is_transient_replace_error(int os_code);

}  // namespace kiv::platform
