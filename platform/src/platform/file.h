// Files: an owned open file for writing, whole-file reads, directory creation with a chosen
// privacy, removal, and flushing a directory's entries to stable storage.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/io_error.h"

namespace kiv::platform {

// Who may read what this program creates. Existing files and directories are left as they are,
// except that a file opened Private is made private.
enum class Access {
  Shared,   // the user's usual permissions (the umask decides)
  Private,  // this user only: files 0600, directories 0700 (files that hold secrets)
};

// An open file, closed when dropped; closing also ends a lock taken on it.
class File {
 public:
  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Opens `path` for writing, creating it when missing and truncating it when `truncate`.
  static IoResult<File> open_write(const std::filesystem::path& path, bool truncate, Access access);

  // Opens `path` for appending, creating it when missing; every write goes to the end of the file.
  static IoResult<File> open_append(const std::filesystem::path& path, Access access);

  // Opens the file `name` (one path component) in `dir` for writing, without truncating it, after
  // the checks of make_dir_private on `dir`; relative to the directory that was checked, so a
  // link swapped in meanwhile is not followed. A `name` that is a symbolic link is refused
  // (PermissionDenied); the file is created 0600, and an existing one is made 0600.
  static IoResult<File> open_private_in(const std::filesystem::path& dir, std::string_view name);

  bool is_open() const { return handle_ >= 0; }
  // The OS handle, for the other stand-ins of this folder.
  intptr_t native_handle() const { return handle_; }

  // Writes all of `bytes`; interrupted and partial writes are continued.
  IoResult<void> write_all(std::string_view bytes);
  // Flushes the file's content to stable storage.
  IoResult<void> sync();
  // Flushes the file's content and what is needed to read it back (its size), not its other
  // metadata: the cheaper sync for an append-only log.
  IoResult<void> sync_data();
  // Closes now, reporting a failure of the close itself (a delayed write error).
  IoResult<void> close();

 private:
  enum class Mode { Write, Truncate, Append };
  static IoResult<File> open_as(const std::filesystem::path& path, Mode mode, Access access);
  explicit File(intptr_t handle) : handle_(handle) {}
  intptr_t handle_ = -1;
};

// The whole content of a file, as bytes.
IoResult<std::string> read_file(const std::filesystem::path& path);

// Whether an error of opening a path says that no file is there (POSIX: ENOENT, or ENOTDIR for a
// path through something that is not a directory), rather than that one cannot be read.
bool is_missing_file_error(const IoError& e);

// Creates `dir` and each missing ancestor; the directories made get `access`.
IoResult<void> create_dirs(const std::filesystem::path& dir, Access access);

// Makes the existing directory `dir` private to this user (0700) before a secret is written into
// it; one that already is stays as it is. Refused with a PermissionDenied error naming the
// directory when `dir` is a symbolic link or belongs to another user: a secret must not go where
// someone else decides who may read it. Not a directory: a NotADirectory OS error.
IoResult<void> make_dir_private(const std::filesystem::path& dir);

IoResult<void> remove_file(const std::filesystem::path& path);

// Flushes the entries of a directory (a rename or a new file in it) to stable storage. A file
// system that cannot flush directories counts as success.
IoResult<void> sync_dir(const std::filesystem::path& dir);

}  // namespace kiv::platform
