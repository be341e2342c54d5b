// Injection through scripted translation programs: the commit path, the floor holding operator
// input, the deadline rules and every fault falling back to direct input. The session's input
// queue is a real InputWriter queue read by the test in place of the pty's writer thread, so the
// order of the chunks is seen exactly.
#include "kiv-daemon/broker/inject.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/strcat.h"
#include "kiv-daemon/broker/broker.h"
#include "kiv-daemon/broker/handlers.h"
#include "kiv-daemon/broker/input.h"
#include "kiv-daemon/ipc/codec.h"
#include "kiv-daemon/ipc/msg.h"
#include "kiv-store/peeraddrs.h"
#include "platform/localsocket.h"
#include "testing/local_socket.h"
#include "translation_test_util.h"

namespace kiv::daemon {
namespace {

using namespace std::chrono_literals;
using kiv::testing::ScopedEnv;
using kiv::testing::TempDir;
using scripted::FakeClock;
using scripted::kDeadline;
using scripted::StderrCapture;

const std::string kDeadlineFault =
    "TRANSLATION_FAULT: no {commit} within INJECT_COMMIT_DEADLINE — terminating binary, "
    "reverting to raw inject\n";

// A session's input queue, read by the test.
struct Queue {
  std::shared_ptr<InputWriter> writer;
  BoundedReceiver<InputChunk> rx;

