#include "kiv-store/store_lock.h"

#include <gtest/gtest.h>

#include <future>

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
    EXPECT_EQ(mode_of(home.home() / "identity"), 0700u);
    EXPECT_FALSE(lock_free_for_other_process(stores_lock_path()));
  }
  EXPECT_TRUE(lock_free_for_other_process(stores_lock_path()));
}

TEST(StoreLock, RecordingAPeerAddressWaitsForTheLockBesideTheFile) {
  TempDir dir;
  const auto path = dir / "peer-addrs.json";
  LockInOtherProcess other(dir / ".stores.lock");
  ASSERT_TRUE(other.held());
  auto recording =
      std::async(std::launch::async, [&] { return record_peer_addrs(path, "k", json::Json("v")); });
  ASSERT_TRUE(eventually([&] { return someone_waits_for_lock(dir / ".stores.lock"); }));
  other.release();
  EXPECT_TRUE(recording.get());
  EXPECT_EQ(load_peer_addrs(path).addrs.count("k"), 1u);
}

TEST(StoreLock, ADirectoryThatCannotBeMadeIsAnError) {
  TempDir dir;
  write_text(dir / "file", "");
  auto lock = lock_stores_in(dir / "file" / "identity");
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().os_code, ENOTDIR);
}

}  // namespace
}  // namespace kiv::store
