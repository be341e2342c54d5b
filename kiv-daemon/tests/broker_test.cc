// The broker over a real local socket: handshake, dispatch, answers, sessions and their ends.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/json.h"
#include "base/thread.h"
#include "kiv-daemon/broker/broker.h"
#include "kiv-daemon/ipc/codec.h"
#include "kiv-daemon/ipc/msg.h"
#include "kiv-daemon/ipc/transport.h"
#include "testing/eventually.h"
#include "testing/local_socket.h"

namespace kiv::daemon {
namespace {

class BrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kiv-broker.XXXXXX";
    home_ = ::mkdtemp(tmpl);
    name_ = testing::unique_socket_name("broker");
    auto b = Broker::bind_with(name_, home_ / "daemon-effects.log", nullptr, 4096);
    ASSERT_TRUE(b) << b.error().message;
    broker_ = *b;
    spawn_detached("test-serve", [b = broker_, tid = serve_tid_] {
      tid->store(::gettid());
      (void)Broker::serve(b);
    });
  }
  void TearDown() override { std::filesystem::remove_all(home_); }

  // A raw brain connection that has sent its hello.
  platform::LocalStream client() {
    auto s = connect(name_);
    EXPECT_TRUE(s);
    EXPECT_TRUE(send_hello(*s, Role::Brain));
    return std::move(*s);
  }
  static void send(platform::LocalStream& s, std::string_view kind, std::string_view payload) {
    ASSERT_TRUE(write_frame(s, Envelope::make(kind, json::parse(payload).value())));
  }
  // The next frame that is not session output or size.
  static Envelope answer(platform::LocalStream& s) {
    for (;;) {
      auto env = read_frame(s);
      EXPECT_TRUE(env) << env.error().message;
      if (!env) return {};
      if (env->kind != "output" && env->kind != "size") return *env;
    }
  }
  static std::string error_of(platform::LocalStream& s) {
    Envelope e = answer(s);
    EXPECT_EQ(e.kind, "error") << json::dump(e.payload);
    return e.payload.value("message", std::string());
  }
  bool wait_for_sessions(size_t n) {
    return kiv::testing::eventually([&] { return broker_->session_count() == n; });
  }

  std::filesystem::path home_;
  std::string name_;
  std::shared_ptr<Broker> broker_;
  // The thread running this broker's accept loop (other tests' loops run on in this process).
  std::shared_ptr<std::atomic<pid_t>> serve_tid_ = std::make_shared<std::atomic<pid_t>>(0);
};

