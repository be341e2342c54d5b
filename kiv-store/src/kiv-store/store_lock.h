// The lock of the identity stores. subnet.json, roster.json and peer-addrs.json are each read,
// changed and written whole, so two writers that overlap would each save what they loaded and
// lose the other's change. Every writer holds this lock from its load to its save: a mutex of the
// process (its threads) and the exclusive file lock of `.stores.lock` beside the files (other
// processes). The lock is not re-entrant: a holder hands it to the writes it makes (the save
// functions ask for it) and never takes it a second time.
#pragma once

#include <filesystem>
#include <mutex>
#include <string_view>

#include "base/io_error.h"
#include "platform/file.h"

namespace kiv::store {

inline constexpr std::string_view kStoresLockFile = ".stores.lock";

class StoreLock {
 public:
  StoreLock(StoreLock&&) noexcept = default;
  StoreLock& operator=(StoreLock&&) noexcept = default;

 private:
  friend IoResult<StoreLock> lock_stores_in(const std::filesystem::path& dir);
  StoreLock(std::unique_lock<std::mutex> guard, platform::File file)
      : guard_(std::move(guard)), file_(std::move(file)) {}
  // Released in the reverse order: the file lock first, then the mutex.
  std::unique_lock<std::mutex> guard_;
  platform::File file_;
};

// <data>/identity/.stores.lock
std::filesystem::path stores_lock_path();

// Takes the lock of the stores in `dir` (the directory is created, private, when missing), waiting
// for as long as another thread or process holds it. One mutex serves the whole process, whatever
// the directory. `dir` gets the checks of the secret files (platform::make_dir_private: refused
// when it is a symbolic link or another user's, else made 0700); the lock file is opened in it
// without following a link and is created or made 0600.
IoResult<StoreLock> lock_stores_in(const std::filesystem::path& dir);
// The lock of the stores in <data>/identity.
IoResult<StoreLock> lock_stores();

}  // namespace kiv::store