  // The next chunk, or "<none>" when none came in time.
  std::string next() {
    auto chunk = rx.receive_for(kDeadline);
    if (!chunk) return "<none>";
    return std::string(chunk->begin(), chunk->end());
  }
  // True when nothing is queued now.
  bool empty() { return !rx.try_receive().has_value(); }
};

Queue make_queue() {
  auto [tx, rx] = bounded_channel<InputChunk>(256);
  return Queue{std::make_shared<InputWriter>(std::move(tx), "", 256), std::move(rx)};
}

std::vector<uint8_t> bytes(std::string_view s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

bool floor_open(const TranslationBridge& bridge) {
  MutexLock lock(bridge.floor->mu);
  return bridge.floor->value.open;
}

// Waits until the bridge is marked faulted and its fault line is written (the flag comes first).
bool wait_faulted(const TranslationBridge& bridge, const StderrCapture& err) {
  return scripted::eventually([&] { return bridge.faulted->load(std::memory_order_relaxed); }) &&
         err.wait_for("TRANSLATION_FAULT: ");
}

// A translation program that logs every line it reads to `log` and answers each "event" line
// with `answer` (shell code). It exits at the end of its input.
std::string translator(const TempDir& dir, const std::string& log, const std::string& answer) {
  return scripted::write_script(dir, "translator",
                                "while IFS= read -r line; do\n"
                                "  printf '%s\\n' \"$line\" >> '" +
                                    log +
                                    "'\n"
                                    "  case \"$line\" in *'\"type\":\"event\"'*)\n" +
                                    answer + "\n  ;; esac\ndone");
}

// Shell code that waits until the file `path` exists.
std::string wait_for_file(const std::string& path) {
  return "while [ ! -e '" + path + "' ]; do sleep 0.01; done";
}

void touch(const std::string& path) {
  kiv::testing::write_text(path, "");
}

TEST(InjectCommitDeadline, ValuesOfTheVariable) {
  struct Case {
    std::optional<std::string> value;
    uint64_t ms;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 5000},
      {"0", 0},
      {"250", 250},
      {"+7", 7},
      {"18446744073709551615", std::numeric_limits<uint64_t>::max()},
      {"abc", 5000},
      {"", 5000},
      {" 5", 5000},
      {"5 ", 5000},
      {"-1", 5000},
      {"5ms", 5000},
      {"++5", 5000},
      {"18446744073709551616", 5000},
  };
  for (const auto& c : cases) {
    const auto v = c.value ? std::optional<std::string_view>(*c.value) : std::nullopt;
    EXPECT_EQ(parse_inject_commit_deadline(v).count(), c.ms) << c.value.value_or("<unset>");
    ScopedEnv env("KIV_INJECT_COMMIT_DEADLINE_MS", c.value);
    EXPECT_EQ(inject_commit_deadline().count(), c.ms) << c.value.value_or("<unset>");
  }
}

TEST(InjectCommitDeadline, ADeadlineTheClockCannotHoldIsTheLargestTimePoint) {
  using TimePoint = TranslationClock::TimePoint;
  const TimePoint now = std::chrono::steady_clock::now();
  EXPECT_EQ(deadline_after(now, CommitDeadline(0)), now);
  EXPECT_EQ(deadline_after(now, CommitDeadline(5000)), now + 5s);
  EXPECT_EQ(deadline_after(now, CommitDeadline(std::numeric_limits<uint64_t>::max())),
            TimePoint::max());
  // The largest number of whole milliseconds that still fits, and one more.
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(TimePoint::max() - now);
  const auto fits = CommitDeadline(static_cast<uint64_t>(room.count()));
  EXPECT_EQ(deadline_after(now, fits), now + room);
  EXPECT_EQ(deadline_after(now, fits + CommitDeadline(1)), TimePoint::max());
  EXPECT_EQ(deadline_after(TimePoint::max(), CommitDeadline(1)), TimePoint::max());
}

TEST(StartTranslation, AProgramThatCannotStartLeavesNoBridge) {
  TempDir dir;
  StderrCapture err((dir / "stderr").string());
  Queue q = make_queue();
  const std::string path = (dir / "missing").string();
  EXPECT_EQ(start_translation("ep", q.writer, path), nullptr);
  EXPECT_EQ(err.untraced(),
            "TRANSLATION_SPAWN_FAILED:" + path +
                ": No such file or directory (os error 2) — degrading to raw inject\n");
}

TEST(StartTranslation, APathWithControlCharactersIsEscapedInItsLine) {
  TempDir dir;
  StderrCapture err((dir / "stderr").string());
  Queue q = make_queue();
  const std::string path = (dir / "missing\nTRANSLATION_FAULT: forged\x1b").string();
  EXPECT_EQ(start_translation("ep", q.writer, path), nullptr);
  EXPECT_EQ(err.untraced(), "TRANSLATION_SPAWN_FAILED:" + dir.path().string() +
                                "/missing\\nTRANSLATION_FAULT: forged\\u001b: No such file or "
                                "directory (os error 2) — degrading to raw inject\n");
}

TEST(Inject, CommitPathTypesTheKeysAndReleasesTheFloor) {
  TempDir dir;
  const std::string log = (dir / "lines").string();
  Queue q = make_queue();
  ScopedEnv deadline("KIV_INJECT_COMMIT_DEADLINE_MS", "abc");  // the 5 s default
  auto bridge = start_translation(
      "ep-1", q.writer,
      translator(dir, log,
                 R"(printf '{"text":"abc"}\n{"key":"f1"}\n{"key":" Enter "}\n{"delay_ms":1}\n)"
                 R"({"commit":false}\n')"));
  ASSERT_NE(bridge, nullptr);
  ASSERT_EQ(bridge->requests.try_send("one"), TrySend::Sent);
  EXPECT_EQ(q.next(), "abc");
  EXPECT_EQ(q.next(), "\r");  // f1 gives no bytes and types nothing
  // The commit (its value not looked at) ended the injection.
  ASSERT_TRUE(scripted::eventually([&] { return !floor_open(*bridge); }));
  ASSERT_EQ(bridge->requests.try_send("two"), TrySend::Sent);
  EXPECT_EQ(q.next(), "abc");
  EXPECT_EQ(q.next(), "\r");
  ASSERT_TRUE(scripted::eventually([&] { return !floor_open(*bridge); }));
  EXPECT_FALSE(bridge->faulted->load());
  EXPECT_TRUE(q.empty());

  const std::string node = store::machine_label().value_or("");
  EXPECT_EQ(kiv::testing::read_text(log), encode_to_binary(ToBinary::init("ep-1", node)) + "\n" +
                                              R"({"type":"event","envelope":"one"})" + "\n" +
                                              R"({"type":"event","envelope":"two"})" + "\n");

  // Releasing the bridge ends the worker, which shuts the program down.
  const uint32_t pid = bridge->process->pid();
  bridge.reset();
  EXPECT_TRUE(scripted::eventually([&] { return scripted::process_gone(pid); }));
}

TEST(Inject, TheFloorHoldsOperatorInputAndReleasesItInOrderAfterTheInjection) {
  TempDir dir;
  StderrCapture err((dir / "stderr").string());
  const std::string go = (dir / "go").string();
  Queue q = make_queue();
  auto bridge =
      start_translation("ep", q.writer,
                        translator(dir, (dir / "lines").string(),
                                   R"(printf '{"text":"abc"}\n'; )" + wait_for_file(go) +
                                       R"(; printf '{"text":"def"}\n{"commit":true}\n')"));
  ASSERT_NE(bridge, nullptr);
  // Closed floor: operator input passes.
  EXPECT_FALSE(dispatch_input(bridge.get(), bytes("before")));

  ASSERT_EQ(bridge->requests.try_send("x"), TrySend::Sent);
  EXPECT_EQ(q.next(), "abc");
  // The injection owns the session: operator input is held.
  EXPECT_TRUE(dispatch_input(bridge.get(), bytes("X")));
  EXPECT_TRUE(dispatch_input(bridge.get(), bytes("Y")));
  EXPECT_TRUE(q.empty());
  touch(go);
  // Injected keys first, then the held input in arrival order, as one chunk.
  EXPECT_EQ(q.next(), "def");
  EXPECT_EQ(q.next(), "XY");
  ASSERT_TRUE(scripted::eventually([&] { return !floor_open(*bridge); }));
  EXPECT_FALSE(dispatch_input(bridge.get(), bytes("after")));
  EXPECT_FALSE(bridge->faulted->load());
  // The flush writes its line after its last look at the floor, the one that closed it: the
  // closed floor does not mean the line is there yet, so it is awaited. The lines before it were
  // written before effects the test has already seen.
  EXPECT_TRUE(
      err.wait_for_line("WEDGE_TRACE: flush_inject_floor: enqueued 2 buffered controller bytes to "
                        "InputWriter (0 = nothing was buffered/flushed)"));
  for (const std::string line : {
           "WEDGE_TRACE: inject_worker: FLOOR OPEN (operator input now buffers; deadline armed)",
           "WEDGE_TRACE: dispatch_input: 1 bytes → buffered_in_floor=true (false = passes "
           "straight to write_input)",
           "WEDGE_TRACE: inject_worker: COMMIT received → flush+release",
       }) {
    EXPECT_TRUE(err.has_line(line)) << line;
  }
  EXPECT_EQ(err.untraced(), "");
}

TEST(Inject, DeadlineZeroFaultsTheFirstInjectionBeforeAnyCommand) {
  TempDir dir;
  StderrCapture err((dir / "stderr").string());
  Queue q = make_queue();
  ScopedEnv deadline("KIV_INJECT_COMMIT_DEADLINE_MS", "0");
  auto bridge = start_translation(
      "ep", q.writer,
      translator(dir, (dir / "lines").string(), R"(printf '{"text":"abc"}\n{"commit":true}\n')"));
  ASSERT_NE(bridge, nullptr);
  ASSERT_EQ(bridge->requests.try_send("x"), TrySend::Sent);
  ASSERT_TRUE(wait_faulted(*bridge, err));
  EXPECT_TRUE(scripted::eventually([&] { return scripted::process_gone(bridge->process->pid()); }));
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(err.untraced(), kDeadlineFault);
  EXPECT_FALSE(floor_open(*bridge));
  EXPECT_TRUE(err.has_line(
      "WEDGE_TRACE: inject_worker: DEADLINE elapsed (no commit) → break → flush+fault"));
  // The worker ends just after it reports the fault (a moment the test cannot see); from then on
  // the bridge takes no more requests.
  EXPECT_TRUE(scripted::eventually(
      [&] { return bridge->requests.try_send("y") == TrySend::Closed; }));
}

TEST(Inject, ADelayLongerThanTheTimeLeftSleepsOnlyUntilTheDeadline) {
  TempDir dir;
  StderrCapture err((dir / "stderr").string());
  Queue q = make_queue();
  auto clock = std::make_shared<FakeClock>();
  auto bridge = start_translation(
      "ep", q.writer,
      translator(dir, (dir / "lines").string(),
                 R"(printf '{"text":"a"}\n{"delay_ms":600000}\n{"text":"b"}\n{"commit":true}\n')"),
      clock);
  ASSERT_NE(bridge, nullptr);
  ASSERT_EQ(bridge->requests.try_send("x"), TrySend::Sent);
  ASSERT_TRUE(wait_faulted(*bridge, err));
  // One sleep of at most the 5 s that were left, then the deadline had passed.
  const auto slept = clock->slept();
  ASSERT_FALSE(slept.empty());
  EXPECT_LE(slept[0], 5s);
  EXPECT_GT(slept[0], 4s);
  EXPECT_EQ(q.next(), "a");
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(err.untraced(), kDeadlineFault);
  EXPECT_TRUE(err.has_line(
      "WEDGE_TRACE: inject_worker: DEADLINE elapsed (no commit) → break → flush+fault"));
}

TEST(Inject, AProgramThatDiesMidInjectionFaultsAndReleasesTheHeldInput) {
  TempDir dir;
  StderrCapture err((dir / "stderr").string());
  const std::string go = (dir / "go").string();
  Queue q = make_queue();
  auto bridge = start_translation(
      "ep", q.writer,
      translator(dir, (dir / "lines").string(),
                 R"(printf '{"text":"ab"}\n'; )" + wait_for_file(go) + "; exit 3"));
  ASSERT_NE(bridge, nullptr);
  ASSERT_EQ(bridge->requests.try_send("x"), TrySend::Sent);
  EXPECT_EQ(q.next(), "ab");
  EXPECT_TRUE(dispatch_input(bridge.get(), bytes("held")));
  touch(go);
  ASSERT_TRUE(wait_faulted(*bridge, err));
  EXPECT_EQ(q.next(), "held");
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(err.untraced(), kDeadlineFault);
  EXPECT_TRUE(err.has_line(
      "WEDGE_TRACE: inject_worker: cmd_rx ended (Disconnected) → no commit → flush+fault"));
  EXPECT_TRUE(
      err.has_line("WEDGE_TRACE: flush_inject_floor: enqueued 4 buffered controller bytes "
                   "to InputWriter (0 = nothing was buffered/flushed)"));
  // Shut down after the flag was set.
  EXPECT_TRUE(scripted::eventually([&] { return scripted::process_gone(bridge->process->pid()); }));
  EXPECT_FALSE(dispatch_input(bridge.get(), bytes("after")));
}

TEST(Inject, AProgramThatStoppedReadingFaultsOnTheEventWrite) {
  TempDir dir;
  StderrCapture err((dir / "stderr").string());
  Queue q = make_queue();
  ScopedEnv deadline("KIV_INJECT_COMMIT_DEADLINE_MS", "50");
  auto bridge =
      start_translation("ep", q.writer, scripted::write_script(dir, "t", "exec sleep 600"));
  ASSERT_NE(bridge, nullptr);
  // More than the pipe holds: the write cannot finish, and gives up at the deadline.
  ASSERT_EQ(bridge->requests.try_send(std::string(1 << 20, 'x')), TrySend::Sent);
  ASSERT_TRUE(wait_faulted(*bridge, err));
  EXPECT_EQ(
      err.untraced(),
      "TRANSLATION_FAULT: stdin write failed — terminating binary, reverting to raw inject\n");
  EXPECT_FALSE(floor_open(*bridge));
  EXPECT_TRUE(scripted::eventually([&] { return scripted::process_gone(bridge->process->pid()); }));
}

// The worker on its own, with the commands fed by the test, where timing decides what a program
// would see.
TEST(InjectWorker, CommandsWrittenBetweenInjectionsAreDiscarded) {
  TempDir dir;
  const std::string log = (dir / "lines").string();
  Queue q = make_queue();
  auto [cmd_tx, cmd_rx] = unbounded_channel<KeyCmd>();
  auto [program_tx, unused] = unbounded_channel<KeyCmd>();
  auto process = TranslationProcess::spawn(
      scripted::write_script(dir, "t", "exec cat > '" + log + "'"), std::move(program_tx));
  ASSERT_TRUE(process);
  auto floor = std::make_shared<Guarded<InjectFloor>>();
  auto faulted = std::make_shared<std::atomic<bool>>(false);
  auto [req_tx, req_rx] = unbounded_channel<std::string>();
  std::thread worker([&, rx = std::move(req_rx), cmds = std::move(cmd_rx)]() mutable {
    inject_worker(q.writer, *process, floor, std::move(rx), std::move(cmds), faulted,
                  steady_translation_clock());
  });

  ASSERT_EQ(cmd_tx.try_send(KeyCmdText{"stale"}), TrySend::Sent);
  ASSERT_EQ(req_tx.try_send("one"), TrySend::Sent);
  // The event reached the program, so the worker is past its discard.
  ASSERT_TRUE(scripted::eventually([&] {
    return kiv::testing::read_text(log) == "{\"type\":\"event\",\"envelope\":\"one\"}\n";
  }));
  ASSERT_EQ(cmd_tx.try_send(KeyCmdText{"fresh"}), TrySend::Sent);
  ASSERT_EQ(cmd_tx.try_send(KeyCmdCommit{true}), TrySend::Sent);
  EXPECT_EQ(q.next(), "fresh");
  ASSERT_TRUE(scripted::eventually([&] {
    MutexLock lock(floor->mu);
    return !floor->value.open;
  }));
  EXPECT_TRUE(q.empty());

  // The request channel closing ends the worker, which shuts the program down.
  req_tx.reset();
  worker.join();
  EXPECT_TRUE(scripted::process_gone((*process)->pid()));
  EXPECT_FALSE(faulted->load());
}

// The request handlers with a bridge, through a broker's session table and a real connection.
class InjectHandlers : public ::testing::Test {
 protected:
  void SetUp() override {
    auto link = kiv::testing::local_link("inject");
    ASSERT_TRUE(link.accepted);
    auto [recv, send] = std::move(*link.accepted).split();
    conn_ = std::make_shared<ConnWriter>(std::move(send));
    server_recv_.emplace(std::move(recv));
    brain_ = std::move(link.connected);
    broker_ = std::make_shared<Broker>(std::move(*link.listener));
  }

