/*
 * Exercises pty sessions against real child processes: sizes, arguments, environment, exit status,
 * kill, spawn errors and descriptor hygiene. Tests that look at output wrap the session in
 * Running, which drains it into a Collector on a reader thread; finish() then waits for the child
 * and joins that thread before the text is compared. Several tests end by checking that the
 * process has no children and the same open descriptors as before, so a child or descriptor left
 * behind by one test can upset another.
 */
#include "kiv-term/pty.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "kiv-term/reader.h"
#include "term_test_util.h"
#include "testing/tools_dir.h"

namespace kiv::term {
namespace {

using testing::bytes_of;
using testing::Collector;
using testing::open_fds;
using testing::spawn_sh;
using testing::TempDir;

// True when this process has no child left, waited for or not.
bool no_children_left() {
  // waitpid gives 0 for a child still running and a pid for an ended one, which it also reaps; -1
  // with ECHILD is the one result that means no child. errno is cleared so an old value cannot
  // pass for it.
  errno = 0;
  return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// Runs the session's output into a collector until the child's output ends.
struct Running {
  // Members are initialized in this order, and the reader's initializer uses both *session and
  // out.sink(), so reader must stay last.
  std::shared_ptr<PtySession> session;
  Collector out;
  OutputReader reader;

  explicit Running(std::shared_ptr<PtySession> s)
      : session(std::move(s)), reader(OutputReader::start(*session, out.sink()).value()) {}

  // Waits for the child and for the end of its output.
  ExitStatus finish() {
    auto st = session->wait();
    EXPECT_TRUE(st.has_value());
    // The exit status can arrive while output is still waiting in the pty. Joining the reader
    // makes the collected text complete, so call finish() before comparing the whole output.
    reader.handle.join();
    return st.value_or(ExitStatus{});
  }
};

TEST(TermSize, NewGivesZeroPixels) {
  EXPECT_EQ(TermSize::new_(24, 80), (TermSize{24, 80, 0, 0}));
}

TEST(TermError, DisplayTexts) {
  EXPECT_EQ(TermError::open("x").to_string(), "failed to open a pty: x");
  EXPECT_EQ(TermError::spawn("y").to_string(), "failed to spawn a child under the pty: y");
  EXPECT_EQ(TermError(IoError(IoErrorKind::Other, "z")).to_string(), "surface i/o failed: z");
  EXPECT_EQ(TermError::writer_taken().to_string(), "the surface writer was already taken");
  EXPECT_EQ(TermError::reader_taken().to_string(), "the surface reader was already taken");
}

TEST(SharedCounter, EveryReferenceSeesOneValue) {
  // Both references lead to one value: 5 plus 2 through b reads as 7 through a, and b keeps it
  // alive after a is reset.
  SharedCounter a = new_shared_counter(5);
  SharedCounter b = clone_shared_counter(a);
  shared_counter_ref(b).fetch_add(2);
  EXPECT_EQ(shared_counter_ref(a).load(), 7u);
  a.reset();
  EXPECT_EQ(shared_counter_ref(b).load(), 7u);
}

TEST(PtySession, SttySizeFollowsSpawnSizeAndResize) {
  // The shell stops at read between the two stty calls, which gives the test a fixed point at
  // which to resize.
  auto s = spawn_sh("stty size; read x; stty size");
  ASSERT_TRUE(s) << s.error().to_string();
  Running run(*s);
  // The first size must be seen before the resize, or the first stty could already report 30 100.
  ASSERT_TRUE(run.out.wait_for_text("24 80\r\n")) << run.out.data();
  ASSERT_TRUE(run.session->resize(TermSize::new_(30, 100)));
  // The terminal turns the carriage return into a newline, which completes the line that read is
  // waiting for.
  ASSERT_TRUE(run.session->write(bytes_of("\r")));
  ASSERT_TRUE(run.out.wait_for_text("30 100\r\n")) << run.out.data();
  EXPECT_EQ(run.finish().code, 0u);
}

TEST(PtySession, ChildGetsArgsCwdAndEnvOverTheCallersEnvironment) {
  TempDir dir;
  // With sh -c, the argument after the script becomes $0, so "a b" is $1 and shows that a space
  // does not split an argument. KIV_T1 is given twice and the later value must win.
  auto s = PtySession::spawn(
      "sh", {"-c", "printf '[%s|%s|%s|%s]' \"$1\" \"$KIV_T1\" \"$(pwd)\" \"$PATH\"", "sh", "a b"},
      TermSize::new_(24, 80), dir.path().string(), {{"KIV_T1", "first"}, {"KIV_T1", "later"}});
  ASSERT_TRUE(s) << s.error().to_string();
  Running run(*s);
  EXPECT_EQ(run.finish().code, 0u);
  // PATH is not in the given environment, so the child must have inherited it from this process.
  const char* path = std::getenv("PATH");
  EXPECT_EQ(run.out.data(),
            "[a b|later|" + dir.path().string() + "|" + std::string(path ? path : "") + "]");
}

TEST(PtySession, ExitCodesAndSignalEnds) {
  struct Case {
    const char* script;
    uint32_t code;
    std::optional<int> signal;
  };
  // A signal end is reported in both fields: SIGTERM is 15, so the code is 143, and SIGKILL is 9,
  // so the code is 137. A plain exit has no signal.
  const Case cases[] = {
      {"exit 0", 0, std::nullopt},
      {"exit 3", 3, std::nullopt},
      {"kill -TERM $$", 128 + SIGTERM, SIGTERM},
      {"kill -KILL $$", 128 + SIGKILL, SIGKILL},
  };
  for (const auto& c : cases) {
    auto s = spawn_sh(c.script);
    ASSERT_TRUE(s) << s.error().to_string();
    Running run(*s);
    ExitStatus st = run.finish();
    EXPECT_EQ(st.code, c.code) << c.script;
    EXPECT_EQ(st.signal, c.signal) << c.script;
  }
  EXPECT_TRUE(no_children_left());
}

TEST(PtySession, KillEndsABlockedWaitOnAnotherThread) {
  auto s = PtySession::spawn("cat", {}, TermSize::new_(24, 80), std::nullopt, {});
  ASSERT_TRUE(s) << s.error().to_string();
  std::shared_ptr<PtySession> session = *s;
  std::atomic<bool> waiting{false};
  // Starts as an error, so the check after the join passes only if the waiter stored a real
  // status.
  TermResult<ExitStatus> status = tl::unexpected(TermError::writer_taken());
  std::thread waiter([&] {
    waiting = true;
    status = session->wait();
  });
  // The flag goes up just before wait() is called, so the kill may land shortly before the wait
  // blocks; the expected status is the same either way.
  while (!waiting)
    std::this_thread::yield();
  session->kill();  // must not block behind the wait, which holds the child lock
  // status is written on the waiter thread without a lock, so it may be read only after this join.
  waiter.join();
  ASSERT_TRUE(status) << status.error().to_string();
  EXPECT_EQ(status->code, 128u + SIGKILL);
  EXPECT_EQ(status->signal, SIGKILL);
  // A kill after the end succeeds, and the status stays the same.
  session->kill();
  EXPECT_EQ(session->wait()->code, 128u + SIGKILL);
  EXPECT_TRUE(no_children_left());
}

TEST(PtySession, TakeReaderTwiceFails) {
  auto s = PtySession::spawn("true", {}, TermSize::new_(24, 80), std::nullopt, {});
  ASSERT_TRUE(s) << s.error().to_string();
  auto first = (*s)->take_reader();
  ASSERT_TRUE(first);
  auto second = (*s)->take_reader();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, TermErrorKind::ReaderTaken);
  EXPECT_EQ(second.error().to_string(), "the surface reader was already taken");
  // The sink fails the test if it is called; start() must return the error before it launches a
  // thread.
  auto reader_again = OutputReader::start(**s, [](std::span<const uint8_t>) { FAIL(); });
  ASSERT_FALSE(reader_again);
  EXPECT_EQ(reader_again.error().kind, TermErrorKind::ReaderTaken);
  EXPECT_EQ((*s)->wait()->code, 0u);
}

TEST(PtySession, BadInputIsASpawnErrorWithNoChildOrDescriptorLeft) {
  TempDir dir;
  std::string plain = (dir.path() / "plain").string();
  // The temporary stream is destroyed at the end of this statement, so the file is written and
  // closed before its mode is set. Mode 0644 has no execute bit, which the permission case below
  // relies on.
  std::ofstream(plain) << "echo hi\n";
  ::chmod(plain.c_str(), 0644);
  using Env = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string program;
    std::optional<std::string> cwd;
    Env env;
    std::string text;
  };
  const std::string prefix = "failed to spawn a child under the pty: ";
  // Strings holding a NUL are built with an explicit length of 3, since construction from a plain
  // literal would stop at the NUL and leave just the first letter.
  const Case cases[] = {
      {"kiv-nosuch-program",
       {},
       {},
       "cannot run \"kiv-nosuch-program\": No such file or directory (os error 2)"},
      {dir.path().string(),
       {},
       {},
       "cannot run \"" + dir.path().string() + "\": Permission denied (os error 13)"},
      {plain, {}, {}, "cannot run \"" + plain + "\": Permission denied (os error 13)"},
      {"true",
       dir.path().string() + "/missing",
       {},
       "cannot change to directory \"" + dir.path().string() +
           "/missing\": No such file or directory (os error 2)"},
      {"true", {}, {{"A=B", "x"}}, "invalid environment variable name \"A=B\": holds '=' or NUL"},
      {"true",
       {},
       {{std::string("A\0B", 3), "x"}},
       "invalid environment variable name \"" + std::string("A\0B", 3) + "\": holds '=' or NUL"},
      {"true", {}, {{"", "x"}}, "empty environment variable name"},
      {"true",
       {},
       {{"A", std::string("x\0y", 3)}},
       "environment variable \"A\" holds a NUL character"},
  };
  // The baseline is taken after the fixture files exist, and each result is destroyed within its
  // loop pass, so a difference at the end comes from the failed spawns.
  auto fds_before = open_fds("self");
  for (const auto& c : cases) {
    auto s = PtySession::spawn(c.program, {}, TermSize::new_(24, 80), c.cwd, c.env);
    ASSERT_FALSE(s) << c.program;
    EXPECT_EQ(s.error().kind, TermErrorKind::Spawn);
    EXPECT_EQ(s.error().to_string(), prefix + c.text);
    // Checked per case, so a leftover child is reported with the input that caused it.
    EXPECT_TRUE(no_children_left()) << c.text;
  }
  EXPECT_EQ(open_fds("self"), fds_before);
}

TEST(PtySession, NoDescriptorLeaksIntoTheChildOrOverManySpawns) {
  // A descriptor opened without close-on-exec must still not reach the child.
  int leaky[2];
  // pipe() sets no close-on-exec flag, so by default both ends would survive exec and show up in
  // the child's descriptor list.
  ASSERT_EQ(::pipe(leaky), 0);
  auto s = PtySession::spawn("cat", {}, TermSize::new_(24, 80), std::nullopt, {});
  ASSERT_TRUE(s) << s.error().to_string();
  // Looked at once cat waits for input: the loader has closed what it opened by then.
  std::string pid = std::to_string(*(*s)->pid());
  ASSERT_TRUE(testing::eventually([&] { return testing::blocked_in_read("/proc/" + pid, 0); }));
  EXPECT_EQ(open_fds(pid), (std::set<std::string>{"0", "1", "2"}));
  (*s)->kill();
  // Ends and reaps the first child, then drops the session and the pipe, so the baseline below
  // does not include their descriptors.
  ASSERT_TRUE((*s)->wait());
  s->reset();
  ::close(leaky[0]);
  ::close(leaky[1]);

  auto fds_before = open_fds("self");
  // Repetition makes a small leak visible: one descriptor lost per pass would add 100 to the final
  // set. A good and a failing spawn alternate so that both paths are covered.
  for (int i = 0; i < 100; ++i) {
    auto ok = spawn_sh("echo $$", TermSize::new_(24, 80));
    ASSERT_TRUE(ok) << ok.error().to_string();
    {
      // finish() joins the reader thread, which has released its stream and writer by then; the
      // session itself goes when ok leaves scope at the end of the pass.
      Running run(*ok);
      EXPECT_EQ(run.finish().code, 0u);
    }
    auto bad =
        PtySession::spawn("kiv-nosuch-program", {}, TermSize::new_(24, 80), std::nullopt, {});
    ASSERT_FALSE(bad);
  }
  EXPECT_EQ(open_fds("self"), fds_before);
  EXPECT_TRUE(no_children_left());
}

// A pty system whose master fails one step after the child started.
class FailingSystem : public platform::PtySystem {
 public:
  // Names the call on the master that fails; the other calls go through to the real pty.
  enum class Step { CloneReader, TakeWriter };
  explicit FailingSystem(Step step) : step_(step) {}
  // Set once a child has really started, so the test can look for that process afterwards.
  std::optional<uint32_t> spawned_pid;

