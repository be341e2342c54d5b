// Atomic replacement of a whole file: the content goes to a temporary file beside the target
// (its name followed by ".tmp"), is flushed to stable storage, and a rename puts it in the
// target's place; the directory is flushed after the rename. A reader, or a machine that loses
// power, sees the old content or the new one, never a part of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/io_error.h"
#include "platform/file.h"

namespace kiv::store {

// The file operations of write_atomic. The real ones are these base methods; tests derive from
// the class to record the order of the calls or to make a rename fail.
class FileOps {
 public:
  virtual ~FileOps() = default;
  // Opens for writing, creating or truncating.
  virtual IoResult<platform::File> create(const std::filesystem::path& path,
                                          platform::Access access);
  virtual IoResult<void> write_all(platform::File& file, std::string_view bytes);
  virtual IoResult<void> sync(platform::File& file);
  virtual IoResult<void> close(platform::File& file);
  // Renames onto `to`, replacing it.
  virtual IoResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to);
  virtual IoResult<void> sync_dir(const std::filesystem::path& dir);
  virtual IoResult<void> remove(const std::filesystem::path& path);
  virtual void sleep(std::chrono::milliseconds pause);
};

// The operations that touch the real file system and sleep for real.
FileOps& real_file_ops();

inline constexpr uint32_t kRenameAttempts = 10;

// Replaces `target` with `content`. The target's directory must exist. A file holding secrets is
// written Private (0600). On failure the target is as it was; a temporary file may remain when
// writing it failed.
IoResult<void> write_atomic(const std::filesystem::path& target, std::string_view content,
                            platform::Access access = platform::Access::Shared,
                            FileOps& ops = real_file_ops());

// Replaces `target`, a file that holds a secret (a seed, a key, the machine id), with `content`,
// written Private (0600). Its directory and their missing ancestors are created private; an
// existing directory of this user is made private (0700); one that is a symbolic link or belongs
// to another user is refused, and nothing is written.
IoResult<void> write_secret_file(const std::filesystem::path& target, std::string_view content);

// The content of `target`, a file that holds a secret, creating it first with `content` when it is
// missing. Creation is exclusive: of several processes that race to create it, one file wins and
// every caller gets its content. The file and its directory are made as write_secret_file makes
// them.
IoResult<std::string> read_or_create_secret_file(const std::filesystem::path& target,
                                                 std::string_view content);

// Renames `from` onto `to`; a transient failure is tried again after rename_backoff, up to
// kRenameAttempts attempts in all. Returns the error of the last attempt.
IoResult<void> retry_rename(const std::filesystem::path& from, const std::filesystem::path& to,
                            FileOps& ops = real_file_ops());

// Whether a failed rename is worth another attempt: an OS error the platform counts as passing,
// or, for an error without an OS code, the kind PermissionDenied.
bool is_transient_fs_error(const IoError& e);

// The pause after n failed attempts: min(2 n, 50) milliseconds.
std::chrono::milliseconds rename_backoff(uint32_t n);

// The temporary file of `target`: its last component followed by ".tmp" in the same directory
// ("epoch.tmp" when the last component is missing or not UTF-8).
std::filesystem::path temp_path_for(const std::filesystem::path& target);

}  // namespace kiv::store