TEST_F(BrokerTest, AnswersEveryMalformedOrRefusedRequestAndGoesOn) {
  auto s = client();
  struct Case {
    std::string kind, payload, message;
    bool prefix = false;  // the text goes on with the system's own error
  };
  const std::vector<Case> cases = {
      {"Spawn", "{}", R"(unknown command kind "Spawn")"},
      {"hello", R"({"protocol_version":1,"role":"brain"})", R"(unknown command kind "hello")"},
      {"a\u0085\u009fb", "{}", R"(unknown command kind "a\u{85}\u{9f}b")"},
      {"spawn", R"({"rows":1,"cols":1})", "bad spawn payload: missing field `program`"},
      {"spawn", R"({"program":"x","rows":70000,"cols":1})",
       "bad spawn payload: invalid value: integer `70000`, expected u16"},
      {"spawn", R"(["x"])",
       "bad spawn payload: invalid length 2, expected struct SpawnReq with 8 elements"},
      {"spawn", R"({"program":"/nonexistent/program","rows":24,"cols":80})",
       "spawn failed: failed to spawn a child under the pty: ", true},
      {"kill", "null", "bad kill payload: invalid type: null, expected struct KillReq"},
      {"kill", R"({"session_id":99})", "no such session 99"},
      {"subscribe", R"({"session_id":99,"from_seq":0})", "no such session 99"},
      {"subscribe", R"({"session_id":1,"from_seq":0,"intent":"Control"})",
       "bad subscribe payload: unknown variant `Control`, expected one of `viewer`, `control`, "
       "`take`"},
      {"unsubscribe", R"({})", "bad unsubscribe payload: missing field `session_id`"},
      {"resize", R"({"session_id":99,"rows":1,"cols":1})", "no such session 99"},
      {"resize", R"({"session_id":1,"rows":1})", "bad resize payload: missing field `cols`"},
      {"input", R"({"session_id":1})", "bad input payload: missing field `data_b64`"},
      {"endpoint-input", R"({"data_b64":""})",
       "bad endpoint-input payload: missing field `endpoint`"},
      {"net-dial", R"({})", "bad net-dial payload: missing field `addr`"},
      {"net-dial", R"({"addr":null})",
       "net disabled: this broker was bound without a network host"},
      {"net-dial-loopback", "5", "net disabled: this broker was bound without a network host"},
      {"pair-join", R"({"subnet":"s"})", "bad pair-join payload: missing field `code`"},
      {"pair-join", R"({"subnet":"s","code":"c"})",
       "net disabled: this broker was bound without a network host"},
      {"net-stream-open", R"({"conn_id":-1})",
       "bad net-stream-open payload: invalid value: integer `-1`, expected u64"},
      {"net-stream-open", R"({"conn_id":1,"op_id":5})", "net disabled"},
      {"net-stream-send", R"({"stream_id":1,"data_b64":"AA"})",
       "bad net-stream-send base64: Invalid padding"},
      {"net-stream-send", R"({"stream_id":1,"data_b64":"AA==","op_id":3})", "net disabled"},
      {"net-streams", "null", "net disabled"},
      {"net-stream-subscribe", R"({"stream_id":1})",
       "bad net-stream-subscribe payload: missing field `from_seq`"},
      {"net-stream-subscribe", R"({"stream_id":1,"from_seq":0})", "net disabled"},
      {"net-presence-subscribe", R"([])",
       "bad net-presence-subscribe payload: invalid length 0, expected struct "
       "NetPresenceSubscribeReq with 1 element"},
      {"net-presence-subscribe", R"({"from_seq":0})", "net disabled"},
  };
  for (const Case& c : cases) {
    send(s, c.kind, c.payload);
    std::string got = error_of(s);
    // Exact unless the text ends in an OS error: "net disabled" and "net disabled: this broker
    // was bound without a network host" are told apart only so.
    if (c.prefix) got = got.substr(0, c.message.size());
    EXPECT_EQ(got, c.message) << c.kind << " " << c.payload;
  }
  // Nothing was journaled for the refused network operations.
  EXPECT_EQ(std::filesystem::file_size(home_ / "daemon-effects.log"), 0u);

  send(s, "net-status", "null");
  EXPECT_EQ(json::dump(answer(s).payload), R"({"enabled":false,"addr":null,"conn_count":0})");
  send(s, "brain-restart", "[1,2]");
  Envelope restarted = answer(s);
  EXPECT_EQ(restarted.kind, "brain-restarted");
  EXPECT_EQ(json::dump(restarted.payload), R"({"honored":false})");
  send(s, "sessions", "7");
  Envelope listed = answer(s);
  EXPECT_EQ(listed.kind, "sessions-reply");
  EXPECT_EQ(json::dump(listed.payload), R"({"sessions":[]})");
}

TEST_F(BrokerTest, BadHelloOrOversizedFrameEndsOnlyThatConnection) {
  {
    auto s = connect(name_);
    ASSERT_TRUE(s);
    send(*s, "input", "{}");  // not a hello: closed without an answer
    auto end = read_frame(*s);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().kind, IoErrorKind::UnexpectedEof);
  }
  {
    auto s = client();
    const uint8_t huge[4] = {0x01, 0x00, 0x00, 0x01};  // 16 MiB + 1
    ASSERT_TRUE(write_all(s, huge));
    EXPECT_FALSE(read_frame(s));
  }
  auto ok = client();
  send(ok, "sessions", "null");
  EXPECT_EQ(answer(ok).kind, "sessions-reply");
}

TEST_F(BrokerTest, SpawnListKillAndReap) {
  auto s = client();
  send(s, "spawn", R"({"program":"/bin/cat","rows":24,"cols":80,"endpoint":"ep"})");
  Envelope spawned = answer(s);
  ASSERT_EQ(spawned.kind, "spawned");
  EXPECT_EQ(spawned.payload["session_id"], 1);
  const uint32_t pid = spawned.payload["pid"].get<uint32_t>();
  EXPECT_EQ(broker_->session_pid(1), pid);
  send(s, "sessions", "null");
  EXPECT_EQ(
      json::dump(answer(s).payload),
      R"({"sessions":[{"session_id":1,"endpoint":"ep","resume_seq":0,"controller_by":null}]})");

  auto viewer = client();
  send(viewer, "subscribe", R"({"session_id":1,"from_seq":0,"intent":"viewer"})");
  Envelope sub = answer(viewer);
  EXPECT_EQ(json::dump(sub.payload), R"({"session_id":1,"role":"viewer"})");
  send(viewer, "resize", R"({"session_id":1,"rows":30,"cols":100})");
  EXPECT_EQ(error_of(viewer),
            "resize is controller-exclusive: only the interactive controller may resize");

  send(s, "kill", R"({"session_id":1})");
  for (auto* conn : {&s, &viewer}) {
    Envelope exit = answer(*conn);
    EXPECT_EQ(exit.kind, "exit");
    EXPECT_EQ(exit.payload["session_id"], 1);
    EXPECT_EQ(exit.payload["code"], 128 + SIGKILL);
  }
  EXPECT_TRUE(wait_for_sessions(0));
  send(s, "kill", R"({"session_id":1})");
  EXPECT_EQ(error_of(s), "no such session 1");
  // The next session gets the next id; a failed spawn consumed none.
  send(s, "spawn", R"({"program":"/nonexistent","rows":24,"cols":80})");
  (void)error_of(s);
  send(s, "spawn", R"({"program":"/bin/cat","rows":24,"cols":80})");
  EXPECT_EQ(answer(s).payload["session_id"], 2);
}

