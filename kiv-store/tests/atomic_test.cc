#include "kiv-store/atomic.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "testing/temp_dir.h"

namespace kiv::store {
namespace {

using namespace kiv::testing;
using platform::Access;

// Builds an error as a failed system call would give it, with both the kind mapped from errno and
// the raw code. Tests of errors without an OS code construct IoError directly instead.
IoError os_error(int code, std::string message) {
  IoError e(io_error_kind_from_errno(code), std::move(message));
  e.os_code = code;
  return e;
}

// Real file operations that write down each call, never sleep, and fail renames on demand.
class RecordingOps : public FileOps {
 public:
  std::vector<std::string> calls;
  std::vector<int64_t> sleeps_ms;
  // Counts attempts, including those that rename_fault turns into errors.
  int renames = 0;
  // Given the attempt number (1-based), an error to report instead of renaming.
  std::function<std::optional<IoError>(int)> rename_fault;
  // When set, every sync reports this error and the real flush is not run.
  std::optional<IoError> sync_fault;
  bool remove_fails = false;

  IoResult<platform::File> create(const std::filesystem::path& p, Access a) override {
    calls.push_back("create " + p.filename().string());
    return FileOps::create(p, a);
  }
  IoResult<void> write_all(platform::File& f, std::string_view bytes) override {
    calls.push_back("write");
    return FileOps::write_all(f, bytes);
  }
  IoResult<void> sync(platform::File& f) override {
    calls.push_back("sync");
    if (sync_fault) return tl::unexpected(*sync_fault);
    return FileOps::sync(f);
  }
  IoResult<void> close(platform::File& f) override {
    calls.push_back("close");
    return FileOps::close(f);
  }
  // The call is logged and counted before the fault is asked, so the first attempt is number 1 and
  // refused attempts show up too. An injected error leaves both files untouched.
  IoResult<void> rename(const std::filesystem::path& from,
                        const std::filesystem::path& to) override {
    calls.push_back("rename " + from.filename().string() + " " + to.filename().string());
    ++renames;
    if (rename_fault) {
      if (auto e = rename_fault(renames)) return tl::unexpected(*e);
    }
    return FileOps::rename(from, to);
  }
  IoResult<void> sync_dir(const std::filesystem::path& dir) override {
    calls.push_back("sync_dir " + dir.filename().string());
    return FileOps::sync_dir(dir);
  }
  IoResult<void> remove(const std::filesystem::path& p) override {
    calls.push_back("remove " + p.filename().string());
    // The file really stays on disk in this case, which lets a test tell a failed removal from a
    // successful one.
    if (remove_fails) return tl::unexpected(os_error(EACCES, "no"));
    return FileOps::remove(p);
  }
  // Only notes the pause, so cases with ten attempts take no real waiting time.
  void sleep(std::chrono::milliseconds pause) override { sleeps_ms.push_back(pause.count()); }
};

// The pause grows by 2 ms per attempt up to a cap of 50: 24 gives 48, 25 reaches 50, and 30 would
// give 60 but stays at 50.
TEST(Atomic, Backoff) {
  struct Case {
    uint32_t n;
    int64_t ms;
  };
  for (const Case& c : std::vector<Case>{
           {0, 0}, {1, 2}, {2, 4}, {9, 18}, {24, 48}, {25, 50}, {30, 50}, {UINT32_MAX, 50}}) {
    EXPECT_EQ(rename_backoff(c.n).count(), c.ms) << c.n;
  }
}

TEST(Atomic, TransientErrors) {
  for (int code : {EBUSY, ETXTBSY, EINTR})
    EXPECT_TRUE(is_transient_fs_error(os_error(code, "x"))) << code;
  // The OS code decides, whatever kind it maps to; Windows' 5 and 32 mean other things here.
  for (int code : {EACCES, EPERM, ENOENT, EXDEV, EISDIR, ENOSPC, 5, 32})
    EXPECT_FALSE(is_transient_fs_error(os_error(code, "x"))) << code;
  // Without an OS code the kind decides, and the answers differ from those above: a bare
  // PermissionDenied is retried though EACCES is not, and a bare Interrupted is final though EINTR
  // is retried.
  IoError denied(IoErrorKind::PermissionDenied, "made by the program");
  EXPECT_TRUE(is_transient_fs_error(denied));
  for (auto kind : {IoErrorKind::NotFound, IoErrorKind::Other, IoErrorKind::Interrupted})
    EXPECT_FALSE(is_transient_fs_error(IoError(kind, "x")));
}

// The suffix is added to the whole file name, not swapped for the extension, and the directory
// stays the same, so the rename does not have to cross file systems. A name that is empty or not
// UTF-8 falls back to epoch.tmp.
TEST(Atomic, TempPathLiesBesideTheTarget) {
  EXPECT_EQ(temp_path_for("/d/roster.json"), "/d/roster.json.tmp");
  EXPECT_EQ(temp_path_for("machine-id"), "machine-id.tmp");
  EXPECT_EQ(temp_path_for("/d/\xFF\xFE"), "/d/epoch.tmp");
  EXPECT_EQ(temp_path_for("/d/"), "/d/epoch.tmp");
}

TEST(Atomic, WritesFlushRenameAndFlushTheDirectoryInThatOrder) {
  TempDir dir;
  write_text(dir / "t.json", "old");
  RecordingOps ops;
  ASSERT_TRUE(write_atomic(dir / "t.json", "new", Access::Shared, ops));
  EXPECT_EQ(read_text(dir / "t.json"), "new");
  EXPECT_FALSE(std::filesystem::exists(dir / "t.json.tmp"));
  std::string dirname = dir.path().filename().string();
  // The content is flushed before the rename so that the target name never refers to data not yet
  // on disk; the directory is flushed last because the rename itself is a change to the directory.
  EXPECT_EQ(ops.calls,
            (std::vector<std::string>{"create t.json.tmp", "write", "sync", "close",
                                      "rename t.json.tmp t.json", "sync_dir " + dirname}));
  EXPECT_TRUE(ops.sleeps_ms.empty());
}

TEST(Atomic, ReplacementCases) {
  TempDir dir;
  // A missing directory: the error of creating the temporary file; nothing made, no rename.
  RecordingOps ops;
  auto r = write_atomic(dir / "none" / "f", "x", Access::Shared, ops);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::NotFound);
  // The failed create is logged too, and it is the only call: with no temporary file made, there
  // is nothing to remove.
  EXPECT_EQ(ops.calls, std::vector<std::string>{"create f.tmp"});
  EXPECT_FALSE(std::filesystem::exists(dir / "none"));

