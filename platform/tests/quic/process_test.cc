// Two endpoints in two processes: this test binary runs itself as the peer.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/quic/endpoint_addr_json.h"
#include "quic_fixture.h"

// The process environment, which Child::start copies so that the peer inherits it along with the
// variable that turns it into a peer.
extern char** environ;

namespace kiv::platform::quic {
namespace {

using namespace std::chrono_literals;

// The peer process: serves echo connections on loopback and prints its address; with
// KIV_QUIC_CHILD=once it exits after its first connection closes.
TEST(QuicPeerProcess, Serve) {
  // Just the presence of the variable is tested. In a normal run of the binary it is unset and
  // this test skips itself, so it doesn't wait for a client that never comes.
  const char* mode = std::getenv("KIV_QUIC_CHILD");
  if (mode == nullptr) GTEST_SKIP() << "the peer of the two-process tests";
  Runtime rt;
  EndpointOptions o = accepting();
  Endpoint server = bind_endpoint(rt, o);
  std::printf("ADDR %s\n", to_json_text(server.addr()).c_str());
  // Stdout is a pipe here and therefore fully buffered. Without the flush the line would stay in
  // this process while it waits in accept, and the parent would give up on the address.
  std::fflush(stdout);
  block_on(rt, [](Endpoint server) -> Task<void> {
    auto conn = co_await server.accept();
    if (!conn) co_return;
    // Streams are echoed one after another, each read to its end before the reply starts. The loop
    // ends when accept_bi fails, as it does once the client has closed the connection.
    for (;;) {
      auto bi = co_await conn->accept_bi();
      if (!bi) break;
      auto data = co_await read_to_end(bi->recv);
      if (!data || !(co_await bi->send.write_all(*data))) break;
      (void)bi->send.finish();
    }
    co_await conn->closed();
  }(server));
  server.close();
}

struct Child {
  pid_t pid = -1;
  int out = -1;

  // Kills and reaps a child that is still owned, so a test that stops early leaves no process
  // behind. After the test has killed the child itself, the pid stays reserved until the waitpid
  // here, so the second kill cannot hit another process.
  ~Child() {
    if (out >= 0) ::close(out);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  // Runs this same binary, filtered to the serving test, with its stdout on a pipe. It returns
  // void because the ASSERT macros need that.
  void start() {
    int fds[2];
    // O_CLOEXEC closes both pipe ends in the child at exec. The copy that dup2 makes as descriptor
    // 1 lacks the flag and survives, so the child's stdout is its one write end.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    std::string exe = "/proc/self/exe";
    std::string filter = "--gtest_filter=QuicPeerProcess.Serve";
    char* argv[] = {exe.data(), filter.data(), nullptr};
    std::vector<std::string> env_store{"KIV_QUIC_CHILD=once"};
    for (char** e = environ; *e != nullptr; ++e)
      env_store.emplace_back(*e);
    // Filled only after env_store is complete: a growing vector moves its strings, and pointers to
    // short ones, stored inside the string object, would then dangle.
    std::vector<char*> envp;
    for (auto& e : env_store)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    // The parent's write end is closed by now, so read returns 0 when the child exits instead of
    // blocking.
    out = fds[0];
  }

  // The address line the child prints, waiting at most 20 s.
  EndpointAddr read_addr() {
    std::string acc;
    for (;;) {
      pollfd p{out, POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) throw std::runtime_error("child printed no address");
      char buf[512];
      ssize_t n = ::read(out, buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("child ended before its address");
      acc.append(buf, static_cast<size_t>(n));
      // The child's gtest prints its own lines first and a read may end mid-line, so the marker is
      // searched in all the text so far and the newline only after it. With the marker at 40 and
      // the newline at 60, the address is the 15 characters from 45.
      size_t at = acc.find("ADDR ");
      size_t nl = at == std::string::npos ? std::string::npos : acc.find('\n', at);
      if (nl != std::string::npos) {
        auto addr = endpoint_addr_from_json_text(acc.substr(at + 5, nl - at - 5));
        if (!addr) throw std::runtime_error("bad address from child: " + addr.error());
        return *addr;
      }
    }
  }

  int wait_exit() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The pid is reaped and may be reused by the system; -1 keeps the destructor from killing
    // whatever has it next.
    pid = -1;
    return status;
  }
};

TEST(QuicTwoProcesses, EchoAcrossProcessesAndACleanClose) {
  Child child;
  child.start();
  EndpointAddr addr = child.read_addr();
  Runtime rt;
  Endpoint client = bind_endpoint(rt);
  block_on(rt, [](Endpoint client, EndpointAddr addr) -> Task<void> {
    auto conn = co_await client.connect(addr, kTestAlpn);
    CO_ASSERT_OK(conn);
    EXPECT_EQ(conn->remote_id(), addr.id);
    // One byte, a message larger than read_to_end's 65536-byte chunk, and 1 MiB. Cut to eight
    // bits, the sizes give the seeds 1, 112 and 0.
    for (size_t size : {size_t{1}, size_t{70000}, size_t{1} << 20}) {
      auto bi = co_await conn->open_bi();
      CO_ASSERT_OK(bi);
      auto msg = pattern(size, static_cast<uint8_t>(size));
      CO_ASSERT_OK(co_await bi->send.write_all(msg));
      CO_ASSERT_OK(bi->send.finish());
      auto back = co_await read_to_end(bi->recv);
      CO_ASSERT_OK(back);
      EXPECT_TRUE(*back == msg) << size;
    }
    // This close is what ends the child's accept_bi loop. Without it the child would go on serving
    // and wait_exit would block.
    conn->close(0, "done");
    co_await conn->closed();
  }(client, addr));
  int status = child.wait_exit();
  // Status 0 means that the serving test passed in the child too, as gtest returns nonzero after a
  // failure.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(QuicTwoProcesses, APeerThatVanishesIsNoticedByTheIdleTimeout) {
  Child child;
  child.start();
  EndpointAddr addr = child.read_addr();
  Runtime rt;
  EndpointOptions o;
  // Five keep-alive intervals fit into one idle timeout, so a living peer keeps the connection
  // open and silence means that it is gone.
  o.idle_timeout = 500ms;
  o.keep_alive = 100ms;
  Endpoint client = bind_endpoint(rt, o);
  block_on(rt, [](Endpoint client, EndpointAddr addr, Child* child) -> Task<void> {
    auto conn = co_await client.connect(addr, kTestAlpn);
    CO_ASSERT_OK(conn);
    auto bi = co_await conn->open_bi();
    CO_ASSERT_OK(bi);
    auto one = pattern(1);
    // The stream is not finished, so the child's read_to_end goes on waiting and sends no echo.
    // The read below can then end only through the loss of the connection.
    CO_ASSERT_OK(co_await bi->send.write_all(one));
    ::kill(child->pid, SIGKILL);  // gone without a word
    auto read = co_await with_timeout(20s, bi->recv.read_chunk(100));
    // Two layers: the outer value says that the read ended within 20 s, the inner one holds its
    // result, which must be an error.
    CO_ASSERT_TRUE(read.has_value());
    CO_ASSERT_TRUE(!read->has_value());
    EXPECT_EQ(read->error().message, "connection lost: timed out: nothing heard from the peer");
    auto reason = co_await conn->closed();
    EXPECT_EQ(reason.kind, CloseReason::Kind::TimedOut);
  }(client, addr, &child));
}

}  // namespace
}  // namespace kiv::platform::quic
