#include "kiv-store/store_lock.h"

#include "kiv-store/perch.h"
#include "platform/file_lock.h"

namespace kiv::store {

namespace {
std::mutex& process_stores_mutex() {
  static std::mutex mu;
  return mu;
}
}  // namespace

std::filesystem::path stores_lock_path() {
  return identity_dir() / kStoresLockFile;
}

IoResult<StoreLock> lock_stores_in(const std::filesystem::path& dir) {
  std::unique_lock guard(process_stores_mutex());
  if (auto made = platform::create_dirs(dir, platform::Access::Private); !made)
    return tl::unexpected(std::move(made.error()));
  // Under the checks of the secret files beside it: nothing is created through a linked or
  // foreign directory, and a lock file that is itself a link is refused.
  auto file = platform::File::open_private_in(dir, kStoresLockFile);
  if (!file) return tl::unexpected(std::move(file.error()));
  if (auto locked = platform::lock_exclusive(*file); !locked)
    return tl::unexpected(std::move(locked.error()));
  return StoreLock(std::move(guard), std::move(*file));
}

IoResult<StoreLock> lock_stores() {
  return lock_stores_in(identity_dir());
}

}  // namespace kiv::store
