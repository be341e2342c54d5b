// A session ends with its child, even when the child left processes that keep its terminal open
// (a job that ignores SIGHUP, a helper in a session of its own): the broker, in a process of its
// own, is back at the threads and descriptors it had before the session, the subscribers get the
// child's last output and then "exit", and the leftovers find the terminal closed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "broker_host.h"
#include "kiv-daemon/brain/brain.h"
#include "kiv-daemon/ipc/msg.h"
#include "testing/eventually.h"
#include "testing/local_socket.h"
#include "testing/temp_dir.h"

namespace kiv::daemon {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A session whose child has ended lets go of everything within a second (the reader drains what
// the terminal holds, a translation program gets 500 ms to leave). The margin on top is for a
// loaded machine and the sanitizers.
constexpr auto kReleased = 1s + 4s;
// Bound of every other wait: a failure fails, it never hangs. (The brains read through a thread of
// their own, the form whose reads keep a deadline.)
constexpr auto kBound = 30s;

// The processes the children leave behind, each of which writes its pid into a file of `dir`;
// killed by pid at the end, however the test ends.
class Leftovers {
 public:
  explicit Leftovers(const kiv::testing::TempDir& dir) : dir_(dir) {}
  ~Leftovers() {
    for (pid_t pid : pids())
      ::kill(pid, SIGKILL);
  }
  Leftovers(const Leftovers&) = delete;
  Leftovers& operator=(const Leftovers&) = delete;

  // A fresh pid file name; the leftover writes its pid there once it runs.
  std::string next_file() { return (dir_.path() / ("leftover-" + std::to_string(n_++))).string(); }

  // Waits until every leftover named so far has written its pid.
  bool all_running() const {
    return kiv::testing::eventually([&] { return pids().size() == n_; }, kBound);
  }

 private:
  std::vector<pid_t> pids() const {
    std::vector<pid_t> out;
    for (size_t i = 0; i < n_; ++i) {
      const std::string text =
          kiv::testing::read_text(dir_.path() / ("leftover-" + std::to_string(i)));
      if (!text.empty() && text.back() == '\n') out.push_back(std::atoi(text.c_str()));
    }
    return out;
  }

  const kiv::testing::TempDir& dir_;
  size_t n_ = 0;
};

// Writes an executable shell script and returns its path.
std::string script(const kiv::testing::TempDir& dir, const std::string& name,
                   const std::string& body) {
  const std::string path = (dir.path() / name).string();
  kiv::testing::write_text(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

// The next event of kind E within the bound; others are skipped (their text is kept in `seen`).
template <class E>
std::optional<E> next_of(Brain& brain, std::string* seen = nullptr) {
  const auto deadline = Clock::now() + kBound;
  for (;;) {
    auto ev = brain.next_event_deadline(deadline);
    if (!ev) {
      ADD_FAILURE() << "waiting for an event: " << ev.error().message;
      return std::nullopt;
    }
    if (auto* e = std::get_if<E>(&*ev)) return *e;
    if (auto* out = std::get_if<OutputBytes>(&*ev); out && seen != nullptr)
      seen->append(out->bytes.begin(), out->bytes.end());
  }
}

Json session_payload(uint64_t sid) {
  Json p = Json::object();
  p["session_id"] = sid;
  return p;
}

Json input_payload(uint64_t sid, std::string_view bytes) {
  Json p = session_payload(sid);
  p["data_b64"] = encode_b64(bytes);
  p["ack"] = false;
  return p;
}

// A broker host with a controller brain connected and served: the counts taken then are the ones
// every ended session must return to.
struct Host {
  kiv::testing::TempDir home;
  std::string name = testing::unique_socket_name("end");
  pid_t pid;
  std::optional<Brain> controller;
  size_t threads = 0;
  size_t fds = 0;

  explicit Host(const EnvPairs& env = {}) : pid(start_host(name, home.path(), env)) {
    auto brain = Brain::connect_threaded(name, 1);
    EXPECT_TRUE(brain) << brain.error().message;
    if (!brain) return;
    controller.emplace(std::move(*brain));
    EXPECT_TRUE(controller->send("sessions", Json::object()));
    EXPECT_TRUE(next_of<SessionsReply>(*controller));
    threads = entries(proc(pid) / "task");
    fds = entries(proc(pid) / "fd");
  }
  ~Host() { stop_host(pid); }

  // Whether the host is back at its baseline, within the time a released session takes.
  bool released() const {
    return kiv::testing::eventually(
        [&] { return entries(proc(pid) / "task") == threads && entries(proc(pid) / "fd") == fds; },
        std::chrono::duration_cast<std::chrono::milliseconds>(kReleased));
  }
  std::string counts() const {
    return std::to_string(entries(proc(pid) / "task")) + " threads and " +
           std::to_string(entries(proc(pid) / "fd")) + " descriptors, against " +
           std::to_string(threads) + " and " + std::to_string(fds) + " before";
  }
};

// Kills the broker host if it is still there once the bound has passed: a brain without a reader
// thread then sees its connection end instead of waiting for ever for an event that never comes.
class HostWatchdog {
 public:
  explicit HostWatchdog(pid_t pid)
      : thread_([done = done_.get_future(), pid] {
          if (done.wait_for(kBound) == std::future_status::timeout) ::kill(pid, SIGKILL);
        }) {}
  ~HostWatchdog() {
    done_.set_value();
    thread_.join();
  }

 private:
  std::promise<void> done_;
  std::thread thread_;
};

// A viewer on its own brain connection.
std::optional<Brain> viewer_of(const Host& host, uint64_t sid) {
  auto brain = Brain::connect_threaded(host.name, 1);
  EXPECT_TRUE(brain) << brain.error().message;
  if (!brain) return std::nullopt;
  EXPECT_TRUE(brain->subscribe(sid, 0, net::AttachIntent::Viewer, std::nullopt));
  auto reply = next_of<SubscribedReply>(*brain);
  EXPECT_TRUE(reply && reply->outcome == SubscribeOutcome::viewer());
  return std::move(*brain);
}

// A leftover that ignores SIGHUP and keeps the terminal as its standard output and error.
std::string ignoring_hup(const std::string& pid_file) {
  return "(trap '' HUP; sh -c 'echo $$ > " + pid_file + "; exec sleep 3600') &";
}
// A leftover in a session of its own, holding the terminal all the same.
std::string in_own_session(const std::string& pid_file) {
  return "setsid sh -c 'echo $$ > " + pid_file + "; exec sleep 3600' &";
}

enum class End {
  ReadsALine,  // the child reads one line and exits
  StopFile,    // the child never reads; it exits once the file "stop" exists
  Killed,      // "kill"
};

struct Case {
  const char* name;
  std::string (*leftover)(const std::string& pid_file);
  End end;
  size_t queued_input = 0;    // input sent before the end, never read (in 4 KiB requests)
  size_t endpoint_input = 0;  // one "endpoint-input" of this size, sent right after the end
  bool translation = false;   // the session has a translation program
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

// A host with its controller, and a directory for the children's scripts and the leftovers' pid
// files. Members go in reverse order: the leftovers are killed before the host stops.
class SessionEnd : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(host.controller); }
  Brain& controller() { return *host.controller; }

  Host host;
  kiv::testing::TempDir dir;
  Leftovers leftovers{dir};
};

class SessionEndTest : public SessionEnd, public ::testing::WithParamInterface<Case> {};

TEST_P(SessionEndTest, TheBrokerIsBackAtItsThreadsAndDescriptorsWhatEverTheLeftoversDo) {
  const Case& c = GetParam();
  Brain& controller = this->controller();

  std::string body = c.leftover(leftovers.next_file()) + "\n";
  switch (c.end) {
    case End::ReadsALine:
      body += "read line; exit 0";
      break;
    case End::StopFile:
      body += "while [ ! -e " + (dir.path() / "stop").string() + " ]; do sleep 0.01; done";
      break;
    case End::Killed:
      body += "read line; exit 0";
      break;
  }
  SpawnReq spawn{script(dir, "child", body), {}, 24, 80, "end-" + std::string(c.name), {}, {}, {}};
  if (c.translation) spawn.translation_binary = script(dir, "translate", "exec cat >/dev/null");
  auto sid = controller.spawn(spawn);
  ASSERT_TRUE(sid) << sid.error().message;
  ASSERT_TRUE(leftovers.all_running());
  auto viewer = viewer_of(host, *sid);
  ASSERT_TRUE(viewer);

  for (size_t sent = 0; sent < c.queued_input; sent += 4096)
    ASSERT_TRUE(controller.send("input", input_payload(*sid, std::string(4096, 'q'))));
  switch (c.end) {
    case End::ReadsALine:
      ASSERT_TRUE(controller.send("input", input_payload(*sid, "go\r")));
      break;
    case End::StopFile:
      kiv::testing::write_text(dir.path() / "stop", "");
      break;
    case End::Killed:
      ASSERT_TRUE(controller.send("kill", session_payload(*sid)));
      break;
  }
  if (c.endpoint_input > 0) {
    Json p = Json::object();
    p["endpoint"] = spawn.endpoint;
    p["data_b64"] = encode_b64(std::string(c.endpoint_input, 'e'));
    ASSERT_TRUE(controller.send("endpoint-input", p));
  }

  auto exit_seen = next_of<ExitEvent>(controller);
  ASSERT_TRUE(exit_seen);
  EXPECT_EQ(exit_seen->session_id, *sid);
  ASSERT_TRUE(next_of<ExitEvent>(*viewer));
  viewer.reset();  // the viewer's brain leaves
  EXPECT_TRUE(host.released()) << host.counts();

  // Nothing is left for a brain to release: asking changes nothing.
  ASSERT_TRUE(controller.send("unsubscribe", session_payload(*sid)));
  ASSERT_TRUE(controller.send("sessions", Json::object()));
  auto sessions = next_of<SessionsReply>(controller);
  ASSERT_TRUE(sessions);
  EXPECT_TRUE(sessions->sessions.empty());
  EXPECT_TRUE(host.released()) << host.counts();
}

INSTANTIATE_TEST_SUITE_P(
    Leftovers, SessionEndTest,
    ::testing::Values(Case{"trap_hup", ignoring_hup, End::ReadsALine},
                      Case{"setsid", in_own_session, End::ReadsALine},
                      Case{"never_reads", ignoring_hup, End::StopFile, 256 << 10},
                      Case{"endpoint_input", ignoring_hup, End::ReadsALine, 0, 52500},
                      Case{"translation", ignoring_hup, End::ReadsALine, 0, 0, true},
                      Case{"kill", in_own_session, End::Killed}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The child's last output reaches the controller before "exit", also when the controller's
// connection is still busy with earlier output as the child ends and a leftover holds the
// terminal, so the output never ends of its own.
TEST_F(SessionEnd, TheControllerReceivesTheChildsLastLineBeforeExit) {
  // A brain without a reader thread, so that what it does not read backs up in the broker. Once
  // the session has left the table, "exit" has been handed on and the reads below end; the
  // watchdog ends them if it never comes.
  HostWatchdog watchdog(host.pid);
  auto direct = Brain::connect(host.name, 1);
  ASSERT_TRUE(direct) << direct.error().message;
  Brain& controller = *direct;
  // 600 KB of output, more than the connection's socket buffers hold, then the last line.
  const auto bulk = dir.path() / "bulk";
  kiv::testing::write_text(bulk, std::string(600 << 10, 'x'));
  const std::string child = script(dir, "child",
                                   ignoring_hup(leftovers.next_file()) + "\nread line; cat " +
                                       bulk.string() + "; echo LAST-LINE; exit 0");
  auto sid = controller.spawn(SpawnReq{child, {}, 24, 80, "", {}, {}, {}});
  ASSERT_TRUE(sid) << sid.error().message;
  ASSERT_TRUE(leftovers.all_running());
  ASSERT_TRUE(controller.send("input", input_payload(*sid, "go\r")));

  // The controller reads nothing until the session has left the table.
  auto other = Brain::connect_threaded(host.name, 1);
  ASSERT_TRUE(other);
  ASSERT_TRUE(kiv::testing::eventually(
      [&] {
        if (!other->send("sessions", Json::object())) return false;
        auto reply = next_of<SessionsReply>(*other);
        return reply && reply->sessions.empty();
      },
      kBound));
  std::string output;
  ASSERT_TRUE(next_of<ExitEvent>(controller, &output));
  EXPECT_NE(output.find("LAST-LINE"), std::string::npos)
      << "exit came after " << output.size() << " bytes of output, ending "
      << output.substr(output.size() - std::min<size_t>(output.size(), 40));
}

// A leftover blocked in a read of the terminal it inherited finds the terminal closed once the
// session ended: its read returns (end of file or an error), as when a terminal window closes.
TEST_F(SessionEnd, ALeftoverBlockedInAReadOfTheTerminalSeesItClosed) {
  Brain& controller = this->controller();
  const auto said = dir.path() / "said";
  const std::string reader = script(
      dir, "reader",
      "trap '' HUP\necho $$ > " + leftovers.next_file() + "\necho reading > " + said.string() +
          "\nread x <&1\necho \"returned $?\" >> " + said.string() + "\nexec sleep 3600");
  auto sid = controller.spawn(
      SpawnReq{script(dir, "child", reader + " &\nexec sleep 3600"), {}, 24, 80, "", {}, {}, {}});
  ASSERT_TRUE(sid) << sid.error().message;
  ASSERT_TRUE(leftovers.all_running());
  ASSERT_TRUE(kiv::testing::eventually([&] { return kiv::testing::read_text(said) == "reading\n"; },
                                       kBound));

  ASSERT_TRUE(controller.send("kill", session_payload(*sid)));
  ASSERT_TRUE(next_of<ExitEvent>(controller));
  // Still blocked up to the end of the session: nothing but the session's end let it go on.
  EXPECT_TRUE(kiv::testing::eventually(
      [&] { return kiv::testing::read_text(said).find("returned ") != std::string::npos; },
      std::chrono::duration_cast<std::chrono::milliseconds>(kReleased)))
      << kiv::testing::read_text(said);
}

// Sessions that each leave a leftover behind, one after another, with viewers joining and
// leaving: the broker ends where it began.
TEST_F(SessionEnd, ManySessionsWithLeftoversAndComingAndGoingViewersLeaveNothingBehind) {
  Brain& controller = this->controller();
  for (int i = 0; i < 30; ++i) {
    const std::string pid_file = leftovers.next_file();
    const std::string body =
        (i % 2 == 0 ? ignoring_hup(pid_file) : in_own_session(pid_file)) + "\nread line; exit 0";
    auto sid = controller.spawn(
        SpawnReq{script(dir, "child-" + std::to_string(i), body), {}, 24, 80, "", {}, {}, {}});
    ASSERT_TRUE(sid) << sid.error().message;
    ASSERT_TRUE(leftovers.all_running());
    // One viewer comes and goes while the session runs; another stays to its end.
    viewer_of(host, *sid).reset();
    auto viewer = viewer_of(host, *sid);
    ASSERT_TRUE(viewer);
    if (i % 3 == 0) {
      ASSERT_TRUE(controller.send("kill", session_payload(*sid)));
    } else {
      ASSERT_TRUE(controller.send("input", input_payload(*sid, "go\r")));
    }
    ASSERT_TRUE(next_of<ExitEvent>(controller));
    ASSERT_TRUE(next_of<ExitEvent>(*viewer));
  }
  EXPECT_TRUE(host.released()) << host.counts();
}

// A reader that gets the processor late (every chunk handed on 250 ms late, longer than a drain
// bounded in time would wait) still hands everything the child wrote to the controller, in order
// and before "exit", in many sessions at once. The child's last block is still in the terminal
// when it ends, since the reader is behind.
TEST(SessionEndLateReader, EveryByteTheChildWroteReachesTheControllerBeforeExit) {
  Host host(EnvPairs{{"KIV_TEST_OUTPUT_CHUNK_DELAY_MS", "250"}});
  ASSERT_TRUE(host.controller);
  kiv::testing::TempDir dir;
  std::string bulk;
  std::string expected;  // as the terminal hands it on: each newline as CR LF
  for (int i = 0; i < 16000; ++i) {
    const std::string line = "line " + std::to_string(1000000 + i);
    bulk += line + "\n";
    expected += line + "\r\n";
  }
  kiv::testing::write_text(dir.path() / "bulk", bulk);
  // The child waits for a line, so that nothing it writes comes before "spawned".
  const std::string child =
      script(dir, "child", "read line; cat " + (dir.path() / "bulk").string() + "; exit 3");

  constexpr int kSessions = 12;
  std::vector<std::future<std::string>> sessions;
  for (int i = 0; i < kSessions; ++i) {
    sessions.push_back(std::async(std::launch::async, [&]() -> std::string {
      auto brain = Brain::connect_threaded(host.name, 1);
      if (!brain) return "connect: " + brain.error().message;
      auto sid = brain->spawn(SpawnReq{child, {}, 24, 80, "", {}, {}, {}});
      if (!sid) return "spawn: " + sid.error().message;
      if (!brain->send("input", input_payload(*sid, "go\r"))) return "input failed";
      std::string output;
      auto exit = next_of<ExitEvent>(*brain, &output);
      if (!exit) return "no exit";
      if (exit->code != 3) return "exit code " + std::to_string(exit->code.value_or(-1));
      // The terminal's echo of the line comes first.
      if (output.size() < expected.size() ||
          output.compare(output.size() - expected.size(), expected.size(), expected) != 0)
        return "exit came after " + std::to_string(output.size()) + " bytes, ending " +
               output.substr(output.size() - std::min<size_t>(output.size(), 40));
      return "";
    }));
  }
  for (auto& session : sessions)
    EXPECT_EQ(session.get(), "");
  EXPECT_TRUE(host.released()) << host.counts();
}

// What /proc tells of one thread of `pid`: its state letter ('R' running, 'S' asleep, ...) and the
// processor time it has used so far, in clock ticks. State 0 when it is not there.
struct TaskStat {
  char state = 0;
  long ticks = 0;
};
TaskStat task_stat(pid_t pid, const std::string& tid) {
  std::ifstream in(proc(pid) / "task" / tid / "stat");
  std::string stat;
  if (!std::getline(in, stat)) return {};
  // "tid (comm) state ...": the state is the first field after the name, utime and stime the
  // 12th and 13th.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  TaskStat out;
  std::string field;
  for (int i = 1; i <= 13 && rest >> field; ++i) {
    if (i == 1) out.state = field[0];
    if (i == 12 || i == 13) out.ticks += std::stol(field);
  }
  return out;
}

// The ids of the threads of `pid` named `name`.
std::vector<std::string> threads_named(pid_t pid, const std::string& name) {
  std::vector<std::string> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(proc(pid) / "task", ec), end; !ec && it != end;
       it.increment(ec)) {
    if (kiv::testing::read_text(it->path() / "comm") == name + "\n")
      out.push_back(it->path().filename().string());
  }
  return out;
}

// A child that closes its terminal and lives on, as a daemon does: input queued for it costs the
// input writer next to no processor time (a write to a terminal that nobody holds fails instead of
// waiting for room in a loop), and the session still ends cleanly with the child.
TEST_F(SessionEnd, InputForAChildThatClosedItsTerminalLeavesTheInputWriterIdle) {
  Brain& controller = this->controller();
  const std::string pid_file = leftovers.next_file();
  auto sid = controller.spawn(SpawnReq{
      script(dir, "child",
             "echo $$ > " + pid_file + "\nexec </dev/null >/dev/null 2>&1\nexec sleep 3600"),
      {},
      24,
      80,
      "",
      {},
      {},
      {}});
  ASSERT_TRUE(sid) << sid.error().message;
  ASSERT_TRUE(leftovers.all_running());
  const pid_t child = std::atoi(kiv::testing::read_text(pid_file).c_str());
  // Closed once it runs sleep: the redirections came before.
  ASSERT_TRUE(kiv::testing::eventually(
      [&] { return kiv::testing::read_text(proc(child) / "comm") == "sleep\n"; }, kBound));
  // A new thread names itself once it first runs, which on a loaded machine can be later still.
  std::vector<std::string> writers;
  ASSERT_TRUE(kiv::testing::eventually(
      [&] {
        writers = threads_named(host.pid, "input-writer");
        return writers.size() == 1;
      },
      kBound))
      << writers.size() << " input writers";
  const long before = task_stat(host.pid, writers[0]).ticks;

  std::string lines;
  while (lines.size() < 4096)
    lines += std::string(63, 'i') + "\r";
  for (int i = 0; i < 16; ++i)
    ASSERT_TRUE(controller.send("input", input_payload(*sid, lines)));
  // Answered once every input is queued; from then on the writer sleeps only in waiting for the
  // next chunk (the terminal is non-blocking), so asleep means done with all of them.
  ASSERT_TRUE(controller.send("sessions", Json::object()));
  ASSERT_TRUE(next_of<SessionsReply>(controller));
  ASSERT_TRUE(kiv::testing::eventually([&] { return task_stat(host.pid, writers[0]).state == 'S'; },
                                       kBound))
      << "the input writer never rests";
  // A writer that waits for the terminal in a loop spends seconds on 64 KiB of input.
  const long used = task_stat(host.pid, writers[0]).ticks - before;
  EXPECT_LT(used, ::sysconf(_SC_CLK_TCK) / 5) << used << " ticks of processor time";

  ASSERT_TRUE(controller.send("kill", session_payload(*sid)));
  auto exit_seen = next_of<ExitEvent>(controller);
  ASSERT_TRUE(exit_seen);
  EXPECT_EQ(exit_seen->session_id, *sid);
  EXPECT_TRUE(host.released()) << host.counts();
}

}  // namespace
}  // namespace kiv::daemon
