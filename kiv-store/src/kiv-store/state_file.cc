/*
 * Reads a state file into its text or the reason it could not be read, and writes one back,
 * refusing when the earlier load had failed with such a reason.
 */
#include "kiv-store/state_file.h"

#include "base/text.h"
#include "kiv-store/atomic.h"

namespace kiv::store {

StateText read_state_text(const std::filesystem::path& path) {
  auto bytes = platform::read_file(path);
  if (!bytes) {
    if (platform::is_missing_file_error(bytes.error())) return {};
    return StateText{std::nullopt, bytes.error().message};
  }
  // Neither member is set for bad UTF-8, so a later save may replace the file, unlike after a read
  // error.
  if (!is_valid_utf8(*bytes)) return {};
  return StateText{std::move(*bytes), std::nullopt};
}

IoResult<void> refuse_if_unread(const std::optional<std::string>& unreadable,
                                const std::filesystem::path& path) {
  if (!unreadable) return {};
  return io_err(IoErrorKind::Other, path.string() + " could not be read when it was loaded (" +
                                        *unreadable + "); not replacing it");
}

IoResult<void> save_state_text(const std::filesystem::path& path, std::string_view text,
                               platform::Access access) {
  if (access == platform::Access::Private) return write_secret_file(path, text);
  // write_atomic puts its temporary file beside the target, so the directory has to exist first.
  if (auto r = platform::create_dirs(path.parent_path(), platform::Access::Private); !r) return r;
  return write_atomic(path, text, access);
}

}  // namespace kiv::store