  // Empty content gives an empty file.
  ASSERT_TRUE(write_atomic(dir / "empty", ""));
  EXPECT_EQ(read_text(dir / "empty"), "");

  // A temporary file left behind is truncated and reused.
  write_text(dir / "t.tmp", "a much longer leftover content");
  ASSERT_TRUE(write_atomic(dir / "t", "short"));
  EXPECT_EQ(read_text(dir / "t"), "short");

  // A last component that is not UTF-8 is written through epoch.tmp.
  RecordingOps odd;
  ASSERT_TRUE(write_atomic(dir / "\xFF", "odd", Access::Shared, odd));
  EXPECT_EQ(odd.calls.front(), "create epoch.tmp");
  EXPECT_EQ(read_text(dir / "\xFF"), "odd");

  // A failed flush is returned before any rename; the target stays.
  write_text(dir / "kept", "old");
  RecordingOps failing;
  // Injected at the flush, the last point where an error can still show that the new content may
  // not be on disk before the target is replaced.
  failing.sync_fault = os_error(EIO, "io");
  EXPECT_EQ(write_atomic(dir / "kept", "new", Access::Shared, failing).error().os_code, EIO);
  EXPECT_EQ(failing.renames, 0);
  EXPECT_EQ(read_text(dir / "kept"), "old");
}

TEST(Atomic, SecretsAreWrittenPrivate) {
  TempDir dir;
  write_text(dir / "s", "old");
  ::chmod((dir / "s").c_str(), 0644);
  // Both the old target and the leftover temporary file start as 0644, so the final 0600 cannot
  // have been inherited from either one.
  write_text(dir / "s.tmp", "leftover");
  ::chmod((dir / "s.tmp").c_str(), 0644);
  ASSERT_TRUE(write_atomic(dir / "s", "seed", Access::Private));
  EXPECT_EQ(mode_of(dir / "s"), 0600u);
}

TEST(Atomic, ASecretMakesItsOwnDirectoryPrivate) {
  TempDir dir;
  std::filesystem::create_directories(dir / "loose/identity");
  ::chmod((dir / "loose").c_str(), 0755);
  ::chmod((dir / "loose/identity").c_str(), 0755);
  ASSERT_TRUE(write_secret_file(dir / "loose/identity/key", "k"));
  EXPECT_EQ(read_text(dir / "loose/identity/key"), "k");
  EXPECT_EQ(mode_of(dir / "loose/identity/key"), 0600u);
  EXPECT_EQ(mode_of(dir / "loose/identity"), 0700u);
  // Only the file's own directory: an ancestor is the user's business.
  EXPECT_EQ(mode_of(dir / "loose"), 0755u);
  // Missing directories are made private.
  ASSERT_TRUE(write_secret_file(dir / "new/identity/key", "k"));
  EXPECT_EQ(mode_of(dir / "new"), 0700u);
  EXPECT_EQ(mode_of(dir / "new/identity"), 0700u);
}

TEST(Atomic, ASecretIsNotWrittenThroughALinkedDirectory) {
  TempDir dir;
  std::filesystem::create_directory(dir / "real");
  ::chmod((dir / "real").c_str(), 0755);
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  // The second path is joined as text to get a double slash, which the path operator would not
  // produce. Both spellings must lead to the same check of the linked directory.
  for (const auto& target :
       {dir / "link" / "key", std::filesystem::path((dir / "link").string() + "//key")}) {
    auto r = write_secret_file(target, "k");
    ASSERT_FALSE(r) << target;
    EXPECT_EQ(r.error().kind, IoErrorKind::PermissionDenied) << target;
    EXPECT_NE(r.error().message.find("is a symbolic link"), std::string::npos) << r.error().message;
  }
  // The link's destination is unchanged in content and mode, so the refusal came before any file
  // was created or any permission was tightened.
  EXPECT_TRUE(std::filesystem::is_empty(dir / "real"));
  EXPECT_EQ(mode_of(dir / "real"), 0755u);
}

TEST(Atomic, ASecretIsNotWrittenIntoAnotherUsersDirectory) {
  // Root is needed for the chown, and it also makes the test sharper: permission bits do not stop
  // root, so the refusal must come from the ownership check.
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to give a directory to another user; not run as root";
  TempDir dir;
  std::filesystem::create_directory(dir / "theirs");
  ::chmod((dir / "theirs").c_str(), 0755);
  ASSERT_EQ(::chown((dir / "theirs").c_str(), 65534, 65534), 0);
  auto r = write_secret_file(dir / "theirs" / "key", "k");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::PermissionDenied);
  EXPECT_NE(r.error().message.find("belongs to another user (uid 65534)"), std::string::npos)
      << r.error().message;
  EXPECT_TRUE(std::filesystem::is_empty(dir / "theirs"));
  EXPECT_EQ(mode_of(dir / "theirs"), 0755u);
}