  void add_session(uint64_t id, std::string endpoint, std::shared_ptr<InputWriter> input,
                   std::shared_ptr<TranslationBridge> bridge) {
    SessionEntry entry;
    entry.input = std::move(input);
    entry.endpoint = std::move(endpoint);
    entry.translation = std::move(bridge);
    MutexLock lock(broker_->sessions->mu);
    broker_->sessions->entries.emplace(id, std::move(entry));
  }

  // Sends endpoint input and returns the answer's `delivered`.
  bool endpoint_input(const std::string& endpoint, std::string_view data) {
    auto result = handle_endpoint_input(
        *broker_,
        Envelope::make("endpoint-input", rec::encode(EndpointInputReq{endpoint, encode_b64(data)})),
        conn_);
    EXPECT_TRUE(result) << result.error();
    auto answer = read_frame(*brain_);
    EXPECT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->kind, "endpoint-injected");
    EXPECT_EQ(answer->payload["endpoint"], endpoint);
    return answer->payload["delivered"].get<bool>();
  }

  void input(uint64_t session_id, std::string_view data) {
    InputReq req;
    req.session_id = session_id;
    req.data_b64 = encode_b64(data);
    auto result = handle_input(*broker_, Envelope::make("input", rec::encode(req)), conn_);
    EXPECT_TRUE(result) << result.error();
  }

