#include "platform/localsocket.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "testing/eventually.h"
#include "testing/local_socket.h"

extern char** environ;

namespace kiv::platform {
namespace {

using kiv::testing::unique_socket_name;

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
  const std::string name = unique_socket_name("basic");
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
  const std::string name = unique_socket_name("stale");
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
  const std::string name = unique_socket_name("shut");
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

// XDG_RUNTIME_DIR set for the scope, as it was afterwards.
class RuntimeDirScope {
 public:
  RuntimeDirScope() {
    char base[] = "/tmp/kiv-rundir-test.XXXXXX";
    EXPECT_NE(::mkdtemp(base), nullptr);
    base_ = base;
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) old_ = old;
    ::setenv("XDG_RUNTIME_DIR", base_.c_str(), 1);
  }
  ~RuntimeDirScope() {
    if (old_) {
      ::setenv("XDG_RUNTIME_DIR", old_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }
  const std::string& base() const { return base_; }
  std::string dir() const { return base_ + "/kiv-core"; }

 private:
  std::string base_;
  std::optional<std::string> old_;
};

int connect_to(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The exit status of `child`, waiting at most `limit`; a child still running then is killed.
std::optional<int> exit_status_within(pid_t child, std::chrono::seconds limit) {
  int status = 0;
  const bool ended =
      kiv::testing::eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; }, limit);
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return std::nullopt;
  }
  return status;
}

TEST(LocalSocket, PeersOfAnotherUserAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  // A runtime directory of this test alone, opened up so the other user can reach the socket file
  // at all (normally the 0700 directory already keeps others out; this checks the second guard).
  RuntimeDirScope scope;
  ASSERT_EQ(::chmod(scope.base().c_str(), 0711), 0);
  const std::string name = unique_socket_name("uid");
  auto listener = LocalListener::bind(name);
  ASSERT_TRUE(listener) << listener.error().message;
  const std::string path = listener->path();
  ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(scope.dir().c_str(), 0711), 0);

  // The other user's peer connects first and says something; then it waits, 10 s at most, to be
  // cut off without an answer.
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int fd = connect_to(path);
    if (fd < 0 || ::write(fd, "them", 4) != 4) ::_exit(3);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::write(ready[1], "c", 1) != 1) ::_exit(3);
    char b;
    ssize_t n = ::read(fd, &b, 1);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) ::_exit(0);  // closed unserved
    ::_exit(n < 0 ? 5 : 4);
  }
  ::close(ready[1]);
  pollfd pfd{ready[0], POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 10000), 1) << "the other user's peer never connected";
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);

  // Then a peer of this user (by path: the opened-up directory no longer passes the
  // private-directory check). Both wait, so accept cannot block.
  int own = connect_to(path);
  ASSERT_GE(own, 0);
  ASSERT_EQ(::write(own, "mine", 4), 4);
  auto conn = listener->accept();
  ASSERT_TRUE(conn);
  EXPECT_EQ(read_text(*conn, 4), "mine") << "accept handed out the other user's connection";
  // The refusal itself: the other user's connection was closed while ours is still held.
  auto status = exit_status_within(child, std::chrono::seconds(15));
  ASSERT_TRUE(status) << "the other user's peer was never cut off";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  ::close(own);
}

// The directory that holds the socket files is made private when missing, and refused, for
// listening and connecting alike, when it is not this user's own private directory.
TEST(LocalSocket, TheSocketDirectoryMustBeThisUsersPrivateDirectory) {
  RuntimeDirScope scope;
  const std::string dir = scope.dir();
  auto made = local_socket_path("x");
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(*made, dir + "/x");
  struct stat st {};
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::getuid());

  struct Case {
    const char* what;
    bool needs_root;
    std::function<bool()> make;
  };
  const std::vector<Case> cases = {
      {"another owner", true,
       [&] { return ::mkdir(dir.c_str(), 0700) == 0 && ::chown(dir.c_str(), 65534, 65534) == 0; }},
      {"mode 0755", false,
       [&] { return ::mkdir(dir.c_str(), 0700) == 0 && ::chmod(dir.c_str(), 0755) == 0; }},
      {"mode 0770", false,
       [&] { return ::mkdir(dir.c_str(), 0700) == 0 && ::chmod(dir.c_str(), 0770) == 0; }},
      {"a symbolic link to a private directory of this user", false,
       [&] {
         const std::string real = scope.base() + "/real";
         return ::mkdir(real.c_str(), 0700) == 0 && ::symlink(real.c_str(), dir.c_str()) == 0;
       }},
      {"a plain file", false,
       [&] {
         int fd = ::open(dir.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
         return fd >= 0 && ::close(fd) == 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir);
    std::filesystem::remove_all(scope.base() + "/real");
    if (c.needs_root && ::geteuid() != 0) continue;  // only root can give a directory away
    ASSERT_TRUE(c.make()) << std::strerror(errno);
    auto path = local_socket_path("x");
    EXPECT_FALSE(path) << *path;
    if (path) continue;
    EXPECT_EQ(path.error().kind, IoErrorKind::PermissionDenied);
    EXPECT_EQ(path.error().message,
              "local socket directory " + dir +
                  " is not a private directory of this user (owner and mode 0700 required)");
    auto listener = LocalListener::bind("x");
    ASSERT_FALSE(listener);
    EXPECT_EQ(listener.error().kind, IoErrorKind::PermissionDenied);
    auto client = LocalStream::connect("x");
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().kind, IoErrorKind::PermissionDenied);
    EXPECT_FALSE(std::filesystem::exists(scope.base() + "/real/x"));
  }
}

// Errors an accept loop pauses on and goes on after (out of descriptors or memory, a connection
// that went away before it was taken), and errors of the listener itself, which end the loop.
TEST(LocalSocket, PassingAcceptErrorsAreToldFromListenerErrors) {
  struct Case {
    int code;
    bool transient;
  };
  for (const Case& c : std::vector<Case>{{EINTR, true},
                                         {ECONNABORTED, true},
                                         {EMFILE, true},
                                         {ENFILE, true},
                                         {ENOBUFS, true},
                                         {ENOMEM, true},
                                         {EPROTO, true},
                                         {EPERM, true},
                                         {EBADF, false},
                                         {EINVAL, false},
                                         {ENOTSOCK, false},
                                         {EOPNOTSUPP, false},
                                         {EFAULT, false},
                                         {EAGAIN, false},
                                         {0, false}}) {
    EXPECT_EQ(is_transient_accept_error(IoError::from_errno(c.code)), c.transient)
        << std::strerror(c.code);
  }
  // Without an OS error there is nothing to go on from.
  EXPECT_FALSE(is_transient_accept_error(IoError(IoErrorKind::Other, "listener gone")));
  EXPECT_FALSE(is_transient_accept_error(IoError(IoErrorKind::Interrupted, "interrupted")));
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
  const std::string name = unique_socket_name("leak");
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
