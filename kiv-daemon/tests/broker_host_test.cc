// The broker in a process of its own (tools/kiv-broker-host): killed mid-work and started again
// on the same data directory and name; many sessions come and go without leaving descriptors,
// threads, zombies or memory behind.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "broker_host.h"
#include "kiv-daemon/brain/brain.h"
#include "kiv-daemon/network/nethost.h"
#include "kiv-store/subnet.h"
#include "mesh_peer.h"
#include "net_test_util.h"
#include "platform/localsocket.h"
#include "platform/quic/endpoint_addr_json.h"
#include "testing/eventually.h"
#include "testing/local_socket.h"
#include "testing/sanitizer.h"
#include "testing/temp_dir.h"

namespace kiv::daemon {
namespace {

// The next event of kind E; others are skipped.
template <class E>
std::optional<E> next_of(Brain& brain) {
  for (;;) {
    auto ev = brain.next_event();
    if (!ev) {
      ADD_FAILURE() << ev.error().message;
      return std::nullopt;
    }
    if (auto* e = std::get_if<E>(&*ev)) return *e;
  }
}

// Waits for the acknowledgement of named input and for `text` in the output; the echo may come
// before the acknowledgement, so neither wait may pass over the other's event.
bool applied_and_echoed(Brain& brain, std::string_view text) {
  bool applied = false;
  std::string out;
  while (!applied || out.find(text) == std::string::npos) {
    auto ev = brain.next_event();
    if (!ev) {
      ADD_FAILURE() << ev.error().message;
      return false;
    }
    if (auto* a = std::get_if<AppliedEvent>(&*ev)) {
      EXPECT_TRUE(a->applied_now);
      applied = true;
    } else if (auto* o = std::get_if<OutputBytes>(&*ev)) {
      out.append(o->bytes.begin(), o->bytes.end());
    }
  }
  return true;
}

// An input request naming operation `op_id`, with an acknowledgement.
Json named_input(uint64_t sid, uint64_t op_id, std::string_view data_b64) {
  Json p = Json::object();
  p["session_id"] = sid;
  p["data_b64"] = std::string(data_b64);
  p["op_id"] = op_id;
  return p;
}

// Waits until `done` holds; false after a minute.
template <class Done>
bool eventually(Done done) {
  return kiv::testing::eventually(done, std::chrono::seconds(60));
}

TEST(BrokerHost, KilledAndRestartedOnTheSameNameAndDataDirectory) {
  kiv::testing::TempDir home;
  const std::string name = testing::unique_socket_name("host");
  pid_t host = start_host(name, home.path());
  {
    auto brain = Brain::connect(name, 1);
    ASSERT_TRUE(brain);
    auto session = brain->spawn(SpawnReq{"/bin/cat", {}, 24, 80, "", {}, {}, {}});
    ASSERT_TRUE(session) << session.error().message;
    ASSERT_TRUE(brain->send("input", named_input(*session, 5, "YmVmb3JlCg==")));  // "before\n"
    ASSERT_TRUE(applied_and_echoed(*brain, "before"));
    stop_host(host);  // mid-work: a session running, a brain connected
    // As if it had been killed while appending a record: a torn last line.
    std::ofstream(home.path() / "daemon-effects.log", std::ios::app)
        << "PENDING 0 7 net-dial\nDONE 0 7\nPENDING 0 8 net-di";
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
  // Named input was remembered in the old broker's memory only: the same name applies again.
  ASSERT_TRUE(brain->send("input", named_input(*session, 5, "YWZ0ZXIK")));  // "after\n"
  EXPECT_TRUE(applied_and_echoed(*brain, "after"));
  stop_host(host);
}

// 500 sessions spawned and killed, twice: afterwards the host holds the descriptors and threads it
// started with, no child (zombie or not), and the second round needed no more memory than the
// first.
TEST(BrokerHost, FiveHundredSessionsTwiceLeaveNothingBehind) {
  kiv::testing::TempDir home;
  const std::string name = testing::unique_socket_name("host");
  const pid_t host = start_host(name, home.path());
  auto brain = Brain::connect(name, 1);
  ASSERT_TRUE(brain);
  ASSERT_TRUE(brain->send("sessions", Json::object()));
  ASSERT_TRUE(next_of<SessionsReply>(*brain));  // its connection is served

  const size_t fds = entries(proc(host) / "fd");
  const size_t threads = entries(proc(host) / "task");
  constexpr size_t kBatch = 50;  // alive at once
  size_t rss[2] = {0, 0};
  for (size_t& rss_after : rss) {
    for (size_t batch = 0; batch < 500 / kBatch; ++batch) {
      std::vector<uint64_t> ids;
      for (size_t i = 0; i < kBatch; ++i) {
        auto sid = brain->spawn(SpawnReq{"cat", {}, 24, 80, "", {}, {}, {}});
        ASSERT_TRUE(sid) << sid.error().message;
        ids.push_back(*sid);
      }
      for (uint64_t sid : ids) {
        Json kill = Json::object();
        kill["session_id"] = sid;
        ASSERT_TRUE(brain->send("kill", kill));
      }
      for (size_t i = 0; i < kBatch; ++i)
        ASSERT_TRUE(next_of<ExitEvent>(*brain));
    }
    // Each session leaves the table after its exit; its threads end and its descriptors close as
    // the last holders let go.
    EXPECT_TRUE(eventually([&] {
      if (!brain->send("sessions", Json::object())) return false;
      auto reply = next_of<SessionsReply>(*brain);
      return reply && reply->sessions.empty();
    }));
    EXPECT_TRUE(eventually([&] { return entries(proc(host) / "fd") == fds; }))
        << entries(proc(host) / "fd") << " descriptors, " << fds << " before";
    EXPECT_TRUE(eventually([&] { return entries(proc(host) / "task") == threads; }))
        << entries(proc(host) / "task") << " threads, " << threads << " before";
    EXPECT_TRUE(eventually([&] { return children_of(host) == 0; }))
        << children_of(host) << " children left";
    rss_after = rss_kib(host);
  }
  // The first round warmed the allocator up.
  if (testing::kMemoryIsMeasurable) {
    EXPECT_LE(rss[1], rss[0] + 2048)
        << "after the first round " << rss[0] << " KiB, then " << rss[1];
  }
  stop_host(host);
}

// A raw client of the broker's socket: the bytes it sends, and how many of them the broker has
// not taken yet.
class RawClient {
 public:
  explicit RawClient(const std::string& name) {
    auto path = platform::local_socket_path(name);
    EXPECT_TRUE(path);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path->c_str());
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(RawClient&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Bytes sent that the broker has not read yet.
  int unread() const {
    int n = -1;
    ::ioctl(fd_, SIOCOUTQ, &n);
    return n;
  }

 private:
  int fd_ = -1;
};

// A frame length is a claim: a client that announces a 16 MiB body and sends one byte costs the
// broker little memory, however many do so at once, and what a client made the broker hold goes
// back to the system when the client leaves.
TEST(BrokerHost, AnnouncedFrameLengthsCostOnlyWhatArrives) {
  if (!testing::kMemoryIsMeasurable) GTEST_SKIP() << "memory is not measurable here";
  kiv::testing::TempDir home;
  const std::string name = testing::unique_socket_name("host");
  const pid_t host = start_host(name, home.path());
  // Stopped however the test ends.
  const std::unique_ptr<const pid_t, void (*)(const pid_t*)> stop(
      &host, [](const pid_t* p) { stop_host(*p); });
  const size_t threads = entries(proc(host) / "task");
  {
    auto brain = Brain::connect(name, 1);
    ASSERT_TRUE(brain);
    ASSERT_TRUE(brain->send("sessions", Json::object()));
    ASSERT_TRUE(next_of<SessionsReply>(*brain));
  }
  ASSERT_TRUE(eventually([&] { return entries(proc(host) / "task") == threads; }));
  const size_t before = rss_kib(host);
  constexpr size_t kBoundKib = 40 << 10;
  const std::string announce_full = std::string("\x01\x00\x00\x00", 4);  // 16 MiB follow

  {
    std::vector<RawClient> clients;
    for (int i = 0; i < 100; ++i) {
      clients.emplace_back(name);
      ASSERT_TRUE(clients.back().send(announce_full + "{"));
      ASSERT_TRUE(eventually([&] { return clients.back().unread() == 0; }));
      ASSERT_LE(rss_kib(host), before + kBoundKib)
          << "with " << i + 1 << " clients each inside a frame, " << before << " KiB before";
    }
  }
  EXPECT_TRUE(eventually([&] { return entries(proc(host) / "task") == threads; }));
  EXPECT_LE(rss_kib(host), before + kBoundKib)
      << "after the clients left, " << before << " KiB before";

  // Clients that did send 12 MiB of their bodies made the broker hold that much; once they are
  // gone, so is the memory.
  {
    std::vector<RawClient> clients;
    const std::string body(12 << 20, ' ');
    for (int i = 0; i < 8; ++i) {
      clients.emplace_back(name);
      ASSERT_TRUE(clients.back().send(announce_full + body));
      ASSERT_TRUE(eventually([&] { return clients.back().unread() == 0; }));
    }
  }
  EXPECT_TRUE(eventually([&] { return entries(proc(host) / "task") == threads; }));
  EXPECT_LE(rss_kib(host), before + kBoundKib)
      << "after the clients that sent 96 MiB left, " << before << " KiB before";
}

}  // namespace
}  // namespace kiv::daemon

namespace kiv::daemon {
namespace {

// A raw brain connection to a broker host, for the network requests.
struct RawBrain {
  static platform::LocalStream open(const std::string& name) {
    auto s = connect(name);
    if (!s) throw std::runtime_error(s.error().message);
    return std::move(*s);
  }
  explicit RawBrain(const std::string& name) : stream(open(name)) {
    EXPECT_TRUE(send_hello(stream, Role::Brain));
  }
  void send(std::string_view kind, const json::Json& payload) {
    ASSERT_TRUE(write_frame(stream, Envelope::make(kind, payload)));
  }
  Envelope answer() {
    auto env = read_frame(stream);
    EXPECT_TRUE(env);
    return env ? *env : Envelope{};
  }
  Envelope ask(std::string_view kind, const json::Json& payload) {
    send(kind, payload);
    return answer();
  }
  platform::LocalStream stream;
};

const EnvPairs kLoopbackHost = {{"KIV_NET_BIND", "127.0.0.1:0"}};

uint32_t file_mode(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(BrokerHostNet, KivNetBindGivesAHostWhoseNodeIdSurvivesARestart) {
  testing::TempDir home;
  const std::string name = testing::unique_socket_name("host");
  pid_t host = start_host(name, home.path(), kLoopbackHost);
  std::string node_id;
  {
    RawBrain brain(name);
    Envelope status = brain.ask("net-status", nullptr);
    ASSERT_EQ(status.kind, "net-status-reply");
    EXPECT_EQ(status.payload.at("enabled"), true);
    node_id = status.payload.at("node_id_hex").get<std::string>();
    EXPECT_EQ(node_id.size(), 64u);

    Envelope dialed = brain.ask("net-dial-loopback", nullptr);
    ASSERT_EQ(dialed.kind, "net-dialed");
    EXPECT_EQ(dialed.payload.at("remote_id_hex"), node_id);
    Envelope opened = brain.ask("net-stream-open", {{"conn_id", dialed.payload.at("conn_id")}});
    ASSERT_EQ(opened.kind, "net-stream-opened");
    const uint64_t far = opened.payload.at("stream_id").get<uint64_t>() - 1;
    brain.send("net-stream-send", {{"stream_id", opened.payload.at("stream_id")},
                                   {"data_b64", "aGVsbG8="},
                                   {"finish", true}});
    brain.send("net-stream-subscribe", {{"stream_id", far}, {"from_seq", 0}});
    EXPECT_EQ(BrainPipe::describe(brain.answer()), "data:" + std::to_string(far) + ":0:hello");
    EXPECT_EQ(BrainPipe::describe(brain.answer()), "eof:" + std::to_string(far) + ":1");
  }
  const auto key = home.path() / "identity" / "endpoint-key";
  EXPECT_EQ(std::filesystem::file_size(key), 32u);
  EXPECT_EQ(file_mode(key), 0600u);
  EXPECT_EQ(file_mode(key.parent_path()), 0700u);
  stop_host(host);

  host = start_host(name, home.path(), kLoopbackHost);
  RawBrain brain(name);
  Envelope status = brain.ask("net-status", nullptr);
  EXPECT_EQ(status.payload.at("node_id_hex"), node_id);
  stop_host(host);
}

TEST(BrokerHostNet, AnAddressThatCannotBeBoundEndsTheHostWithItsText) {
  testing::TempDir home;
  const std::string tools = testing::tools_dir();
  for (const char* bind : {"not an address", "192.0.2.1:0"}) {
    const std::string cmd = "KIV_HOME='" + home.path().string() + "' KIV_NET_BIND='" + bind + "' " +
                            tools + "/kiv-broker-host " + testing::unique_socket_name("host") +
                            " 2>&1";
    FILE* out = ::popen(cmd.c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::string text;
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, out))
      text.append(buf, n);
    const int status = ::pclose(out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << bind;
    EXPECT_TRUE(text.starts_with("endpoint bind failed: ")) << text;
    EXPECT_EQ(text.find("ready"), std::string::npos) << text;
  }
}

// A dialed peer is kept only when it proves a subnet this machine holds.
TEST(BrokerHostNet, ADialKeepsOnlyAPeerThatProvesAHeldSubnet) {
  testing::TempDir home;
  const std::vector<uint8_t> seed(store::kSeedBytes, 7);
  {
    testing::ScopedEnv env("KIV_HOME", home.path().string());
    store::SubnetStore subnets;
    std::array<uint8_t, store::kSeedBytes> bytes{};
    std::copy(seed.begin(), seed.end(), bytes.begin());
    ASSERT_TRUE(store::create_subnet(subnets, "home", bytes, 3));
    ASSERT_TRUE(store::save_subnets(*store::lock_stores(), subnets));
  }
  const std::string name = testing::unique_socket_name("host");
  const pid_t host = start_host(name, home.path(), kLoopbackHost);
  RawBrain brain(name);

  auto peer_with = [&](std::vector<uint8_t> bytes) {
    std::vector<SubnetSeed> seeds(1);
    seeds[0].name = "home";
    seeds[0].seed = SeedBytes(bytes);
    seeds[0].epoch = 3;
    MeshPeer::Options o;
    o.prove = std::move(seeds);
    return std::make_unique<MeshPeer>(std::move(o));
  };
  auto member = peer_with(seed);
  Envelope kept = brain.ask("net-dial", {{"addr", quic::to_json(member->addr())}});
  EXPECT_EQ(kept.kind, "net-dialed") << json::dump(kept.payload);

  auto stranger = peer_with(std::vector<uint8_t>(store::kSeedBytes, 9));
  Envelope refused = brain.ask("net-dial", {{"addr", quic::to_json(stranger->addr())}});
  ASSERT_EQ(refused.kind, "error");
  EXPECT_EQ(refused.payload.at("message"), "seed-proof failed: peer is not a subnet member");
  stop_host(host);
}

// Asked to stop, the host ends of its own accord and takes its socket file with it, so hosts that
// come and go leave nothing in the runtime directory.
TEST(BrokerHost, StopSignalsEndTheHostAndRemoveItsSocketFile) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    kiv::testing::TempDir home;
    const std::string name = testing::unique_socket_name("host");
    const pid_t host = start_host(name, home.path());
    auto path = platform::local_socket_path(name);
    ASSERT_TRUE(path);
    ASSERT_TRUE(std::filesystem::exists(*path));
    {
      auto brain = Brain::connect(name, 1);
      ASSERT_TRUE(brain);
      ASSERT_TRUE(brain->spawn(SpawnReq{"/bin/cat", {}, 24, 80, "", {}, {}, {}}));
      ASSERT_EQ(::kill(host, sig), 0);
      int status = 0;
      ASSERT_EQ(::waitpid(host, &status, 0), host);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
    EXPECT_FALSE(std::filesystem::exists(*path));
  }
}

}  // namespace
}  // namespace kiv::daemon