  std::shared_ptr<Broker> broker_;
  ConnRef conn_;
  std::optional<platform::LocalRecvHalf> server_recv_;
  std::optional<platform::LocalStream> brain_;
};

TEST_F(InjectHandlers, EndpointInputGoesToALiveProgramAndDirectOnceItFaulted) {
  TempDir dir;
  StderrCapture err((dir / "stderr").string());
  const std::string log = (dir / "lines").string();
  const std::string go = (dir / "go").string();
  Queue q = make_queue();
  // The first injection commits; the second never does.
  auto bridge = start_translation(
      "ep", q.writer,
      translator(dir, log,
                 "if [ -e '" + go + R"(' ]; then printf '{"text":"no commit"}\n'; )" +
                     R"(else printf '{"text":"T"}\n{"commit":true}\n'; fi)"));
  ASSERT_NE(bridge, nullptr);
  add_session(1, "ep", q.writer, bridge);

  // Invalid UTF-8 reaches the program as U+FFFD; the line counts the decoded bytes.
  EXPECT_TRUE(endpoint_input("ep",
                             "a\xff"
                             "b"));
  EXPECT_EQ(q.next(), "T");
  ASSERT_TRUE(scripted::eventually([&] { return !floor_open(*bridge); }));
  // Operator input is announced to the live program, and passes the closed floor.
  input(1, "op");
  EXPECT_EQ(q.next(), "op");
  ASSERT_TRUE(scripted::eventually([&] {
    return kiv::testing::read_text(log).find("{\"type\":\"input\"}") != std::string::npos;
  }));

  touch(go);
  ScopedEnv deadline("KIV_INJECT_COMMIT_DEADLINE_MS", "100");
  EXPECT_TRUE(endpoint_input("ep", "second"));
  EXPECT_EQ(q.next(), "no commit");
  ASSERT_TRUE(wait_faulted(*bridge, err));
  // Faulted: endpoint input is typed directly, and operator input is no longer announced.
  EXPECT_TRUE(endpoint_input("ep", "direct"));
  EXPECT_EQ(q.next(), "direct");
  input(1, "op2");
  EXPECT_EQ(q.next(), "op2");
  // No endpoint of that name: not delivered.
  EXPECT_FALSE(endpoint_input("other", "x"));

  EXPECT_EQ(err.untraced(),
            "ENDPOINT_INJECT:ep (3 bytes → translation binary)\n"
            "ENDPOINT_INJECT:ep (6 bytes → translation binary)\n" +
                kDeadlineFault +
                "ENDPOINT_INJECT:ep (6 bytes, idle-direct — activity not yet gated)\n");
  const std::string lines = kiv::testing::read_text(log);
  EXPECT_NE(
      lines.find("{\"type\":\"event\",\"envelope\":\"a\xef\xbf\xbd"
                 "b\"}\n{\"type\":\"input\"}\n{\"type\":\"event\",\"envelope\":\"second\"}\n"),
      std::string::npos)
      << lines;
  EXPECT_EQ(lines.find("{\"type\":\"input\"}", lines.find("second")), std::string::npos) << lines;
}

TEST_F(InjectHandlers, ASessionWithoutAProgramTypesEndpointInputDirectly) {
  TempDir dir;
  StderrCapture err((dir / "stderr").string());
  Queue q = make_queue();
  add_session(4, "", q.writer, nullptr);
  // An empty name matches a session spawned without an endpoint.
  EXPECT_TRUE(endpoint_input("", "raw\xff"));
  EXPECT_EQ(q.next(), "raw\xff");
  EXPECT_EQ(err.untraced(), "ENDPOINT_INJECT: (4 bytes, idle-direct — activity not yet gated)\n");
}

}  // namespace
}  // namespace kiv::daemon
