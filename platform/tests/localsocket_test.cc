#include "platform/localsocket.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <sstream>
#include <thread>

extern char** environ;

namespace kiv::platform {
namespace {

std::string unique_name(const char* what) {
  static std::atomic<int> counter{0};
  return std::string("kiv-test-") + what + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(counter++) + ".sock";
}

void write_text(ByteWriter& w, const std::string& s) {
  ASSERT_TRUE(
      write_all(w, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size())));
}

std::string read_text(ByteReader& r, size_t n) {
  std::string s(n, '\0');
  EXPECT_TRUE(read_exact(r, std::span<uint8_t>(reinterpret_cast<uint8_t*>(s.data()), n)));
  return s;
}

TEST(LocalSocket, ConnectBindExchangeAndRemoveFileOnDrop) {
  const std::string name = unique_name("basic");
  EXPECT_FALSE(LocalStream::connect(name));
  std::string path;
  {
    auto listener = LocalListener::bind(name);
    ASSERT_TRUE(listener) << listener.error().message;
    path = listener->path();
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    std::thread client([&] {
      auto s = LocalStream::connect(name);
      ASSERT_TRUE(s);
      write_text(*s, "ping");
      EXPECT_EQ(read_text(*s, 4), "pong");
    });
    auto conn = listener->accept();
    ASSERT_TRUE(conn);
    auto [recv, send] = std::move(*conn).split();
    EXPECT_EQ(read_text(recv, 4), "ping");
    write_text(send, "pong");
    client.join();
    // The client is gone: end of stream, and writes fail instead of raising SIGPIPE.
    uint8_t b;
    EXPECT_EQ(recv.read(std::span<uint8_t>(&b, 1)).value(), 0u);
    std::string big(1 << 20, 'x');
    EXPECT_FALSE(write_all(
        send, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(big.data()), big.size())));
  }
  struct stat st;
  EXPECT_NE(::stat(path.c_str(), &st), 0) << "socket file left behind";
}

TEST(LocalSocket, StaleFileIsReplacedLiveListenerIsNot) {
  const std::string name = unique_name("stale");
  auto path = local_socket_path(name);
  ASSERT_TRUE(path);
  {
    // A socket file whose listener is gone (as after a crash).
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path->c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  auto first = LocalListener::bind(name);
  ASSERT_TRUE(first) << first.error().message;
  auto second = LocalListener::bind(name);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, IoErrorKind::AddrInUse);
  // The refused bind left the live listener's file alone.
  EXPECT_TRUE(LocalStream::connect(name));
}

TEST(LocalSocket, NamesMustBeOneFileNameComponent) {
  for (std::string bad : {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
                          std::string("../x"), std::string("a\0b", 3), std::string(200, 'n')}) {
    auto l = LocalListener::bind(bad);
    ASSERT_FALSE(l) << bad;
    EXPECT_EQ(l.error().kind, IoErrorKind::InvalidInput) << bad;
    EXPECT_FALSE(LocalStream::connect(bad));
  }
}

TEST(LocalSocket, ShutdownEndsThePeersRead) {
  const std::string name = unique_name("shut");
  auto listener = LocalListener::bind(name);
  ASSERT_TRUE(listener);
  auto client = LocalStream::connect(name);
  ASSERT_TRUE(client);
  auto conn = listener->accept();
  ASSERT_TRUE(conn);
  auto [recv, send] = std::move(*conn).split();
  std::thread reader([&, r = std::move(recv)]() mutable {
    uint8_t b;
    EXPECT_EQ(r.read(std::span<uint8_t>(&b, 1)).value(), 0u);  // unblocked by the shutdown
  });
  send.shutdown_both();
  reader.join();
  uint8_t b;
  EXPECT_EQ(client->read(std::span<uint8_t>(&b, 1)).value(), 0u);
}

TEST(LocalSocket, PeersOfAnotherUserAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  // A runtime directory of this test alone, opened up so the other user can reach the socket file
  // at all (normally the 0700 directory already keeps others out; this checks the second guard).
  char base[] = "/tmp/kiv-uid-test.XXXXXX";
  ASSERT_NE(::mkdtemp(base), nullptr);
  ASSERT_EQ(::chmod(base, 0711), 0);
  ::setenv("XDG_RUNTIME_DIR", base, 1);
  const std::string name = unique_name("uid");
  auto listener = LocalListener::bind(name);
  ASSERT_TRUE(listener) << listener.error().message;
  ASSERT_EQ(::chmod(listener->path().c_str(), 0777), 0);
  std::string dir = listener->path().substr(0, listener->path().rfind('/'));
  ASSERT_EQ(::chmod(dir.c_str(), 0711), 0);
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, listener->path().c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
    char b;
    // The broker closes the connection at once: end of stream (or a reset).
    ssize_t n = ::read(fd, &b, 1);
    ::_exit(n <= 0 ? 0 : 4);
  }
  std::thread own([&] {
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // By path: the opened-up directory no longer passes the private-directory check.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, listener->path().c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::write(fd, "mine", 4), 4);
    ::close(fd);
  });
  auto conn = listener->accept();  // only the same-user connection comes out
  ASSERT_TRUE(conn);
  EXPECT_EQ(read_text(*conn, 4), "mine");
  own.join();
  ::chmod(dir.c_str(), 0700);
}

std::set<std::string> open_fds() {
  std::set<std::string> fds;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d))
    fds.insert(e->d_name);
  ::closedir(d);
  return fds;
}

TEST(LocalSocket, NoDescriptorLeaksIntoAChild) {
  // Whatever this process inherited from its own parent may pass on too; nothing opened here may.
  std::set<std::string> inherited = open_fds();
  const std::string name = unique_name("leak");
  auto listener = LocalListener::bind(name);
  ASSERT_TRUE(listener);
  auto client = LocalStream::connect(name);
  ASSERT_TRUE(client);
  auto conn = listener->accept();
  ASSERT_TRUE(conn);

  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  pid_t pid;
  char* argv[] = {const_cast<char*>("/bin/ls"), const_cast<char*>("/proc/self/fd"), nullptr};
  ASSERT_EQ(::posix_spawn(&pid, "/bin/ls", &fa, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  std::string listing;
  char buf[256];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0)
    listing.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status;
  ::waitpid(pid, &status, 0);
  // Beyond stdin, stdout, stderr and the directory ls itself opened: nothing of ours.
  std::istringstream lines(listing);
  for (std::string fd; std::getline(lines, fd);) {
    if (fd == "0" || fd == "1" || fd == "2" || fd == "3") continue;
    EXPECT_TRUE(inherited.count(fd)) << "descriptor " << fd << " leaked into the child";
  }
}

}  // namespace
}  // namespace kiv::platform