// Runs write_atomic against each kind of rename fault and checks the number of attempts, the
// pauses, the returned error and the files left behind. A retryable error gets ten attempts with
// nine pauses between them, 90 ms in total, and none after the tenth.
TEST(Atomic, RenameRetryRule) {
  struct Case {
    std::string what;
    std::function<std::optional<IoError>(int)> fault;
    bool ok;
    int renames;
    std::vector<int64_t> sleeps;
    std::string error;  // message of the returned error
  };
  // Makes a fault that fails every attempt and puts the attempt number in the message, so "attempt
  // 10" proves that the last error is returned and not the first. The code is captured by value
  // because the inner function outlives this call.
  auto always = [](int code) {
    return [code](int n) -> std::optional<IoError> {
      return os_error(code, "attempt " + std::to_string(n));
    };
  };
  for (const Case& c : std::vector<Case>{
           {"transient every time",
            always(EBUSY),
            false,
            10,
            {2, 4, 6, 8, 10, 12, 14, 16, 18},
            "attempt 10"},
           {"transient once",
            [](int n) -> std::optional<IoError> {
              // Only the first attempt fails, so the second rename succeeds after a single 2 ms
              // pause.
              if (n == 1) return os_error(ETXTBSY, "busy");
              return std::nullopt;
            },
            true,
            2,
            {2},
            ""},
           {"final", always(ENOENT), false, 1, {}, "attempt 1"},
           {"permission kind without OS code",
            [](int n) -> std::optional<IoError> {
              return IoError(IoErrorKind::PermissionDenied, "denied " + std::to_string(n));
            },
            false,
            10,
            {2, 4, 6, 8, 10, 12, 14, 16, 18},
            "denied 10"},
           {"other kind without OS code",
            [](int) -> std::optional<IoError> { return IoError(IoErrorKind::Other, "other"); },
            false,
            1,
            {},
            "other"},
       }) {
    // A fresh directory for each case keeps one case's files from hiding another's failure.
    TempDir dir;
    write_text(dir / "t", "old");
    RecordingOps ops;
    ops.rename_fault = c.fault;
    auto r = write_atomic(dir / "t", "new", Access::Shared, ops);
    EXPECT_EQ(r.has_value(), c.ok) << c.what;
    if (!r) {
      EXPECT_EQ(r.error().message, c.error) << c.what;
    }
    EXPECT_EQ(ops.renames, c.renames) << c.what;
    EXPECT_EQ(ops.sleeps_ms, c.sleeps) << c.what;
    EXPECT_EQ(read_text(dir / "t"), c.ok ? "new" : "old") << c.what;
    // Failure or success, no temporary file remains.
    EXPECT_FALSE(std::filesystem::exists(dir / "t.tmp")) << c.what;
    if (!c.ok) {
      // The cleanup is the final step after a failed rename, so the directory is not flushed for a
      // replacement that did not happen.
      EXPECT_EQ(ops.calls.back(), "remove t.tmp") << c.what;
    }
  }
}

