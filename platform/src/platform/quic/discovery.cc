/*
 * Looks up endpoint addresses by id, either in a map guarded by a mutex or in a directory holding
 * one JSON file per id. The directory variant is reached through open(), which vets the directory
 * before an object exists; after that its state is in the file system and it takes no lock.
 * Publishing writes a temporary file and renames it over the final name, and resolving reads that
 * name back and checks the id inside. A failed lookup yields nothing, while a failed publish
 * returns an error.
 */
#include "platform/quic/discovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/quic/endpoint_addr_json.h"

namespace kiv::platform::quic {

void TableDiscovery::insert(EndpointAddr addr) {
  // A second insert for the same id replaces the earlier address.
  std::unique_lock lk(mu_);
  table_.insert_or_assign(addr.id, std::move(addr));
}

void TableDiscovery::remove(const EndpointId& id) {
  std::unique_lock lk(mu_);
  table_.erase(id);
}

std::optional<EndpointAddr> TableDiscovery::resolve(const EndpointId& id) {
  std::unique_lock lk(mu_);
  auto it = table_.find(id);
  if (it == table_.end()) return std::nullopt;
  return it->second;
}

IoResult<void> TableDiscovery::publish(const EndpointAddr& own) {
  // insert() takes mu_ itself, and the mutex is not recursive, so it must not be held here.
  insert(own);
  return {};
}

void TableDiscovery::unpublish(const EndpointId& id) {
  remove(id);
}

namespace {

// Creates `dir` 0700 if missing, then checks that it is a private directory of this user.
IoResult<void> ensure_private_dir(const std::filesystem::path& dir) {
  // An existing path is no error here; it goes through the same checks as a new one.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return tl::unexpected(IoError::from_errno(errno, "create " + dir.string()));
  struct stat st {};
  // lstat does not follow a symbolic link, so a link to a directory fails the directory check
  // below.
  if (::lstat(dir.c_str(), &st) != 0)
    return tl::unexpected(IoError::from_errno(errno, "stat " + dir.string()));
  if (!S_ISDIR(st.st_mode))
    return io_err(IoErrorKind::PermissionDenied, dir.string() + " is not a directory");
  if (st.st_uid != ::geteuid())
    return io_err(IoErrorKind::PermissionDenied, dir.string() + " belongs to another user");
  // Only group and other bits count: 0750 & 077 leaves 050 and is refused, 0700 leaves 0.
  if ((st.st_mode & 077) != 0)
    return io_err(IoErrorKind::PermissionDenied,
                  dir.string() + " is open to other users (mode must be 0700)");
  return {};
}

std::filesystem::path file_for(const std::filesystem::path& dir, const EndpointId& id) {
  return dir / (id.to_hex() + ".json");
}

}  // namespace

std::filesystem::path LocalDiscovery::default_dir() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  // An empty variable counts as unset.
  if (xdg != nullptr && *xdg != '\0') return std::filesystem::path(xdg) / "kiv-core" / "endpoints";
  return std::filesystem::path("/tmp") / ("kiv-core-" + std::to_string(::geteuid())) / "endpoints";
}

IoResult<std::shared_ptr<LocalDiscovery>> LocalDiscovery::open(const std::filesystem::path& dir) {
  // mkdir creates one level at a time, so the parent goes first and must pass the same checks. For
  // /tmp/kiv-core-1000/endpoints that is /tmp/kiv-core-1000; /tmp itself is not checked. A parent
  // that is the root directory is skipped.
  if (dir.has_parent_path() && dir.parent_path() != dir.root_path()) {
    if (auto r = ensure_private_dir(dir.parent_path()); !r) return tl::unexpected(r.error());
  }
  if (auto r = ensure_private_dir(dir); !r) return tl::unexpected(r.error());
  return std::shared_ptr<LocalDiscovery>(new LocalDiscovery(dir));
}

std::optional<EndpointAddr> LocalDiscovery::resolve(const EndpointId& id) {
  int fd = ::open(file_for(dir_, id).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Tested after each append: with full reads, 16 chunks make exactly 65536 and the loop goes
    // on, so it stops at 69632 bytes.
    if (text.size() > 65536) break;  // no address is this long
  }
  ::close(fd);
  auto addr = endpoint_addr_from_json_text(text);
  // The address must carry the id its file is named after.
  if (!addr || addr->id != id) return std::nullopt;
  return *addr;
}

IoResult<void> LocalDiscovery::publish(const EndpointAddr& own) {
  std::filesystem::path target = file_for(dir_, own.id);
  std::filesystem::path tmp = target;
  // The temporary file is in the target's directory, as rename cannot cross file systems; the
  // process id keeps two processes from sharing one.
  tmp += ".tmp" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return tl::unexpected(IoError::from_errno(errno, "publish " + target.string()));
  std::string text = to_json_text(own);
  size_t done = 0;
  while (done < text.size()) {
    // A write may take only part of the text, so the loop continues from what is done.
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, because close and unlink may overwrite errno.
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return tl::unexpected(IoError::from_errno(err, "publish " + target.string()));
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  // The rename swaps the file in one step, so a reader opening the target finds the old text or
  // the new, not a half-written one.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return tl::unexpected(IoError::from_errno(err, "publish " + target.string()));
  }
  return {};
}

// The result is ignored, so withdrawing an id that has no file does nothing.
void LocalDiscovery::unpublish(const EndpointId& id) {
  ::unlink(file_for(dir_, id).c_str());
}

}  // namespace kiv::platform::quic