TEST_F(BrokerTest, AClosedControllerLeavesTheSessionRunningForTheNext) {
  {
    auto s = client();
    send(s, "spawn",
         R"({"program":"/bin/sh","args":["-c","echo hi; exec cat"],"rows":24,"cols":80})");
    ASSERT_EQ(answer(s).kind, "spawned");
  }
  auto next = client();
  send(next, "subscribe", R"({"session_id":1,"from_seq":0})");
  std::string text;
  bool subscribed = false;
  while (!subscribed || text.find("hi") == std::string::npos) {
    auto env = read_frame(next);
    ASSERT_TRUE(env);
    if (env->kind == "subscribed") {
      EXPECT_EQ(json::dump(env->payload), R"({"session_id":1,"role":"controller"})");
      subscribed = true;
    } else if (env->kind == "output") {
      // One decoded chunk: begin and end of the same vector.
      const auto data = decode_b64(env->payload["data_b64"].get<std::string>()).value();
      text.append(data.begin(), data.end());
    }
  }
  EXPECT_EQ(broker_->session_count(), 1u);
}

// A spawn that names a translation program: endpoint input reaches the session through the
// program's keys, and the program ends with the session. One that cannot start leaves the session
// without it: endpoint input is typed directly.
TEST_F(BrokerTest, SpawnWithATranslationProgramInjectsThroughIt) {
  const std::string pid_file = (home_ / "translator.pid").string();
  const std::string translator = (home_ / "translator").string();
  {
    std::ofstream f(translator);
    f << "#!/bin/sh\necho $$ > '" << pid_file << "'\n"
      << "while IFS= read -r line; do case \"$line\" in *'\"type\":\"event\"'*)\n"
      << R"(printf '{"text":"typed:"}\n{"key":"enter"}\n{"commit":true}\n';; esac; done)"
      << "\n";
  }
  ::chmod(translator.c_str(), 0755);

  auto s = client();
  // What the session printed, and the other frames, as they come.
  std::string text;
  std::vector<Envelope> others;
  auto read_until = [&](const std::function<bool()>& done) {
    while (!done()) {
      auto env = read_frame(s);
      if (!env) return false;
      if (env->kind == "output") {
        auto data = decode_b64(env->payload["data_b64"].get<std::string>()).value();
        text.append(data.begin(), data.end());
      } else if (env->kind != "size") {
        others.push_back(*env);
      }
    }
    return true;
  };
  auto printed = [&](const std::string& want) {
    return read_until([&] { return text.find(want) != std::string::npos; });
  };
  auto got_kind = [&](const std::string& kind) {
    return read_until([&] { return !others.empty() && others.back().kind == kind; });
  };
  for (const std::string& program : {translator, std::string("/nonexistent/translator")}) {
    const uint64_t id = broker_->next_session_id.load();
    send(s, "spawn",
         R"({"program":"/bin/sh","args":["-c","stty raw -echo; echo ready; exec cat"],)"
         R"("rows":24,"cols":80,"endpoint":"tr","translation_binary":)" +
             json::quote(program) + "}");
    ASSERT_TRUE(printed("ready")) << program;
    send(s, "endpoint-input",
         R"({"endpoint":"tr","data_b64":")" + encode_b64(std::string_view("xy")) + R"("})");
    // Through the program: its keys. Without one: the bytes themselves.
    ASSERT_TRUE(printed(program == translator ? "typed:\r" : "xy")) << program;
    EXPECT_EQ(text.find(program == translator ? "xy" : "typed:"), std::string::npos) << program;
    send(s, "kill", json::dump(json::Json{{"session_id", id}}));
    ASSERT_TRUE(got_kind("exit"));
    ASSERT_EQ(others.size(), 3u);
    EXPECT_EQ(others[0].kind, "spawned");
    EXPECT_EQ(json::dump(others[1].payload), R"({"endpoint":"tr","delivered":true})");
    EXPECT_TRUE(wait_for_sessions(0));
    text.clear();
    others.clear();
  }
  // The program ended with its session.
  std::ifstream in(pid_file);
  pid_t pid = 0;
  in >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(kiv::testing::eventually([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }));
}