  platform::PtyResult<platform::PtyPair> openpty(platform::PtySize size) override {
    auto pair = platform::native_pty_system().openpty(size);
    if (!pair) return pair;
    // Both ends of a real pair are wrapped. The slave keeps a plain pointer to this object, so the
    // system must outlive the slave it hands out.
    pair->master = std::make_unique<Master>(std::move(pair->master), step_);
    pair->slave = std::make_unique<Slave>(std::move(pair->slave), this);
    return pair;
  }

 private:
  struct Master : platform::MasterPty {
    Master(std::unique_ptr<platform::MasterPty> m, Step s) : inner(std::move(m)), step(s) {}
    platform::PtyResult<std::unique_ptr<ByteReader>> try_clone_reader() const override {
      // The text must surface unchanged behind the "surface i/o failed: " prefix that the test
      // expects.
      if (step == Step::CloneReader) return tl::unexpected(std::string("no reader today"));
      return inner->try_clone_reader();
    }
    platform::PtyResult<std::unique_ptr<ByteWriter>> take_writer() override {
      if (step == Step::TakeWriter) return tl::unexpected(std::string("no writer today"));
      return inner->take_writer();
    }
    platform::PtyResult<void> resize(platform::PtySize size) override {
      return inner->resize(size);
    }
    void hang_up(size_t drain_bytes) override { inner->hang_up(drain_bytes); }
    std::unique_ptr<platform::MasterPty> inner;
    Step step;
  };
  struct Slave : platform::SlavePty {
    Slave(std::unique_ptr<platform::SlavePty> s, FailingSystem* o)
        : inner(std::move(s)), owner(o) {}
    platform::PtyResult<std::unique_ptr<platform::Child>> spawn_command(
        platform::CommandBuilder cmd) override {
      auto child = inner->spawn_command(std::move(cmd));
      // The pid is noted on success only, and the child is passed on untouched, so the caller
      // still owns killing and reaping it.
      if (child) owner->spawned_pid = (*child)->process_id();
      return child;
    }
    std::unique_ptr<platform::SlavePty> inner;
    FailingSystem* owner;
  };
  Step step_;
};

TEST(PtySession, AStepFailingAfterTheChildStartedKillsAndReapsIt) {
  struct Case {
    FailingSystem::Step step;
    const char* text;
  };
  const Case cases[] = {{FailingSystem::Step::CloneReader, "surface i/o failed: no reader today"},
                        {FailingSystem::Step::TakeWriter, "surface i/o failed: no writer today"}};
  for (const auto& c : cases) {
    // A fresh system per case starts with no pid, so a value from the previous case cannot satisfy
    // the check below.
    FailingSystem system(c.step);
    // cat would wait for input indefinitely, so its end has to come from the cleanup inside
    // spawn_command().
    auto s =
        PtySession::spawn_command(platform::CommandBuilder("cat"), TermSize::new_(24, 80), system);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind, TermErrorKind::Io);
    EXPECT_EQ(s.error().to_string(), c.text);
    // Proves that a child had started before the failing step; without a pid the checks below
    // would have nothing to probe.
    ASSERT_TRUE(system.spawned_pid);
    // Reaped, not merely killed: the id names no process, not even a zombie.
    EXPECT_EQ(::kill(static_cast<pid_t>(*system.spawned_pid), 0), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_TRUE(no_children_left());
  }
}

TEST(PtySession, FindstrStandInCopiesMatchingLinesFoundThroughPath) {
  // Copied into a string before setenv, which may invalidate the pointer getenv returned. The
  // tools directory goes in front so that its findstr is found first.
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (kiv::testing::tools_dir() + ":" + old_path).c_str(), 1);
  auto s = PtySession::spawn("findstr", {"."}, TermSize::new_(24, 80), std::nullopt, {});
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(s) << s.error().to_string();
  Running run(*s);
  // The terminal echoes the line, then findstr copies it.
  ASSERT_TRUE(run.session->write(bytes_of("UPDATED_MARKER_DONE\r")));
  ASSERT_TRUE(run.out.wait_for_text("UPDATED_MARKER_DONE\r\nUPDATED_MARKER_DONE\r\n"));
  // The pattern "." needs at least one character, so this line adds just its echoed line end, the
  // last "\r\n" of the text expected below.
  ASSERT_TRUE(run.session->write(bytes_of("\r")));    // an empty line is not copied
  // The terminal treats this byte as end of input when it comes at the start of a line, which the
  // preceding empty line ensures.
  ASSERT_TRUE(run.session->write(bytes_of("\x04")));  // end of input
  EXPECT_EQ(run.finish().code, 0u);
  // Compared after finish(), so extra output arriving late would be caught as well.
  EXPECT_EQ(run.out.data(), "UPDATED_MARKER_DONE\r\nUPDATED_MARKER_DONE\r\n\r\n");
}

}  // namespace
}  // namespace kiv::term
