/*
 * Checks the lock file that guards the stores of an identity directory: who is kept out while it
 * is held, and which directories and lock files are accepted. Taking the lock also creates the
 * directory or tightens its mode, so the tests look at modes as well as at the lock. Other
 * processes are used to test or hold the lock, and the lock is let go when its object leaves
 * scope, which is why many tests use inner blocks. Refusals must come before anything is created
 * or changed.
 */
#include "kiv-store/store_lock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "kiv-store/peeraddrs.h"
#include "testing/eventually.h"
#include "testing/lock_holder.h"
#include "testing/temp_dir.h"

namespace kiv::store {
namespace {

using namespace kiv::testing;

TEST(StoreLock, HeldAgainstOtherProcessesUntilDropped) {
  TempHome home;
  EXPECT_EQ(stores_lock_path(), home.home() / "identity/.stores.lock");
  {
    auto lock = lock_stores();
    ASSERT_TRUE(lock) << lock.error().to_string();
    // The new home has no identity directory yet; taking the lock made it, open to its owner only.
    EXPECT_EQ(mode_of(home.home() / "identity"), 0700u);
    EXPECT_FALSE(lock_free_for_other_process(stores_lock_path()));
  }
  EXPECT_TRUE(lock_free_for_other_process(stores_lock_path()));
}

TEST(StoreLock, RecordingAPeerAddressWaitsForTheLockBesideTheFile) {
  TempDir dir;
  const auto path = dir / "peer-addrs.json";
  // The lock belongs to the directory of the file given, not to the home directory, so the other
  // process takes the one in `dir`.
  LockInOtherProcess other(dir / ".stores.lock");
  ASSERT_TRUE(other.held());
  // Recording blocks while the other process holds the lock, so it needs a thread of its own; this
  // one has to do the release.
  auto recording =
      std::async(std::launch::async, [&] { return record_peer_addrs(path, "k", json::Json("v")); });
  // Release only after a waiter is seen. Released sooner, the recording might not have reached the
  // lock yet, and the test would pass without any waiting.
  ASSERT_TRUE(eventually([&] { return someone_waits_for_lock(dir / ".stores.lock"); }));
  other.release();
  EXPECT_TRUE(recording.get());
  EXPECT_EQ(load_peer_addrs(path).addrs.count("k"), 1u);
}

TEST(StoreLock, TheDirectoryIsMadePrivateAndTheLockFileIsPrivateAndNeverALink) {
  TempHome home;
  const auto identity = home.home() / "identity";
  std::filesystem::create_directories(identity);
  ::chmod(identity.c_str(), 0755);
  write_text(stores_lock_path(), "");
  ::chmod(stores_lock_path().c_str(), 0644);
  {
    auto lock = lock_stores();
    ASSERT_TRUE(lock) << lock.error().to_string();
    EXPECT_EQ(mode_of(identity), 0700u);
    // An existing lock file of looser mode is tightened, not refused.
    EXPECT_EQ(mode_of(stores_lock_path()), 0600u);
    EXPECT_FALSE(lock_free_for_other_process(stores_lock_path()));
  }
  // With the file gone, the next lock has to create it, which is a different path from tightening
  // an old one.
  std::filesystem::remove(stores_lock_path());
  {
    auto lock = lock_stores();
    ASSERT_TRUE(lock) << lock.error().to_string();
    EXPECT_EQ(mode_of(stores_lock_path()), 0600u);  // a new one is made private too
  }

  // A lock file that is a link is refused, not followed: its target is neither made nor touched.
  std::filesystem::remove(stores_lock_path());
  const auto elsewhere = home.dir() / "elsewhere";
  // At first the link's target does not exist. Opening through the link with creation on would
  // make it, and the check on `elsewhere` below would notice.
  std::filesystem::create_symlink(elsewhere, stores_lock_path());
  auto dangling = lock_stores();
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().kind, IoErrorKind::PermissionDenied);
  EXPECT_NE(dangling.error().message.find("is a symbolic link"), std::string::npos)
      << dangling.error().message;
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(elsewhere)));
  write_text(elsewhere, "");
  ::chmod(elsewhere.c_str(), 0644);
  // Now the target exists with mode 0644. Had the link been followed, tightening would have left
  // it at 0600.
  auto linked = lock_stores();
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind, IoErrorKind::PermissionDenied);
  EXPECT_EQ(mode_of(elsewhere), 0644u);
}

TEST(StoreLock, ALinkedOrForeignIdentityDirectoryIsRefusedAndNothingIsCreatedThere) {
  struct Case {
    bool linked;  // identity/ links to the directory; else it is the directory, another user's
    std::string refusal;
  };
  for (const Case& c : std::vector<Case>{
           {true, "is a symbolic link"},
           {false, "belongs to another user (uid 65534)"},
       }) {
    // The linked case comes first and needs no special rights, so it has already run when the test
    // is skipped here.
    if (!c.linked && ::geteuid() != 0)
      GTEST_SKIP() << "needs root to give a directory to another user; not run as root";
    TempHome home;
    const auto dir = c.linked ? home.dir() / "real" : home.home() / "identity";
    std::filesystem::create_directories(dir);
    ::chmod(dir.c_str(), 0755);
    if (c.linked) {
      std::filesystem::create_directories(home.home());
      std::filesystem::create_directory_symlink(dir, home.home() / "identity");
    } else {
      ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    }
    auto lock = lock_stores();
    ASSERT_FALSE(lock) << c.refusal;
    EXPECT_EQ(lock.error().kind, IoErrorKind::PermissionDenied);
    EXPECT_NE(lock.error().message.find(c.refusal), std::string::npos) << lock.error().message;
    // An empty directory still at 0755 shows that the refusal came before the lock file was made
    // and before the mode was tightened.
    EXPECT_TRUE(std::filesystem::is_empty(dir)) << c.refusal;
    EXPECT_EQ(mode_of(dir), 0755u) << c.refusal;
  }
}

TEST(StoreLock, ADirectoryThatCannotBeMadeIsAnError) {
  TempDir dir;
  write_text(dir / "file", "");
  auto lock = lock_stores_in(dir / "file" / "identity");
  ASSERT_FALSE(lock);
  // The system's own error code is passed on, here for a path that runs through a regular file.
  EXPECT_EQ(lock.error().os_code, ENOTDIR);
}

}  // namespace
}  // namespace kiv::store
