// A thread that the broker or the brain cannot start ends the process with one line naming that
// thread, wherever it is started: no half-made session, no serve loop or connection left running
// without it. Each case runs a broker in a child process whose thread helper refuses one name.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/diag.h"
#include "base/json.h"
#include "base/thread.h"
#include "kiv-daemon/brain/brain.h"
#include "kiv-daemon/broker/broker.h"
#include "kiv-daemon/ipc/codec.h"
#include "kiv-daemon/ipc/msg.h"
#include "kiv-daemon/ipc/transport.h"
#include "testing/eventually.h"
#include "testing/local_socket.h"
#include "testing/temp_dir.h"

namespace kiv::daemon {
namespace {

constexpr std::string_view kSpawnCat = R"({"program":"/bin/cat","rows":24,"cols":80})";
constexpr std::string_view kSpawnTranslated =
    R"({"program":"/bin/cat","rows":24,"cols":80,"endpoint":"tr","translation_binary":"/bin/cat"})";

platform::LocalStream brain_client(const std::string& name) {
  auto s = connect(name);
  if (!s) fatal("test: connect: " + s.error().message);
  (void)send_hello(*s, Role::Brain);
  return std::move(*s);
}

void send(platform::LocalStream& s, std::string_view kind, std::string_view payload) {
  (void)write_frame(s, Envelope::make(kind, json::parse(payload).value()));
}

// Reads until a frame of `kind`; false when the connection ended first.
bool answered(platform::LocalStream& s, std::string_view kind) {
  for (;;) {
    auto env = read_frame(s);
    if (!env) return false;
    if (env->kind == kind) return true;
  }
}

// Reads everything the broker still sends until it ends the connection, for at most a bound, so
// that a broker that carries on after a failed start makes the case fail instead of hang.
void drain_until_closed(platform::LocalStream s) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  spawn_detached("test-drain", [s = std::make_shared<platform::LocalStream>(std::move(s)), ended] {
    while (read_frame(*s)) {
    }
    ended->store(true);
  });
  (void)kiv::testing::eventually([&] { return ended->load(); });
}

// What a brain does to make the broker start the refused thread.
enum class Trigger { Connect, Spawn, SpawnTranslated, SubscribeViewer, ThreadedBrain };

void run_with_refused_thread(const std::string& thread, Trigger trigger, RefusedStart how) {
  const std::string name = testing::unique_socket_name("threads");
  // This process ends by abort, which runs no destructor: the data directory goes as soon as
  // the broker holds its journal open (KIV_HOME keeps naming it, so nothing reaches the user's).
  auto dir = std::make_unique<kiv::testing::TempDir>();
  kiv::testing::ScopedEnv home("KIV_HOME", (dir->path() / "home").string());
  auto broker = Broker::bind_with(name, dir->path() / "daemon-effects.log", nullptr, 4096);
  if (!broker) fatal("test: bind: " + broker.error().message);
  dir.reset();
  spawn_detached("test-serve", [b = *broker] { (void)Broker::serve(b); });
  refuse_thread_starts_for_testing(thread, how);

  switch (trigger) {
    case Trigger::Connect:
      drain_until_closed(brain_client(name));
      break;
    case Trigger::Spawn:
    case Trigger::SpawnTranslated: {
      auto s = brain_client(name);
      send(s, "spawn", trigger == Trigger::Spawn ? kSpawnCat : kSpawnTranslated);
      drain_until_closed(std::move(s));
      break;
    }
    case Trigger::SubscribeViewer: {
      auto controller = brain_client(name);
      send(controller, "spawn", kSpawnCat);
      if (!answered(controller, "spawned")) return;
      auto viewer = brain_client(name);
      send(viewer, "subscribe", R"({"session_id":1,"from_seq":0,"intent":"viewer"})");
      drain_until_closed(std::move(viewer));
      break;
    }
    case Trigger::ThreadedBrain:
      (void)Brain::connect_threaded(name, 1);
      break;
  }
}

TEST(ThreadStartDeathTest, EveryStartSiteEndsTheProcessWithOneLineNamingTheThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::string thread;
    Trigger trigger;
    RefusedStart how = RefusedStart::NoThread;
  };
  const std::vector<Case> cases = {
      {"kiv-conn", Trigger::Connect},
      {"input-writer", Trigger::Spawn},
      {"ctrl-writer", Trigger::Spawn},
      {"pty-output", Trigger::Spawn},
      {"kiv-exit", Trigger::Spawn},
      {"translation-out", Trigger::SpawnTranslated},
      {"inject-worker", Trigger::SpawnTranslated},
      {"viewer-writer", Trigger::SubscribeViewer},
      {"kiv-brain-rd", Trigger::ThreadedBrain},
      // No memory for the thread: started while the session's output log is locked.
      {"viewer-writer", Trigger::SubscribeViewer, RefusedStart::NoMemory},
  };
  for (const Case& c : cases) {
    EXPECT_DEATH(
        run_with_refused_thread(c.thread, c.trigger, c.how),
        "thread " + c.thread + " failed to start: " +
            (c.how == RefusedStart::NoMemory ? "std::bad_alloc\n" : "thread start refused"))
        << c.thread;
  }
}

}  // namespace
}  // namespace kiv::daemon
