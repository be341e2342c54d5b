/*
 * Carries out file and directory operations directly on POSIX descriptors, turning errno into
 * IoError and retrying interrupted opens, reads, writes and syncs. The openers build a File that
 * owns its descriptor; writes, syncs and close then act on that one handle, where -1 means closed.
 * Private directories go through open_private_dir, whose held descriptor lets open_private_in
 * create the file in the very directory that was checked.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/detail/fd_posix.h"

namespace kiv::platform {

namespace {
constexpr mode_t file_mode(Access a) {
  return a == Access::Private ? 0600 : 0666;
}
constexpr mode_t dir_mode(Access a) {
  return a == Access::Private ? 0700 : 0777;
}
}  // namespace

// The source is left at -1, so its destructor has nothing to close and the descriptor keeps one
// owner.
File::File(File&& other) noexcept : handle_(other.handle_) {
  other.handle_ = -1;
}

// Closes the file held so far, dropping any close error; the self check keeps a self-move from
// closing the handle it is to keep.
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)close();
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

File::~File() {
  (void)close();
}

// Mode::Write adds no flag, so writing starts at offset 0 over the old content and any longer tail
// stays.
IoResult<File> File::open_as(const std::filesystem::path& path, Mode mode, Access access) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
  if (mode == Mode::Truncate) flags |= O_TRUNC;
  if (mode == Mode::Append) flags |= O_APPEND;
  int fd;
  do {
    fd = ::open(path.c_str(), flags, file_mode(access));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return io_errno(errno);
  // From here f owns the descriptor, so a failing fchmod below closes it on return.
  File f(fd);
  // A file that already existed keeps its mode through open(); a private one must not.
  if (access == Access::Private && ::fchmod(fd, 0600) != 0) return io_errno(errno);
  return f;
}

IoResult<File> File::open_write(const std::filesystem::path& path, bool truncate, Access access) {
  return open_as(path, truncate ? Mode::Truncate : Mode::Write, access);
}

IoResult<File> File::open_append(const std::filesystem::path& path, Access access) {
  return open_as(path, Mode::Append, access);
}

// Advances past what each write took: if 4 of 10 bytes go out, the next call starts at byte 4 with
// 6 left. After an error, part of the data may already be in the file.
IoResult<void> File::write_all(std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(static_cast<int>(handle_), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_errno(errno);
    }
    if (n == 0) return io_err(IoErrorKind::WriteZero, "failed to write whole buffer");
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

IoResult<void> File::sync() {
  while (::fsync(static_cast<int>(handle_)) != 0) {
    if (errno != EINTR) return io_errno(errno);
  }
  return {};
}

IoResult<void> File::sync_data() {
  while (::fdatasync(static_cast<int>(handle_)) != 0) {
    if (errno != EINTR) return io_errno(errno);
  }
  return {};
}

IoResult<void> File::close() {
  if (handle_ < 0) return {};
  int fd = static_cast<int>(handle_);
  // Cleared before the call, so the File counts as closed even when close fails, and a second
  // close() does nothing.
  handle_ = -1;
  // On Linux the descriptor is gone even when close reports EINTR: never retry it.
  if (::close(fd) != 0 && errno != EINTR) return io_errno(errno);
  return {};
}

IoResult<std::string> read_file(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return io_errno(errno);
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return io_errno(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool is_missing_file_error(const IoError& e) {
  if (e.os_code) return *e.os_code == ENOENT || *e.os_code == ENOTDIR;
  return e.kind == IoErrorKind::NotFound;
}

// Works from the deepest existing ancestor down: for a/b/c with only a present, the calls for c
// and b each find ENOENT, then mkdir makes b and after it c.
IoResult<void> create_dirs(const std::filesystem::path& dir, Access access) {
  // An empty path is what parent_path() gives for a bare file name: nothing to create.
  if (dir.empty()) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return io_errno(ENOTDIR);
  }
  if (errno != ENOENT) return io_errno(errno);
  std::filesystem::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    auto up = create_dirs(parent, access);
    if (!up) return up;
  }
  // EEXIST is accepted because another process may create the directory between the stat and here.
  if (::mkdir(dir.c_str(), dir_mode(access)) != 0 && errno != EEXIST) return io_errno(errno);
  return {};
}

namespace {

// The checks of make_dir_private: `dir` held open without following a link, owned by this user and
// made 0700, so that what is then opened relative to it lands in the directory that was checked.
IoResult<Fd> open_private_dir(const std::filesystem::path& dir) {
  // A trailing separator would make the look-ups below follow a symbolic link.
  std::filesystem::path d = dir.empty() ? std::filesystem::path(".") : dir;
  // Reduces keys/ to keys; a bare root has no relative part, so the loop leaves it alone.
  while (!d.has_filename() && d.has_relative_path())
    d = d.parent_path();
  struct stat link;
  if (::lstat(d.c_str(), &link) != 0) return io_errno(errno);
  if (S_ISLNK(link.st_mode))
    return io_err(IoErrorKind::PermissionDenied,
                  d.string() + " is a symbolic link; a secret is not written through it");
  if (!S_ISDIR(link.st_mode)) return io_errno(ENOTDIR);
  int fd;
  do {
    fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return io_errno(errno);
  Fd held(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return io_errno(errno);
  // lstat looked at the name and fstat at the opened object; differing device or inode numbers
  // mean the name changed between the two.
  if (st.st_dev != link.st_dev || st.st_ino != link.st_ino)
    return io_err(IoErrorKind::PermissionDenied,
                  d.string() + " was replaced while it was checked; a secret is not written");
  if (st.st_uid != ::geteuid())
    return io_err(IoErrorKind::PermissionDenied, d.string() + " belongs to another user (uid " +
                                                     std::to_string(st.st_uid) +
                                                     "); a secret is not written into it");
  // The mask covers the set-id and sticky bits too, so 02700 is reset just like 0750, while an
  // exact 0700 is not touched.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) return io_errno(errno);
  return held;
}

}  // namespace

IoResult<void> make_dir_private(const std::filesystem::path& dir) {
  auto held = open_private_dir(dir);
  if (!held) return tl::unexpected(std::move(held.error()));
  return {};
}

IoResult<File> File::open_private_in(const std::filesystem::path& dir, std::string_view name) {
  auto held = open_private_dir(dir);
  if (!held) return tl::unexpected(std::move(held.error()));
  const std::string file_name(name);
  int fd;
  do {
    fd =
        ::openat(held->get(), file_name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // With O_NOFOLLOW, ELOOP says that the name itself is a symbolic link.
    if (errno == ELOOP)
      return io_err(IoErrorKind::PermissionDenied,
                    (dir / file_name).string() + " is a symbolic link; it is not followed");
    return io_errno(errno);
  }
  File f(fd);
  // A file that already existed keeps its mode through open(); this one must be private.
  if (::fchmod(fd, 0600) != 0) return io_errno(errno);
  return f;
}

IoResult<void> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return io_errno(errno);
  return {};
}

IoResult<void> sync_dir(const std::filesystem::path& dir) {
  const char* p = dir.empty() ? "." : dir.c_str();
  int fd;
  do {
    fd = ::open(p, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return io_errno(errno);
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  // Kept before close can change errno; it matters only when rc is not 0.
  int err = errno;
  ::close(fd);
  // Some file systems cannot flush a directory; they say so with EINVAL.
  if (rc != 0 && err != EINVAL) return io_errno(err);
  return {};
}

}  // namespace kiv::platform
