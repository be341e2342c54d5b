#include "platform/file.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "platform/file_lock.h"
#include "platform/file_replace.h"
#include "platform/host.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace kiv::platform {
namespace {

using namespace kiv::testing;

TEST(File, WritesAndReadsBackWithTheModeOfItsAccess) {
  TempDir dir;
  auto f = File::open_write(dir / "secret", true, Access::Private);
  ASSERT_TRUE(f) << f.error().message;
  ASSERT_TRUE(f->write_all("seed"));
  ASSERT_TRUE(f->sync());
  ASSERT_TRUE(f->close());
  EXPECT_FALSE(f->is_open());
  EXPECT_EQ(*read_file(dir / "secret"), "seed");
  EXPECT_EQ(mode_of(dir / "secret"), 0600u);

  // An existing file opened Private is made private; without truncation its content stays.
  write_text(dir / "loose", "abc");
  ::chmod((dir / "loose").c_str(), 0644);
  ASSERT_TRUE(File::open_write(dir / "loose", false, Access::Private));
  EXPECT_EQ(mode_of(dir / "loose"), 0600u);
  EXPECT_EQ(*read_file(dir / "loose"), "abc");
  ASSERT_TRUE(File::open_write(dir / "loose", true, Access::Shared));
  EXPECT_EQ(*read_file(dir / "loose"), "");

  auto missing = read_file(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoErrorKind::NotFound);
  EXPECT_EQ(missing.error().os_code, ENOENT);
  EXPECT_FALSE(File::open_write(dir / "no" / "such", true, Access::Shared));
  EXPECT_TRUE(is_missing_file_error(missing.error()));
  // Through a regular file: no file can be there either. A directory is there, but unreadable.
  write_text(dir / "plain", "");
  EXPECT_TRUE(is_missing_file_error(read_file(dir / "plain" / "x").error()));
  EXPECT_FALSE(is_missing_file_error(read_file(dir.path()).error()));
}

TEST(File, CreateDirsMakesEachMissingAncestorWithItsAccess) {
  TempDir dir;
  ASSERT_TRUE(create_dirs(dir / "a/b/c", Access::Private));
  EXPECT_EQ(mode_of(dir / "a"), 0700u);
  EXPECT_EQ(mode_of(dir / "a/b/c"), 0700u);
  // An existing directory is left as it is.
  ::chmod((dir / "a").c_str(), 0755);
  ASSERT_TRUE(create_dirs(dir / "a/b", Access::Private));
  EXPECT_EQ(mode_of(dir / "a"), 0755u);
  ASSERT_TRUE(create_dirs("", Access::Private));
  // A regular file in the way.
  write_text(dir / "f", "");
  auto r = create_dirs(dir / "f/sub", Access::Private);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_code, ENOTDIR);
}

TEST(File, ReplaceSyncAndRemove) {
  TempDir dir;
  write_text(dir / "new", "new");
  write_text(dir / "old", "old");
  ASSERT_TRUE(replace_file(dir / "new", dir / "old"));
  EXPECT_EQ(*read_file(dir / "old"), "new");
  EXPECT_FALSE(std::filesystem::exists(dir / "new"));
  auto gone = replace_file(dir / "new", dir / "old");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().os_code, ENOENT);
  EXPECT_TRUE(sync_dir(dir.path()));
  EXPECT_FALSE(sync_dir(dir / "missing"));
  EXPECT_TRUE(remove_file(dir / "old"));
  EXPECT_FALSE(remove_file(dir / "old"));
}

TEST(File, TransientReplaceErrors) {
  for (int code : {EBUSY, ETXTBSY, EINTR})
    EXPECT_TRUE(is_transient_replace_error(code)) << code;
  for (int code : {0, ENOENT, EACCES, EPERM, EXDEV, EISDIR, EROFS, ENOSPC, 5, 32})
    EXPECT_FALSE(is_transient_replace_error(code)) << code;
}

// Whether thread `tid` of this process is inside system call `nr` right now.
bool in_syscall(pid_t tid, long nr) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long current = -1;
  return static_cast<bool>(in >> current) && current == nr;
}

TEST(FileLock, TwoOpensInOneProcessExcludeEachOther) {
  TempDir dir;
  auto first = File::open_write(dir / ".lock", false, Access::Shared);
  ASSERT_TRUE(first);
  ASSERT_TRUE(lock_exclusive(*first));

  // Another descriptor of this very process cannot take it while it is held.
  auto probe = File::open_write(dir / ".lock", false, Access::Shared);
  ASSERT_TRUE(probe);
  EXPECT_NE(::flock(static_cast<int>(probe->native_handle()), LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(errno, EWOULDBLOCK);

  // A second open waits inside the lock call for as long as the first holds it.
  std::atomic<pid_t> waiter_tid{0};
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    auto second = File::open_write(dir / ".lock", false, Access::Shared);
    ASSERT_TRUE(second);
    waiter_tid = ::gettid();
    ASSERT_TRUE(lock_exclusive(*second));
    got = true;
  });
  ASSERT_TRUE(eventually([&] { return waiter_tid.load() != 0; }));
  const bool waiting =
      eventually([&] { return in_syscall(waiter_tid.load(), SYS_flock) && !got.load(); });
  EXPECT_TRUE(waiting) << "the second open never waited for the lock";
  EXPECT_FALSE(got.load());
  ASSERT_TRUE(first->close());  // closing ends the lock; the waiter gets it
  waiter.join();
  EXPECT_TRUE(got.load());
}

TEST(Host, MachineGuidTakesTheFirstUsableFile) {
  TempDir dir;
  write_text(dir / "blank", " \n");
  write_text(dir / "uninit", "uninitialized\n");
  write_text(dir / "bad", "\xFF\xFE");
  write_text(dir / "good", "0123abcd\n");
  write_text(dir / "other", "ffff\n");
  std::vector<std::filesystem::path> files = {dir / "missing", dir / "blank", dir / "uninit",
                                              dir / "bad",     dir / "good",  dir / "other"};
  EXPECT_EQ(machine_guid_from(files), "0123abcd\n");  // as stored; callers trim
  files.resize(4);
  EXPECT_EQ(machine_guid_from(files), std::nullopt);
  EXPECT_EQ(machine_guid_from({}), std::nullopt);
}

TEST(Host, HostNameIsThereOnThisMachine) {
  auto name = host_name();
  ASSERT_TRUE(name);
  EXPECT_FALSE(name->empty());
}

}  // namespace
}  // namespace kiv::platform