TEST(Atomic, AFailedRemovalKeepsTheRenameError) {
  TempDir dir;
  RecordingOps ops;
  // EXDEV is not retryable, so a single attempt leads straight to the cleanup.
  ops.rename_fault = [](int) { return os_error(EXDEV, "cross"); };
  ops.remove_fails = true;
  auto r = write_atomic(dir / "t", "new", Access::Shared, ops);
  ASSERT_FALSE(r);
  // The removal fails with the message "no", so finding "cross" here shows that the cleanup error
  // did not replace the one that matters to the caller.
  EXPECT_EQ(r.error().message, "cross");
  EXPECT_TRUE(std::filesystem::exists(dir / "t.tmp"));
  EXPECT_FALSE(std::filesystem::exists(dir / "t"));
}

// A writer killed at any moment leaves the target old or new, never empty or partial; readers
// during the writes see the same.
TEST(Atomic, ReadersNeverSeeAPartialFileWhileAWriterIsKilled) {
  TempDir dir;
  const auto target = dir / "state.json";
  // The two contents differ in both length and letter, so a truncated file or a mixture equals
  // neither of them.
  const std::string a(200000, 'a');
  const std::string b(70000, 'b');
  // The target must exist before the first read, since an empty or missing file would count as a
  // failure.
  ASSERT_TRUE(write_atomic(target, a));

  // Several rounds, so the kill lands at different points of a replacement.
  for (int round = 0; round < 5 && !::testing::Test::HasFailure(); ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child loops until it is killed and so never returns into the test code of the parent.
      // It starts with b and then alternates, which makes replacements visible to the reader.
      for (uint64_t i = 0;; ++i)
        (void)write_atomic(target, (i % 2) ? a : b);
    }
    // Ends the child if the test leaves early. Only ever a positive id: kill(-1) or kill(0) would
    // signal every process the user may signal, or the whole group.
    struct Reaper {
      pid_t pid;
      ~Reaper() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        int status;
        ::waitpid(pid, &status, 0);
      }
    } reaper{child};

    auto check = [&](const std::string& got) {
      if (got != a && got != b) {
        ADD_FAILURE() << "read " << got.size() << " bytes, neither old nor new";
        return false;
      }
      return true;
    };
    // Read until the writer has visibly replaced the file and a few hundred reads are done (with
    // a deadline).
    const std::string first = read_text(target);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool changed = false;
    int reads = 0;
    // Both conditions must be met, so reading goes on past 300 while no change has been seen. The
    // deadline keeps a stuck writer from hanging the test.
    while ((!changed || reads < 300) && std::chrono::steady_clock::now() < deadline) {
      std::string got = read_text(target);
      if (!check(got)) break;
      changed = changed || got != first;
      ++reads;
    }
    EXPECT_TRUE(changed) << "the writer never replaced the file";
    ASSERT_GT(child, 0);
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Cleared only after waitpid has collected the child; the system may then reuse the id, and
    // the destructor would otherwise signal an unrelated process.
    reaper.pid = 0;  // reaped: nothing left to end
    // Confirms that the child was still writing when the signal ended it, and had not exited by
    // itself.
    EXPECT_TRUE(WIFSIGNALED(status));
    // Checks what the kill left behind. A temporary file may remain as well, which the next
    // round's writer truncates and reuses.
    check(read_text(target));
  }
}

}  // namespace
}  // namespace kiv::store
