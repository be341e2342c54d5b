// The broker in a process of its own (tools/kiv-broker-host): killed mid-work and started again
// on the same data directory and name.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "../../base/tests/temp_dir.h"
#include "kiv-daemon/brain/brain.h"

namespace kiv::daemon {
namespace {

std::string unique_name() {
  static std::atomic<int> counter{0};
  return "kiv-test-host-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".sock";
}

// Starts kiv-broker-host and waits for its "ready" line.
pid_t start_host(const std::string& name, const std::filesystem::path& home) {
  const char* tools = std::getenv("KIV_TOOLS_DIR");
  EXPECT_NE(tools, nullptr);
  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::setenv("KIV_HOME", home.c_str(), 1);
    std::string prog = std::string(tools) + "/kiv-broker-host";
    ::execl(prog.c_str(), prog.c_str(), name.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n')
    line.push_back(c);
  ::close(out[0]);
  EXPECT_EQ(line, "ready " + name);
  return pid;
}

void stop_host(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status;
  ::waitpid(pid, &status, 0);
}

std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(BrokerHost, KilledAndRestartedOnTheSameNameAndDataDirectory) {
  kiv::testing::TempDir home;
  const std::string name = unique_name();
  pid_t host = start_host(name, home.path());
  {
    auto brain = Brain::connect(name, 1);
    ASSERT_TRUE(brain);
    auto session = brain->spawn(SpawnReq{"/bin/cat", {}, 24, 80, "", {}, {}, {}});
    ASSERT_TRUE(session) << session.error().message;
    ASSERT_TRUE(brain->input(bytes_of("before\n")));
    std::string out;
    ASSERT_TRUE(brain->read_until(bytes_of("before"), out));
    stop_host(host);  // mid-work: a session running, a brain connected
    // Whatever was already on its way arrives, then the end of the stream.
    IoResult<BrainEvent> end;
    while ((end = brain->next_event())) {
    }
    EXPECT_EQ(end.error().kind, IoErrorKind::UnexpectedEof);
  }
  EXPECT_TRUE(std::filesystem::exists(home.path() / "daemon-effects.log"));

  host = start_host(name, home.path());  // the stale socket file is replaced
  auto brain = Brain::connect(name, 2);
  ASSERT_TRUE(brain);
  auto session = brain->spawn(SpawnReq{"/bin/cat", {}, 24, 80, "", {}, {}, {}});
  ASSERT_TRUE(session) << session.error().message;
  EXPECT_EQ(*session, 1u);  // a new broker counts sessions afresh
  ASSERT_TRUE(brain->input(bytes_of("after\n")));
  std::string out;
  EXPECT_TRUE(brain->read_until(bytes_of("after"), out));
  stop_host(host);
}

}  // namespace
}  // namespace kiv::daemon
