/*
 * Writes files so that the target changes only by a rename or publish of a finished temporary file
 * beside it. write_atomic replaces a target: write, sync, close, rename with retries, then sync
 * the directory, each step taken from the FileOps it is given. read_or_create_secret_file instead
 * creates a target that is missing, calling the platform layer directly under a random temporary
 * name. The first failing step ends the work and its error is returned.
 */
#include "kiv-store/atomic.h"

#include <algorithm>
#include <array>
#include <thread>

#include "base/text.h"
#include "kiv-proto/crypto.h"
#include "kiv-proto/identity.h"
#include "platform/file_replace.h"

namespace kiv::store {

IoResult<platform::File> FileOps::create(const std::filesystem::path& path,
                                         platform::Access access) {
  // Truncation matters because write_atomic uses a fixed temporary name per target, so a file left
  // by an interrupted write is taken over and emptied.
  return platform::File::open_write(path, /*truncate=*/true, access);
}
IoResult<void> FileOps::write_all(platform::File& file, std::string_view bytes) {
  return file.write_all(bytes);
}
IoResult<void> FileOps::sync(platform::File& file) {
  return file.sync();
}
IoResult<void> FileOps::close(platform::File& file) {
  return file.close();
}
IoResult<void> FileOps::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  return platform::replace_file(from, to);
}
IoResult<void> FileOps::sync_dir(const std::filesystem::path& dir) {
  return platform::sync_dir(dir);
}
IoResult<void> FileOps::remove(const std::filesystem::path& path) {
  return platform::remove_file(path);
}
void FileOps::sleep(std::chrono::milliseconds pause) {
  std::this_thread::sleep_for(pause);
}

FileOps& real_file_ops() {
  static FileOps ops;
  return ops;
}

// Stays in the target's directory, as a rename across file systems would not be atomic. "a/key"
// gives "a/key.tmp". A path without a usable last name gets one appended, so "a/" gives
// "a/epoch.tmp", and a name that is not valid UTF-8 is replaced by "epoch.tmp". Writers of one
// target share the result.
std::filesystem::path temp_path_for(const std::filesystem::path& target) {
  std::filesystem::path name = target.filename();
  bool has_name = !name.empty() && name != "." && name != "..";
  std::string last = has_name ? name.string() : std::string();
  if (!has_name || !is_valid_utf8(last)) last = "epoch";
  last += ".tmp";
  if (!has_name) return target / last;
  std::filesystem::path tmp = target;
  tmp.replace_filename(last);
  return tmp;
}

std::chrono::milliseconds rename_backoff(uint32_t n) {
  // Waits 2 ms after the first failure, 6 ms after the third and 50 ms from the 25th on. Widening
  // before the doubling keeps a large n from overflowing.
  return std::chrono::milliseconds(std::min<uint64_t>(2 * static_cast<uint64_t>(n), 50));
}

bool is_transient_fs_error(const IoError& e) {
  // The system's own code decides when there is one; the broader kind is only a fallback.
  if (e.os_code) return platform::is_transient_replace_error(*e.os_code);
  return e.kind == IoErrorKind::PermissionDenied;
}

IoResult<void> retry_rename(const std::filesystem::path& from, const std::filesystem::path& to,
                            FileOps& ops) {
  uint32_t failures = 0;
  for (;;) {
    auto r = ops.rename(from, to);
    if (r) return r;
    ++failures;
    // Checked before sleeping, so the last failed attempt returns its error without a pause.
    // Errors that are not transient end the loop at once.
    if (failures >= kRenameAttempts || !is_transient_fs_error(r.error())) return r;
    ops.sleep(rename_backoff(failures));
  }
}

IoResult<void> write_atomic(const std::filesystem::path& target, std::string_view content,
                            platform::Access access, FileOps& ops) {
  std::filesystem::path tmp = temp_path_for(target);
  {
    auto file = ops.create(tmp, access);
    if (!file) return tl::unexpected(std::move(file.error()));
    // Flushed before the rename: otherwise a crash soon after it can leave an empty target.
    if (auto r = ops.write_all(*file, content); !r) return r;
    if (auto r = ops.sync(*file); !r) return r;
    // Closed explicitly so that a late write error is still reported, and before the rename
    // because some systems refuse to rename an open file. Up to here the target is untouched.
    if (auto r = ops.close(*file); !r) return r;
  }
  if (auto r = retry_rename(tmp, target, ops); !r) {
    (void)ops.remove(tmp);
    // Returns the rename's error; the result of the clean-up is dropped so that it cannot hide the
    // cause.
    return r;
  }
  // The rename itself is durable only once the directory's entries are flushed.
  return ops.sync_dir(tmp.parent_path());
}

IoResult<void> write_secret_file(const std::filesystem::path& target, std::string_view content) {
  const std::filesystem::path dir = target.parent_path();
  if (auto r = platform::create_dirs(dir, platform::Access::Private); !r) return r;
  // Runs for a directory that already existed too, and before any secret byte is written into it.
  if (auto r = platform::make_dir_private(dir); !r) return r;
  return write_atomic(target, content, platform::Access::Private);
}

namespace {

IoResult<void> write_new_secret(const std::filesystem::path& target, std::string_view content) {
  const std::filesystem::path dir = target.parent_path();
  if (auto r = platform::create_dirs(dir, platform::Access::Private); !r) return r;
  if (auto r = platform::make_dir_private(dir); !r) return r;
  // A temporary name of this writer's own, so that racing writers never share one.
  std::array<uint8_t, 8> tag{};
  proto::random_bytes(tag);
  std::filesystem::path tmp = target;
  // Eight random bytes give 16 hex digits, so "key" becomes a name like
  // "key.00ab12cd34ef5678.tmp".
  tmp.replace_filename(target.filename().string() + "." + proto::hex_lower(tag) + ".tmp");
  {
    auto file = platform::File::open_write(tmp, /*truncate=*/true, platform::Access::Private);
    if (!file) return tl::unexpected(std::move(file.error()));
    // Each step runs only if the one before succeeded, so written keeps the first error and one
    // place handles the clean-up.
    IoResult<void> written = file->write_all(content);
    if (written) written = file->sync();
    if (written) written = file->close();
    if (!written) {
      (void)platform::remove_file(tmp);
      return written;
    }
  }
  // Only an error counts here. The bool is not looked at, because the caller reads the target
  // again whatever it says.
  IoResult<bool> published = platform::publish_new_file(tmp, target);
  (void)platform::remove_file(tmp);
  if (!published) return tl::unexpected(std::move(published.error()));
  return platform::sync_dir(dir);
}

}  // namespace

IoResult<std::string> read_or_create_secret_file(const std::filesystem::path& target,
                                                 std::string_view content) {
  IoResult<std::string> held = platform::read_file(target);
  // Only a missing file leads to creation. Any other read error is returned, so a secret that
  // exists but cannot be read is not replaced.
  if (held || !platform::is_missing_file_error(held.error())) return held;
  if (auto r = write_new_secret(target, content); !r) return tl::unexpected(std::move(r.error()));
  // Reads the file back and does not return content, so the caller gets what the target really
  // holds, even if another writer put its own secret there first.
  return platform::read_file(target);
}

}  // namespace kiv::store