#if defined(__x86_64__)
// `syscall_fd` is the thread's /proc syscall file, opened while descriptors were still free.
bool sleeping(int syscall_fd) {
  char buf[64] = {};
  if (::pread(syscall_fd, buf, sizeof buf - 1, 0) <= 0) return false;
  long nr = std::strtol(buf, nullptr, 10);
  return nr == 35 /* nanosleep */ || nr == 230 /* clock_nanosleep */;
}

// A connection on a raw socket whose reads give up after `limit`, so a broker that stopped
// accepting fails the test instead of hanging it.
struct FdStream : ByteReader, ByteWriter {
  int fd;
  explicit FdStream(int f) : fd(f) {}
  FdStream(const FdStream&) = delete;
  FdStream& operator=(const FdStream&) = delete;
  ~FdStream() override { ::close(fd); }
  void bound_reads(std::chrono::seconds limit) const {
    timeval tv{static_cast<time_t>(limit.count()), 0};
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
  }
  IoResult<size_t> read(std::span<uint8_t> b) override {
    ssize_t n = ::read(fd, b.data(), b.size());
    if (n < 0) return io_errno(errno);
    return static_cast<size_t>(n);
  }
  IoResult<size_t> write(std::span<const uint8_t> b) override {
    ssize_t n = ::write(fd, b.data(), b.size());
    if (n < 0) return io_errno(errno);
    return static_cast<size_t>(n);
  }
};

// A socket of this process and its address; connecting needs no further descriptor.
struct RawClient {
  FdStream stream;
  sockaddr_un addr{};
  explicit RawClient(const std::string& name)
      : stream(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    auto path = platform::local_socket_path(name);
    EXPECT_TRUE(path);
    addr.sun_family = AF_UNIX;
    if (path) std::strcpy(addr.sun_path, path->c_str());
    stream.bound_reads(std::chrono::seconds(10));
  }
  bool connect() {
    return ::connect(stream.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  // Hello, then "sessions": the broker's answer, or none within the read bound.
  std::optional<std::string> sessions_answer() {
    if (!send_hello(stream, Role::Brain)) return std::nullopt;
    if (!write_frame(stream, Envelope::make("sessions", Json()))) return std::nullopt;
    auto reply = read_frame(stream);
    if (!reply) return std::nullopt;
    return reply->kind;
  }
};

// Out of descriptors, accept fails with EMFILE: the loop pauses and accepts again once
// descriptors are free, instead of ending and leaving a daemon that no longer accepts. The
// connection that waited through the pause is served, and so is one made after it.
TEST_F(BrokerTest, AcceptGoesOnAfterRunningOutOfDescriptors) {
  auto s = client();  // a working connection first
  send(s, "sessions", "null");
  ASSERT_EQ(answer(s).kind, "sessions-reply");
  ASSERT_TRUE(kiv::testing::eventually([&] { return serve_tid_->load() != 0; }));
  const std::string serve = "/proc/self/task/" + std::to_string(serve_tid_->load());

  int syscall_fd = ::open((serve + "/syscall").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(syscall_fd, 0);
  // The second client's socket exists before the descriptors run out; its connect needs none.
  RawClient pending(name_);

  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  std::vector<int> filler;
  for (int f; filler.size() < 100000 && (f = ::dup(0)) >= 0;)
    filler.push_back(f);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(filler.back() + 1);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  ASSERT_TRUE(pending.connect());
  const bool paused = kiv::testing::eventually([&] { return sleeping(syscall_fd); });
  for (int f : filler)
    ::close(f);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  ::close(syscall_fd);
  EXPECT_TRUE(paused) << "the accept loop never hit the descriptor limit";

  // Once descriptors are free again the waiting connection is served...
  EXPECT_EQ(pending.sessions_answer(), "sessions-reply");
  // ...and the loop goes on accepting: a connection made after the pause is served too.
  for (int i = 0; i < 2; ++i) {
    RawClient later(name_);
    ASSERT_TRUE(later.connect());
    EXPECT_EQ(later.sessions_answer(), "sessions-reply")
        << "connection " << i << " after the pause";
  }
}
#endif

}  // namespace
}  // namespace kiv::daemon
