#include "kiv-daemon/broker/effect.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace kiv::daemon {
namespace {

using Keys = std::vector<std::pair<uint64_t, uint64_t>>;

Keys sorted(const EffectKeySet& set) {
  Keys out;
  for (const auto& k : set)
    out.emplace_back(k.scope, k.op_id);
  std::sort(out.begin(), out.end());
  return out;
}

IoResult<void> ok() {
  return {};
}

// An effect that succeeds and counts its runs.
struct Counted {
  int runs = 0;
  Effect effect() {
    return [this]() -> IoResult<void> {
      ++runs;
      return {};
    };
  }
};

// A journal file of its own for each test.
class JournalFile : public ::testing::Test {
 protected:
  // Writes `text` as the file's content and opens a journal on it.
  std::shared_ptr<EffectJournal> open_with(const std::string& text) {
    testing::write_text(path, text);
    return open();
  }
  std::shared_ptr<EffectJournal> open() {
    auto journal = EffectJournal::open(path);
    EXPECT_TRUE(journal) << journal.error().message;
    return journal ? *journal : nullptr;
  }

  testing::TempDir dir;
  std::filesystem::path path = dir / "daemon-effects.log";
};

constexpr uint64_t kMax = UINT64_MAX;

struct LoadCase {
  const char* name;
  std::string text;
  Keys done;
  Keys pending;
};

TEST(EffectJournalLoad, RecordsFollowTheLineRules) {
  const std::vector<LoadCase> cases = {
      {"empty file", "", {}, {}},
      {"pending only", "PENDING 0 7 net-dial\n", {}, {{0, 7}}},
      {"done only", "DONE 0 7\n", {{0, 7}}, {}},
      {"pending then done", "PENDING 0 7 net-dial\nDONE 0 7\n", {{0, 7}}, {}},
      {"done wins over a later pending", "DONE 0 7\nPENDING 0 7 net-send\n", {{0, 7}}, {}},
      {"pending without kind", "PENDING 0 1\n", {}, {{0, 1}}},
      {"extra tokens ignored",
       "DONE 0 1 extra\nPENDING 2 3 net-dial more words\n",
       {{0, 1}},
       {{2, 3}}},
      {"lower-case word", "pending 0 1 net-dial\n", {}, {}},
      {"mixed-case word", "Done 0 1\n", {}, {}},
      {"number not decimal", "PENDING 0 x net-dial\n", {}, {}},
      {"one number", "PENDING 0\n", {}, {}},
      {"no numbers", "DONE\n", {}, {}},
      {"empty lines", "\n\r\n\n", {}, {}},
      {"negative number", "DONE -1 2\n", {}, {}},
      {"number over u64", "DONE 0 18446744073709551616\n", {}, {}},
      {"largest u64",
       "PENDING 18446744073709551615 18446744073709551615 pty\n",
       {},
       {{kMax, kMax}}},
      {"plus sign accepted", "DONE +4 +5\n", {{4, 5}}, {}},
      {"lone plus refused", "DONE + 5\n", {}, {}},
      {"carriage return before line feed",
       "PENDING 0 1 net-dial\r\nDONE 0 2\r\n",
       {{0, 2}},
       {{0, 1}}},
      {"runs of white space", "  DONE\t 0  \t 9 \n", {{0, 9}}, {}},
      {"unicode white space",
       "DONE\xc2\xa0"
       "0\xe2\x80\x83"
       "10\n",
       {{0, 10}},
       {}},
      {"other lines skipped between records",
       "# note\nDONE 1 1\ngarbage line\nPENDING 1 2 net-dial\n",
       {{1, 1}},
       {{1, 2}}},
      {"last line without line feed ignored", "DONE 0 1\nDONE 0 12", {{0, 1}}, {}},
      {"torn done leaves its pending", "PENDING 0 12 net-dial\nDONE 0 1", {}, {{0, 12}}},
      {"torn tail that is not UTF-8", "DONE 0 1\nDONE \xe2\x80", {{0, 1}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto path = dir / "daemon-effects.log";
    testing::write_text(path, c.text);
    auto keys = EffectJournal::load(path);
    ASSERT_TRUE(keys) << keys.error().message;
    EXPECT_EQ(sorted(keys->done), c.done);
    EXPECT_EQ(sorted(keys->pending), c.pending);
    // Opening loads the same and leaves the file as it was.
    auto journal = EffectJournal::open(path);
    ASSERT_TRUE(journal) << journal.error().message;
    for (auto [s, o] : c.done)
      EXPECT_TRUE((*journal)->is_done(s, o));
    for (auto [s, o] : c.pending)
      EXPECT_TRUE((*journal)->is_pending(s, o));
    EXPECT_EQ(testing::read_text(path), c.text);
  }
}

TEST(EffectJournalLoad, LineThatIsNotUtf8FailsTheOpen) {
  const std::vector<std::string> texts = {
      "DONE 0 1\n\xff\n",
      "DONE 0 1 \xc0\xaf\n",                   // overlong form, in an otherwise good record
      "# \xed\xa0\x80 surrogate\nDONE 0 1\n",  // in a line that would be skipped
      "DONE 0 1\n\x80\r\n",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    testing::TempDir dir;
    auto path = dir / "daemon-effects.log";
    testing::write_text(path, text);
    auto journal = EffectJournal::open(path);
    ASSERT_FALSE(journal);
    EXPECT_EQ(journal.error().kind, IoErrorKind::InvalidData);
    EXPECT_EQ(testing::read_text(path), text);
  }
}

TEST(EffectJournalOpen, CreatesParentsAndFileWithoutTruncating) {
  testing::TempDir dir;
  auto path = dir / "a" / "b" / "daemon-effects.log";
  auto journal = EffectJournal::open(path);
  ASSERT_TRUE(journal) << journal.error().message;
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
  EXPECT_EQ(std::filesystem::file_size(path), 0u);

  ASSERT_TRUE((*journal)->apply(0, 3, EffectKind::NetDial, ok));
  journal->reset();
  auto again = EffectJournal::open(path);
  ASSERT_TRUE(again);
  EXPECT_TRUE((*again)->is_done(0, 3));
  EXPECT_EQ(testing::read_text(path), "PENDING 0 3 net-dial\nDONE 0 3\n");
}

TEST(EffectJournalOpen, ReadErrorFailsTheOpen) {
  testing::TempDir dir;
  auto path = dir / "daemon-effects.log";
  std::filesystem::create_directory(path);  // reading a directory fails
  EXPECT_FALSE(EffectJournal::open(path));
}

TEST_F(JournalFile, PtyKeysApplyOnceAndTouchNoFile) {
  auto journal = open();
  Counted counted;
  const Effect effect = counted.effect();
  EXPECT_EQ(journal->apply(1, 5, EffectKind::Pty, effect), ApplyOutcome::AppliedNow);
  EXPECT_EQ(journal->apply(1, 5, EffectKind::Pty, effect), ApplyOutcome::AlreadyApplied);
  EXPECT_EQ(journal->apply(2, 5, EffectKind::Pty, effect), ApplyOutcome::AppliedNow);
  EXPECT_EQ(counted.runs, 2);
  EXPECT_EQ(testing::read_text(path), "");
  // Memory only: a new journal on the file does not know them.
  EXPECT_FALSE(open()->is_done(1, 5));
}

TEST_F(JournalFile, DurablePendingKeyRunsAgainAndIsRecorded) {
  auto journal = open_with("PENDING 0 7 net-dial\n");
  Counted counted;
  const Effect effect = counted.effect();
  EXPECT_EQ(journal->apply(0, 7, EffectKind::NetDial, effect), ApplyOutcome::AppliedNow);
  EXPECT_EQ(counted.runs, 1);
  EXPECT_EQ(testing::read_text(path), "PENDING 0 7 net-dial\nPENDING 0 7 net-dial\nDONE 0 7\n");
  EXPECT_TRUE(journal->is_done(0, 7));
  EXPECT_FALSE(journal->is_pending(0, 7));
}

TEST_F(JournalFile, DoneKeyIsNotRunAndNetworkKindsShareKeys) {
  auto journal = open_with("DONE 0 7\n");
  Counted counted;
  const Effect effect = counted.effect();
  EXPECT_EQ(journal->apply(0, 7, EffectKind::NetDial, effect), ApplyOutcome::AlreadyApplied);
  EXPECT_EQ(journal->apply(0, 9, EffectKind::NetDial, effect), ApplyOutcome::AppliedNow);
  EXPECT_EQ(journal->apply(0, 9, EffectKind::NetSend, effect), ApplyOutcome::AlreadyApplied);
  EXPECT_EQ(counted.runs, 1);
  EXPECT_EQ(testing::read_text(path), "DONE 0 7\nPENDING 0 9 net-dial\nDONE 0 9\n");
}

TEST_F(JournalFile, FailedEffectStaysPendingAndRunsAgain) {
  auto journal = open();
  int runs = 0;
  auto failing = [&]() -> IoResult<void> {
    ++runs;
    return io_err(IoErrorKind::Other, "no route");
  };
  auto r = journal->apply(0, 4, EffectKind::NetSend, failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "no route");
  EXPECT_TRUE(journal->is_pending(0, 4));
  EXPECT_EQ(testing::read_text(path), "PENDING 0 4 net-send\n");

  // A failing input-kind effect leaves no record either, and can be retried.
  ASSERT_FALSE(journal->apply(3, 4, EffectKind::Pty, failing));
  EXPECT_FALSE(journal->is_done(3, 4));
  EXPECT_EQ(journal->apply(3, 4, EffectKind::Pty, ok), ApplyOutcome::AppliedNow);

  EXPECT_EQ(journal->apply(0, 4, EffectKind::NetSend, ok), ApplyOutcome::AppliedNow);
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(testing::read_text(path), "PENDING 0 4 net-send\nPENDING 0 4 net-send\nDONE 0 4\n");
}

TEST_F(JournalFile, LockIsNotHeldWhileTheEffectRuns) {
  auto journal = open();
  auto outer = journal->apply(0, 1, EffectKind::NetDial, [&]() -> IoResult<void> {
    EXPECT_TRUE(journal->is_pending(0, 1));
    auto inner = journal->apply(0, 2, EffectKind::NetSend, ok);
    EXPECT_EQ(inner, ApplyOutcome::AppliedNow);
    return {};
  });
  EXPECT_EQ(outer, ApplyOutcome::AppliedNow);
}

TEST(EffectJournalWrite, FailureRunsNoEffect) {
  auto full = platform::File::open_append("/dev/full", platform::Access::Shared);
  if (!full) GTEST_SKIP() << "no /dev/full here";
  EffectJournal journal(std::move(*full), {});
  Counted counted;
  const Effect effect = counted.effect();
  auto r = journal.apply(0, 1, EffectKind::NetDial, effect);
  ASSERT_FALSE(r);
  EXPECT_EQ(counted.runs, 0);
  EXPECT_FALSE(journal.is_pending(0, 1));
  EXPECT_FALSE(journal.is_done(0, 1));
  // Input keys need no file.
  EXPECT_EQ(journal.apply(1, 1, EffectKind::Pty, effect), ApplyOutcome::AppliedNow);
}

TEST_F(JournalFile, TornLastLineStaysUnreadableAfterTheNextRecordIsAppended) {
  {
    // The crash cut "DONE 0 12" short: the key must not read as (0, 1), nor as done.
    auto journal = open_with("PENDING 0 12 net-dial\nDONE 0 1");
    EXPECT_FALSE(journal->is_done(0, 1));
    EXPECT_FALSE(journal->is_done(0, 12));
    EXPECT_TRUE(journal->is_pending(0, 12));
    EXPECT_EQ(journal->apply(0, 12, EffectKind::NetDial, ok), ApplyOutcome::AppliedNow);
  }
  EXPECT_EQ(testing::read_text(path),
            "PENDING 0 12 net-dial\nDONE 0 1#\nPENDING 0 12 net-dial\nDONE 0 12\n");
  auto reopened = open();
  EXPECT_TRUE(reopened->is_done(0, 12));
  // The torn line is ended without becoming the record it spells.
  EXPECT_FALSE(reopened->is_done(0, 1));
  EXPECT_FALSE(reopened->is_pending(0, 1));
}

// Every cut of a PENDING and of a DONE record, each followed by a new record and a reopen: a key
// is done only where a whole DONE line was written, and no key is read from a cut number.
TEST_F(JournalFile, NoCutRecordBecomesARecordAfterLaterAppends) {
  const std::string whole_records[] = {"PENDING 0 12 net-dial\n", "DONE 0 12\n"};
  for (const std::string& record : whole_records) {
    for (size_t cut = 1; cut < record.size(); ++cut) {
      const std::string fragment = record.substr(0, cut);
      SCOPED_TRACE(fragment);
      {
        auto journal = open_with("PENDING 0 12 net-dial\n" + fragment);
        ASSERT_TRUE(journal);
        EXPECT_EQ(journal->apply(0, 30, EffectKind::NetSend, ok), ApplyOutcome::AppliedNow);
      }
      Keys done = {{0, 30}};
      for (uint64_t op = 31; op <= 32; ++op) {
        auto keys = EffectJournal::load(path);
        ASSERT_TRUE(keys);
        EXPECT_EQ(sorted(keys->done), done);
        // A cut PENDING may leave its own key (0, 12) pending; no other key is made.
        EXPECT_EQ(sorted(keys->pending), (Keys{{0, 12}}));
        EXPECT_FALSE(keys->torn_tail);
        // Appending again after a reopen adds only the new record.
        auto journal = open();
        ASSERT_TRUE(journal);
        EXPECT_EQ(journal->apply(0, op, EffectKind::NetDial, ok), ApplyOutcome::AppliedNow);
        done.emplace_back(0, op);
      }
      auto keys = EffectJournal::load(path);
      ASSERT_TRUE(keys);
      EXPECT_EQ(sorted(keys->done), done);
      EXPECT_EQ(sorted(keys->pending), (Keys{{0, 12}}));
    }
  }
}

// A DONE record that cannot be written leaves its key pending: the operation is not answered as
// applied again, in this process or after a reopen.
TEST_F(JournalFile, FailedDoneWriteLeavesTheKeyPending) {
  auto file = platform::File::open_append(path, platform::Access::Shared);
  ASSERT_TRUE(file);
  const int fd = static_cast<int>(file->native_handle());
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (full < 0) GTEST_SKIP() << "no /dev/full here";
  {
    EffectJournal journal(std::move(*file), {});
    Counted counted;
    const Effect run = counted.effect();
    auto r = journal.apply(0, 9, EffectKind::NetDial, [&]() -> IoResult<void> {
      // From here on every write to the journal's file fails for want of space.
      EXPECT_EQ(::dup2(full, fd), fd);
      return run();
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(counted.runs, 1);
    EXPECT_TRUE(journal.is_pending(0, 9));
    EXPECT_FALSE(journal.is_done(0, 9));
  }
  ::close(full);
  EXPECT_EQ(testing::read_text(path), "PENDING 0 9 net-dial\n");
  auto reopened = open();
  EXPECT_TRUE(reopened->is_pending(0, 9));
  EXPECT_FALSE(reopened->is_done(0, 9));
}

// A broker killed after PENDING and before DONE: the key is pending at the next open, and the
// repeated request runs its effect again.
TEST_F(JournalFile, KilledBetweenPendingAndDone) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    auto journal = EffectJournal::open(path);
    if (!journal) ::_exit(2);
    (void)(*journal)->apply(0, 7, EffectKind::NetDial, [&]() -> IoResult<void> {
      char c = 'x';
      (void)!::write(ready[1], &c, 1);
      for (;;)
        ::pause();  // killed here, inside the effect
    });
    ::_exit(3);
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);  // the effect is running: PENDING is on disk
  ::close(ready[0]);
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));

  EXPECT_EQ(testing::read_text(path), "PENDING 0 7 net-dial\n");
  auto journal = open();
  EXPECT_TRUE(journal->is_pending(0, 7));
  EXPECT_FALSE(journal->is_done(0, 7));
  Counted counted;
  EXPECT_EQ(journal->apply(0, 7, EffectKind::NetDial, counted.effect()), ApplyOutcome::AppliedNow);
  EXPECT_EQ(counted.runs, 1);
  EXPECT_EQ(testing::read_text(path), "PENDING 0 7 net-dial\nPENDING 0 7 net-dial\nDONE 0 7\n");
}

}  // namespace
}  // namespace kiv::daemon
