// Subscribers end to end: a broker in this process, brains on real local sockets, children on
// real ptys. Who becomes what, resize, unsubscribe, and clients that stop reading.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/json.h"
#include "base/memstream.h"
#include "base/strcat.h"
#include "base/thread.h"
#include "kiv-daemon/broker/attach.h"
#include "kiv-daemon/broker/broker.h"
#include "kiv-daemon/broker/handlers.h"
#include "kiv-daemon/broker/output_log.h"
#include "kiv-daemon/broker/subscribe.h"
#include "kiv-daemon/ipc/codec.h"
#include "kiv-daemon/ipc/msg.h"
#include "kiv-daemon/ipc/transport.h"
#include "kiv-store/info.h"
#include "kiv-store/perch.h"
#include "kiv-term/pty.h"
#include "platform/pty.h"
#include "testing/eventually.h"
#include "testing/local_socket.h"
#include "testing/temp_dir.h"

namespace kiv::daemon {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// No output frame is longer: 8192 bytes as base64 and the envelope around them.
constexpr size_t kMaxOutputFrame = 4 + 11000;

// A clock that moves only when the test says so.
struct TestClock {
  std::atomic<int64_t> offset_ms{0};
  Instant now() const { return Instant{} + std::chrono::hours(1) + milliseconds(offset_ms.load()); }
};

// One raw brain connection.
class Brain {
 public:
  explicit Brain(const std::string& name) {
    auto s = connect(name);
    EXPECT_TRUE(s) << s.error().message;
    stream_.emplace(std::move(*s));
    EXPECT_TRUE(send_hello(*stream_, Role::Brain));
  }

  void send(std::string_view kind, const Json& payload) {
    ASSERT_TRUE(write_frame(*stream_, Envelope::make(kind, payload)));
  }

  Envelope next() {
    auto env = read_frame(*stream_);
    EXPECT_TRUE(env) << env.error().message;
    if (!env) return Envelope::make("<end>", nullptr);
    note(*env);
    return *env;
  }

  // Reads until a frame of `kind`; every output on the way is noted.
  Envelope until(std::string_view kind) {
    for (;;) {
      Envelope env = next();
      if (env.kind == kind || env.kind == "<end>") return env;
    }
  }

  // The next frame that is not output; "size" frames are kept in `sizes`.
  Envelope answer() {
    for (;;) {
      Envelope env = next();
      if (env.kind != "output" && env.kind != "size") return env;
    }
  }

  // Reads until the output seen so far holds `text`; false at the end of the stream or at an
  // eviction, after which no more output comes.
  bool until_output(std::string_view text) {
    while (output.find(text) == std::string::npos) {
      const std::string kind = next().kind;
      if (kind == "<end>" || kind == "viewer_evicted") return false;
    }
    return true;
  }

  uint64_t subscribe(uint64_t sid, uint64_t from, std::string_view intent,
                     std::optional<std::string> by, std::string* role,
                     std::string* busy_by = nullptr) {
    Json p = {{"session_id", sid}, {"from_seq", from}, {"intent", std::string(intent)}};
    if (by) p["by"] = *by;
    send("subscribe", p);
    Envelope env = answer();
    EXPECT_EQ(env.kind, "subscribed") << json::dump(env.payload);
    *role = env.payload.value("role", std::string());
    if (busy_by) *busy_by = env.payload.value("by", std::string());
    return env.payload.value("session_id", uint64_t{0});
  }

  std::string error() {
    Envelope env = answer();
    EXPECT_EQ(env.kind, "error") << json::dump(env.payload);
    return env.payload.value("message", std::string());
  }

  // What a brain that never read finds once it reads: the frames until the broker cut the
  // connection off, or through "viewer_evicted" for a viewer evicted before its writer blocked
  // (its connection stays open).
  struct Backlog {
    size_t whole = 0;      // frames received whole
    bool evicted = false;  // ended by "viewer_evicted"
    size_t cut = 0;        // bytes of a frame cut off by the end of the stream
  };
  Backlog read_backlog() {
    Backlog got;
    std::string all;
    size_t at = 0;
    uint8_t buf[65536];
    for (;;) {
      while (all.size() - at >= 4) {
        const auto* p = reinterpret_cast<const uint8_t*>(all.data() + at);
        const uint32_t len = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) |
                             (uint32_t{p[2]} << 8) | uint32_t{p[3]};
        if (all.size() - at - 4 < len) break;
        MemReader r(all.substr(at, 4 + size_t{len}));
        auto env = read_frame(r);
        EXPECT_TRUE(env) << env.error().message;
        if (!env) return got;
        ++got.whole;
        at += 4 + size_t{len};
        if (env->kind == "viewer_evicted") {
          got.evicted = true;
          return got;
        }
      }
      auto n = stream_->read(buf);
      if (!n || *n == 0) {
        got.cut = all.size() - at;
        return got;
      }
      all.append(reinterpret_cast<const char*>(buf), *n);
    }
  }

  // Output received, in order of arrival; the numbers must run without gaps.
  std::string output;
  std::vector<uint64_t> seqs;
  std::vector<std::string> sizes;  // "RxC"
  bool contiguous = true;

 private:
  void note(const Envelope& env) {
    if (env.kind == "output") {
      const uint64_t seq = env.payload["seq"].get<uint64_t>();
      if (!seqs.empty() && seq != seqs.back() + 1) contiguous = false;
      seqs.push_back(seq);
      auto bytes = decode_b64(env.payload["data_b64"].get<std::string>());
      EXPECT_TRUE(bytes);
      output.append(bytes->begin(), bytes->end());
    } else if (env.kind == "size") {
      sizes.push_back(str_cat(env.payload["rows"].get<int>(), "x", env.payload["cols"].get<int>()));
    }
  }

  std::optional<platform::LocalStream> stream_;
};

Json input_payload(uint64_t sid, std::string_view text) {
  return {{"session_id", sid},
          {"data_b64",
           encode_b64(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()))}};
}

class SubscribeTest : public ::testing::Test {
 protected:
  void bind(BrokerOptions options = {}) {
    name_ = testing::unique_socket_name("subscribe");
    auto b = Broker::bind_with(name_, home_.home() / "daemon-effects.log", nullptr, 4096,
                               std::move(options));
    ASSERT_TRUE(b) << b.error().message;
    broker_ = *b;
    spawn_detached("test-serve", [b = broker_] { (void)Broker::serve(b); });
  }

  // An instance directory with a status record, for a session spawned with this endpoint.
  std::filesystem::path make_instance(const std::string& endpoint) {
    auto dir = store::instance_dir(endpoint);
    EXPECT_TRUE(dir);
    std::filesystem::create_directories(*dir);
    store::InfoJson info;
    info.id = endpoint;
    info.state = "running";
    EXPECT_TRUE(store::write_info(*dir, info));
    return *dir;
  }

  uint64_t spawn(Brain& b, std::vector<std::string> argv, const std::string& endpoint = "") {
    Json p = {{"program", argv[0]},
              {"args", std::vector<std::string>(argv.begin() + 1, argv.end())},
              {"rows", 24},
              {"cols", 80}};
    if (!endpoint.empty()) p["endpoint"] = endpoint;
    b.send("spawn", p);
    Envelope env = b.answer();
    EXPECT_EQ(env.kind, "spawned") << json::dump(env.payload);
    return env.payload.value("session_id", uint64_t{0});
  }

  // A session of `cat` whose controller is `b`, by the name `by`.
  uint64_t spawn_controlled_by(Brain& b, const std::string& by) {
    const uint64_t sid = spawn(b, {"cat"});
    std::string role;
    b.subscribe(sid, 0, "control", by, &role);
    EXPECT_EQ(role, "controller");
    return sid;
  }

  std::optional<std::string> controller_by(Brain& b, uint64_t sid) {
    b.send("sessions", Json::object());
    Envelope env = b.answer();
    EXPECT_EQ(env.kind, "sessions-reply");
    for (const auto& s : env.payload["sessions"]) {
      if (s["session_id"] == sid) {
        if (s["controller_by"].is_null()) return std::nullopt;
        return s["controller_by"].get<std::string>();
      }
    }
    ADD_FAILURE() << "session " << sid << " not listed";
    return std::nullopt;
  }

  template <class Pred>
  static bool eventually(Pred pred) {
    return kiv::testing::eventually(pred, seconds(60));
  }

  kiv::testing::TempHome home_;
  std::string name_;
  std::shared_ptr<Broker> broker_;
};

TEST_F(SubscribeTest, AttachRulesResizeAndUnsubscribeOverTheSocket) {
  bind();
  Brain a(name_);
  const uint64_t sid = spawn(a, {"cat"});
  a.send("input", input_payload(sid, "hello\n"));
  a.until_output("hello\r\nhello\r\n");  // the terminal's echo, then cat's
  ASSERT_TRUE(a.contiguous);
  EXPECT_EQ(a.seqs.front(), 0u);

  // A viewer from 0: "size" first, then the whole history.
  Brain v(name_);
  std::string role, by;
  EXPECT_EQ(v.subscribe(sid, 0, "viewer", std::nullopt, &role), sid);
  EXPECT_EQ(role, "viewer");
  v.until_output("hello\r\nhello\r\n");
  EXPECT_EQ(v.sizes, (std::vector<std::string>{"24x80"}));
  EXPECT_EQ(v.seqs, a.seqs);

  // The spawner has no name: a named "control" replaces it silently.
  Brain c(name_);
  c.subscribe(sid, UINT64_MAX, "control", "c", &role);
  EXPECT_EQ(role, "controller");
  EXPECT_EQ(controller_by(a, sid), "c");  // and "a" got nothing but this answer

  Brain d(name_);
  d.subscribe(sid, UINT64_MAX, "take", "d", &role);
  EXPECT_EQ(role, "took_control");
  Envelope displaced = c.answer();
  EXPECT_EQ(displaced.kind, "displaced");
  EXPECT_EQ(json::dump(displaced.payload), str_cat(R"({"session_id":)", sid, R"(,"by":"d"})"));

  Brain e(name_);
  e.subscribe(sid, UINT64_MAX, "control", "e", &role, &by);
  EXPECT_EQ(role, "busy_controlled");
  EXPECT_EQ(by, "d");
  e.subscribe(sid, UINT64_MAX, "control", std::nullopt, &role);
  EXPECT_EQ(role, "viewer");

  // Only the controller resizes; viewers get "size", the controller nothing.
  v.send("resize", {{"session_id", sid}, {"rows", 30}, {"cols", 100}});
  EXPECT_EQ(v.error(), kResizeNotController);
  d.send("resize", {{"session_id", sid}, {"rows", 30}, {"cols", 100}});
  EXPECT_EQ(controller_by(d, sid), "d");  // no reply came before this answer
  EXPECT_TRUE(d.sizes.empty());
  while (v.sizes.size() < 2)
    v.next();
  while (e.sizes.size() < 2)
    e.next();
  EXPECT_EQ(v.sizes, (std::vector<std::string>{"24x80", "30x100"}));
  EXPECT_EQ(e.sizes, (std::vector<std::string>{"24x80", "30x100"}));

  // Unsubscribing drops every subscription of that connection; no reply.
  d.send("unsubscribe", {{"session_id", sid}});
  EXPECT_EQ(controller_by(d, sid), std::nullopt);
  d.send("unsubscribe", {{"session_id", 999}});
  EXPECT_EQ(controller_by(d, sid), std::nullopt);

  // The subscribers of the moment get "exit"; the session is reaped.
  a.send("kill", {{"session_id", sid}});
  for (Brain* b : {&v, &e}) {
    Envelope exit = b->until("exit");
    EXPECT_EQ(exit.payload.value("session_id", uint64_t{0}), sid);
  }
  EXPECT_TRUE(eventually([&] { return broker_->session_count() == 0; }));
}

TEST_F(SubscribeTest, ViewerCapAppliesToViewerRequestsOnly) {
  bind();
  Brain a(name_);
  const uint64_t sid = spawn_controlled_by(a, "owner");
  std::string role, by;
  Brain v(name_);
  for (size_t i = 0; i < kViewerCap; ++i) {
    v.subscribe(sid, 0, "viewer", std::nullopt, &role);
    ASSERT_EQ(role, "viewer") << i;
  }
  v.subscribe(sid, 0, "viewer", "x", &role, &by);
  EXPECT_EQ(role, "busy_controlled");
  EXPECT_EQ(by, "viewer cap reached");
  v.subscribe(sid, 0, "control", std::nullopt, &role);
  EXPECT_EQ(role, "viewer");

  // Every one of those subscriptions gets "size" and then each chunk once.
  const int subs = static_cast<int>(kViewerCap) + 1;
  a.send("input", input_payload(sid, "x\n"));
  std::map<uint64_t, std::pair<int, std::string>> chunks;  // copies and bytes, by number
  auto complete = [&] {
    std::string all;
    for (const auto& [seq, c] : chunks) {
      if (c.first != subs) return false;
      all += c.second;
    }
    return all.find("x\r\nx\r\n") != std::string::npos;
  };
  while (!complete()) {
    Envelope env = v.next();
    if (env.kind != "output") continue;
    auto& c = chunks[env.payload["seq"].get<uint64_t>()];
    if (c.first++ == 0) {
      auto bytes = decode_b64(env.payload["data_b64"].get<std::string>());
      c.second.assign(bytes->begin(), bytes->end());
    }
  }
  EXPECT_EQ(v.sizes.size(), kViewerCap + 1);
}

// The ids of this process's threads.
std::set<std::string> thread_ids() {
  std::set<std::string> ids;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    ids.insert(task.path().filename().string());
  return ids;
}

// The threads of `now` that `then` did not have: those started in between. Threads of earlier
// tests that end meanwhile are not among them, as they would be in a difference of two counts.
// (Thread ids are handed out in increasing order and wrap only after the system's pid_max, so no
// id is reused within one test.)
std::vector<std::string> started_since(const std::set<std::string>& then,
                                       const std::set<std::string>& now) {
  std::vector<std::string> started;
  std::set_difference(now.begin(), now.end(), then.begin(), then.end(),
                      std::back_inserter(started));
  return started;
}

// The names of the threads with these ids that still run, for a failure's message.
std::string thread_names(const std::vector<std::string>& ids) {
  std::string names;
  for (const std::string& id : ids) {
    std::string comm = testing::read_text("/proc/self/task/" + id + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    names += str_cat(names.empty() ? "" : ", ", id, " ", comm);
  }
  return names;
}

// One client repeating "control" without a name on a session whose controller has one: each
// such request used to start a viewer and its writer thread, without end. Past 32 the answer is
// the viewer cap's, no thread starts, and the broker serves on.
TEST_F(SubscribeTest, ANamelessControlFloodEndsInRefusalsWithTheThreadCountFlat) {
  bind();
  Brain owner(name_);
  const uint64_t sid = spawn_controlled_by(owner, "owner");
  std::string role, by;

  const std::set<std::string> before = thread_ids();
  {
    Brain flood(name_);
    for (size_t i = 0; i < kNamelessViewerCap; ++i) {
      flood.subscribe(sid, 0, i % 2 ? "take" : "control", std::nullopt, &role);
      ASSERT_EQ(role, "viewer") << i;
    }
    const std::set<std::string> at_cap = thread_ids();
    // One writer each, and the flood's handler.
    EXPECT_GE(started_since(before, at_cap).size(), kNamelessViewerCap);
    for (int i = 0; i < 500; ++i) {
      flood.subscribe(sid, 0, i % 2 ? "take" : "control", std::nullopt, &role, &by);
      ASSERT_EQ(role, "busy_controlled") << i;
      ASSERT_EQ(by, "viewer cap reached") << i;
    }
    const std::vector<std::string> more = started_since(at_cap, thread_ids());
    EXPECT_LE(more.size(), 2u) << thread_names(more);
    // Others are served meanwhile, and the owner keeps control.
    Brain other(name_);
    EXPECT_EQ(controller_by(other, sid), "owner");
  }
  // The flood's viewers and their writers end with its connection.
  EXPECT_TRUE(eventually([&] { return started_since(before, thread_ids()).empty(); }))
      << thread_names(started_since(before, thread_ids()));
  Brain again(name_);
  again.subscribe(sid, 0, "control", std::nullopt, &role);
  EXPECT_EQ(role, "viewer");
}

// A pty whose resize fails: the controller is told "resize failed: {}" and the size stays.
class UnresizableSystem : public platform::PtySystem {
 public:
  platform::PtyResult<platform::PtyPair> openpty(platform::PtySize size) override {
    auto pair = platform::native_pty_system().openpty(size);
    if (pair) pair->master = std::make_unique<Master>(std::move(pair->master));
    return pair;
  }

 private:
  struct Master : platform::MasterPty {
    explicit Master(std::unique_ptr<platform::MasterPty> m) : inner(std::move(m)) {}
    platform::PtyResult<std::unique_ptr<ByteReader>> try_clone_reader() const override {
      return inner->try_clone_reader();
    }
    platform::PtyResult<std::unique_ptr<ByteWriter>> take_writer() override {
      return inner->take_writer();
    }
    platform::PtyResult<void> resize(platform::PtySize) override {
      return tl::unexpected(std::string("resize pty: Inappropriate ioctl for device"));
    }
    void hang_up(size_t drain_bytes) override { inner->hang_up(drain_bytes); }
    std::unique_ptr<platform::MasterPty> inner;
  };
};

// Keeps the writers' arguments instead of starting threads.
struct KeptWritersEnv : OutputLogEnv {
  Instant now() override { return Instant{}; }
  void start_viewer_writer(ViewerWriterArgs args) override { viewers.push_back(std::move(args)); }
  void start_controller_writer(ControllerWriterArgs args) override {
    controllers.push_back(std::move(args));
  }
  void set_driven_by(std::string_view, const std::optional<std::string>&) override {}
  void set_viewer_count(std::string_view, size_t) override {}
  std::vector<ViewerWriterArgs> viewers;
  std::vector<ControllerWriterArgs> controllers;
};

TEST_F(SubscribeTest, AFailedPtyResizeIsAnsweredAndChangesNothing) {
  bind();
  UnresizableSystem system;
  auto pty = term::PtySession::spawn_command(platform::CommandBuilder("cat"),
                                             term::TermSize::new_(24, 80), system);
  ASSERT_TRUE(pty) << pty.error().to_string();
  auto env = std::make_shared<KeptWritersEnv>();
  auto log = std::make_shared<Guarded<OutputLog>>(9, 16, "", 24, 80, env);
  const ConnRef controller =
      std::make_shared<ConnWriter>(platform::LocalSendHalf(nullptr), milliseconds(0));
  {
    MutexLock lock(log->mu);
    log->value.set_controller(controller, std::nullopt, 0);
    log->value.add_viewer(
        std::make_shared<ConnWriter>(platform::LocalSendHalf(nullptr), milliseconds(0)), 0);
  }
  {
    MutexLock lock(broker_->sessions->mu);
    broker_->sessions->entries[9] = SessionEntry{*pty, nullptr, nullptr, log, "", nullptr};
  }

  auto result = handle_resize(
      *broker_,
      Envelope::make("resize", json::parse(R"({"session_id":9,"rows":30,"cols":100})").value()),
      controller);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "resize failed: surface i/o failed: resize pty: Inappropriate ioctl for device");
  {
    MutexLock lock(log->mu);
    EXPECT_EQ(log->value.rows(), 24);
    EXPECT_EQ(log->value.cols(), 80);
  }
  EXPECT_FALSE(env->viewers[0].rx.try_receive().has_value());  // no "size" for the viewer

  {
    MutexLock lock(broker_->sessions->mu);
    broker_->sessions->entries.erase(9);
  }
  (*pty)->kill();
  EXPECT_TRUE((*pty)->wait());
}

// A viewer that stops reading is evicted once its queue is full; the others keep receiving every
// chunk. When it reads again it finds what was queued for it, then "viewer_evicted", then nothing.
TEST_F(SubscribeTest, ViewerThatStopsReadingIsEvictedOthersReceiveEverything) {
  BrokerOptions options;
  options.send_timeout = seconds(120);  // the stalled viewer's writer waits for it to read again
  bind(options);
  const auto dir = make_instance("inst");
  Brain a(name_);
  // One block of about 60 kB per line of input, passed on in pieces of the terminal's buffer
  // size (no output processing), so the reading viewer never falls a queue behind.
  const uint64_t sid = spawn(a,
                             {"sh", "-c",
                              "stty -opost && while read n; do yes 0123456789abcdef | "
                              "head -c 60000; echo END$n; done"},
                             "inst");
  a.send("unsubscribe", {{"session_id", sid}});  // the spawner only sends input here
  Brain slow(name_), good(name_);
  std::string role;
  slow.subscribe(sid, 0, "viewer", std::nullopt, &role);
  good.subscribe(sid, 0, "viewer", std::nullopt, &role);
  auto viewer_count = [&] {
    return store::read_info(dir).value_or(store::InfoJson{}).viewer_count;
  };
  EXPECT_EQ(viewer_count(), 2u);

  int block = 0;
  while (viewer_count() == 2u && block < 200) {
    a.send("input", input_payload(sid, str_cat(block, "\n")));
    ASSERT_TRUE(good.until_output(str_cat("END", block, "\n")));
    ++block;
  }
  ASSERT_EQ(viewer_count(), 1u) << "not evicted after " << block << " blocks";
  a.send("input", input_payload(sid, "last\n"));
  ASSERT_TRUE(good.until_output("ENDlast\n"));
  EXPECT_TRUE(good.contiguous);
  EXPECT_EQ(good.seqs.front(), 0u);

  Envelope env = slow.until("viewer_evicted");
  EXPECT_EQ(json::dump(env.payload), str_cat(R"({"session_id":)", sid, "}"));
  EXPECT_TRUE(slow.contiguous);
  EXPECT_EQ(slow.seqs.front(), 0u);
  EXPECT_LT(slow.seqs.back(), good.seqs.back());
  slow.send("sessions", Json::object());
  EXPECT_EQ(slow.next().kind, "sessions-reply");  // no output after "viewer_evicted"

  a.send("kill", {{"session_id", sid}});
  good.until("exit");
  EXPECT_TRUE(eventually([&] { return broker_->session_count() == 0; }));
}

// A controller that never reads loses control by the stall rule: the clock is the test's, so
// only a chunk that finds its queue full 5 seconds after its last accepted one drops it.
TEST_F(SubscribeTest, NeverReadingControllerIsDroppedByTheStallRule) {
  auto clock = std::make_shared<TestClock>();
  BrokerOptions options;
  options.send_timeout = seconds(120);  // its writer stays blocked: only the stall rule acts
  options.output_clock = [clock] { return clock->now(); };
  bind(options);
  const auto dir = make_instance("inst");
  Brain a(name_);
  // Far more chunks than the controller's queue holds, then one line per line of input.
  const auto done = home_.dir().path() / "burst-done";
  const uint64_t sid = spawn(a,
                             {"sh", "-c",
                              "read x; head -c 50000000 /dev/zero; touch " + done.string() +
                                  "; while read n; do echo tick$n; done"},
                             "inst");
  Brain slow(name_);
  std::string role;
  slow.subscribe(sid, 0, "control", "slow", &role);
  ASSERT_EQ(role, "controller");
  EXPECT_EQ(store::read_info(dir)->driven_by, "slow");
  a.send("input", input_payload(sid, "go\n"));
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(done); }));
  // Its queue is full now, chunks are lost for it, and yet it stays: no time has passed.
  EXPECT_EQ(controller_by(a, sid), "slow");

  auto next_seq = [&] {
    std::shared_ptr<Guarded<OutputLog>> log;
    {
      MutexLock lock(broker_->sessions->mu);
      log = broker_->sessions->entries.at(sid).log;
    }
    MutexLock lock(log->mu);
    return log->value.next_seq();
  };
  // 5 seconds pass; the next chunk that finds the queue full drops the controller. The output
  // reader drops it once it has let go of the log after the append, so the test waits for the
  // drop after it has seen the chunk numbered.
  clock->offset_ms += 5000;
  const uint64_t before = next_seq();
  a.send("input", input_payload(sid, "1\n"));
  ASSERT_TRUE(eventually([&] { return next_seq() > before; }));
  EXPECT_TRUE(eventually([&] { return !controller_by(a, sid).has_value(); }));
  EXPECT_TRUE(eventually([&] { return !store::read_info(dir)->driven_by.has_value(); }));

  // The session goes on: a new viewer gets the live output, and "exit" at the end.
  Brain v(name_);
  v.subscribe(sid, UINT64_MAX, "viewer", std::nullopt, &role);
  a.send("input", input_payload(sid, "after\n"));
  v.until_output("tickafter");
  a.send("kill", {{"session_id", sid}});
  v.until("exit");
  EXPECT_TRUE(eventually([&] { return broker_->session_count() == 0; }));
}

// Brains that never read, with a short send timeout: each one's writer gives up on its blocked
// write and its connection is shut down, leaving whole frames and at most one cut-off frame at
// the end of its stream (unless the viewer was evicted before its writer ever blocked: then its
// stream ends with "viewer_evicted"). The one brain that reads receives every chunk, and "exit"
// after a kill.
TEST_F(SubscribeTest, BrainsThatNeverReadDoNotHoldUpTheOthers) {
  BrokerOptions options;
  options.send_timeout = milliseconds(300);
  bind(options);
  Brain a(name_);  // the spawner stays the controller and never reads
  // Without output processing the terminal passes each block on in pieces of its buffer's size,
  // not a line at a time, so a block stays far below what a viewer's queue holds and the reading
  // viewer is never evicted, however slowly it reads.
  const uint64_t sid = spawn(a, {"sh", "-c",
                                 "stty -opost && while read n; do yes 0123456789abcdef | "
                                 "head -c 60000; echo END$n; done"});
  Brain slow(name_), good(name_);
  std::string role;
  slow.subscribe(sid, 0, "viewer", std::nullopt, &role);
  good.subscribe(sid, 0, "viewer", std::nullopt, &role);
  for (int block = 0; block < 40; ++block) {
    good.send("input", input_payload(sid, str_cat(block, "\n")));
    ASSERT_TRUE(good.until_output(str_cat("END", block, "\n")));
  }
  EXPECT_TRUE(good.contiguous);
  EXPECT_EQ(good.seqs.front(), 0u);

  good.send("kill", {{"session_id", sid}});
  EXPECT_EQ(good.until("exit").payload.value("session_id", uint64_t{0}), sid);
  EXPECT_TRUE(eventually([&] { return broker_->session_count() == 0; }));

  for (Brain* b : {&a, &slow}) {
    const Brain::Backlog got = b->read_backlog();
    EXPECT_GT(got.whole, 1u);
    EXPECT_LT(got.cut, kMaxOutputFrame);
  }
}

// The viewers the log of session `sid` holds now; none when the session is gone.
std::optional<size_t> viewers_of(Broker& broker, uint64_t sid) {
  std::shared_ptr<Guarded<OutputLog>> log;
  {
    MutexLock lock(broker.sessions->mu);
    auto it = broker.sessions->entries.find(sid);
    if (it == broker.sessions->entries.end()) return std::nullopt;
    log = it->second.log;
  }
  MutexLock lock(log->mu);
  return log->value.viewer_count();
}

// With one place for a viewer's writer in the whole broker, a second viewer is refused on every
// road to a viewer and on every session while the first viewer lives; a controller needs no place.
TEST_F(SubscribeTest, WithOneViewerPlaceASecondViewerIsRefusedWhileTheFirstLives) {
  ScopedViewerWriterBudget budget(1);
  bind();
  Brain owner(name_);
  const uint64_t named = spawn_controlled_by(owner, "owner");
  const uint64_t spawned = spawn(owner, {"cat"});
  Brain first(name_), second(name_);
  std::string role, by;
  first.subscribe(named, 0, "viewer", std::nullopt, &role);
  ASSERT_EQ(role, "viewer");
  EXPECT_EQ(budget.in_use(), 1u);

  struct Road {
    uint64_t sid;
    const char* intent;
  };
  // "control" and "take" without a name, on the session with a named controller, make a viewer.
  for (const Road& road : {Road{named, "viewer"}, Road{named, "control"}, Road{named, "take"},
                           Road{spawned, "viewer"}}) {
    SCOPED_TRACE(str_cat(road.sid, " ", road.intent));
    second.subscribe(road.sid, 0, road.intent, std::nullopt, &role, &by);
    EXPECT_EQ(role, "busy_controlled");
    EXPECT_EQ(by, "viewer cap reached");
  }
  EXPECT_EQ(viewers_of(*broker_, named), 1u);
  EXPECT_EQ(viewers_of(*broker_, spawned), 0u);
  second.subscribe(spawned, 0, "control", "second", &role);
  EXPECT_EQ(role, "controller");
  EXPECT_EQ(budget.in_use(), 1u);

  // The first viewer is served all along.
  owner.send("input", input_payload(named, "still here\n"));
  EXPECT_TRUE(first.until_output("still here\r\n"));
  for (uint64_t sid : {named, spawned})
    owner.send("kill", {{"session_id", sid}});
  EXPECT_TRUE(eventually([&] { return broker_->session_count() == 0; }));
}

// A viewer's writer gives its place back however the viewer ends: with one place in the broker, a
// second viewer, refused while the first lives, gets in after each of these ends of the first.
TEST_F(SubscribeTest, AViewersPlaceComesBackHoweverTheViewerEnds) {
  ScopedViewerWriterBudget budget(1);
  BrokerOptions options;
  options.send_timeout = seconds(120);  // the evicted viewer's writer waits for it to read again
  bind(options);
  Brain owner(name_);
  // A session whose spawner only sends it requests.
  auto session = [&](std::vector<std::string> argv) {
    const uint64_t sid = spawn(owner, std::move(argv));
    owner.send("unsubscribe", {{"session_id", sid}});
    return sid;
  };
  enum class End { Evicted, Unsubscribed, Disconnected, SessionKilled };
  const std::pair<End, const char*> cases[] = {{End::Evicted, "evicted"},
                                               {End::Unsubscribed, "unsubscribed"},
                                               {End::Disconnected, "its brain disconnected"},
                                               {End::SessionKilled, "its session killed"}};
  for (const auto& [end, what] : cases) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(eventually([&] { return budget.in_use() == 0; }));  // the last case's viewer left
    // On its first line of input, far more output than a viewer's queue and socket hold.
    uint64_t sid = session({"sh", "-c", "stty -opost && read x && head -c 8000000 /dev/zero; cat"});
    auto first = std::make_unique<Brain>(name_);
    Brain second(name_);
    std::string role, by;
    first->subscribe(sid, 0, "viewer", std::nullopt, &role);
    ASSERT_EQ(role, "viewer");
    second.subscribe(sid, 0, "viewer", std::nullopt, &role, &by);
    ASSERT_EQ(role, "busy_controlled");
    ASSERT_EQ(by, "viewer cap reached");

    switch (end) {
      case End::Evicted:
        owner.send("input", input_payload(sid, "go\n"));
        ASSERT_TRUE(eventually([&] { return viewers_of(*broker_, sid) == 0u; }));
        // Its writer still sends what was queued for it, then "viewer_evicted", and ends.
        EXPECT_EQ(first->until("viewer_evicted").kind, "viewer_evicted");
        break;
      case End::Unsubscribed:
        first->send("unsubscribe", {{"session_id", sid}});
        break;
      case End::Disconnected:
        first.reset();
        break;
      case End::SessionKilled:
        owner.send("kill", {{"session_id", sid}});
        EXPECT_EQ(first->until("exit").payload.value("session_id", uint64_t{0}), sid);
        sid = session({"cat"});
        break;
    }
    ASSERT_TRUE(eventually([&] { return budget.in_use() == 0; }));
    second.subscribe(sid, UINT64_MAX, "viewer", std::nullopt, &role, &by);
    EXPECT_EQ(role, "viewer") << by;
    EXPECT_EQ(budget.in_use(), 1u);
    owner.send("kill", {{"session_id", sid}});
  }
  EXPECT_TRUE(eventually([&] { return broker_->session_count() == 0; }));
}

// Holds a session's end open after its reap: the exit watcher of the session named by `held()`
// waits in the broker's seam until the test lets it go on. Shared with the broker, which may call
// it for other sessions after the test has ended.
struct EndHold {
  std::atomic<uint64_t> reaped{0};
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();

  static BrokerOptions options(const std::shared_ptr<EndHold>& hold, uint64_t sid) {
    BrokerOptions o;
    o.on_session_ended = [hold, sid](uint64_t ended) {
      if (ended != sid) return;
      hold->reaped = ended;
      hold->released.wait();
    };
    return o;
  }
};

// From the reap on, a session is gone for every request that acts on it, while its end is held
// before the drain and the removal: no answer says applied or delivered for input that nobody
// would read, and input for its endpoint goes to the living session that shares it. The
// subscribers of the reap still get "exit" once the end goes on.
TEST_F(SubscribeTest, AReapedSessionIsGoneForEveryRequestBeforeItLeavesTheTable) {
  auto hold = std::make_shared<EndHold>();
  const uint64_t ended = 1;  // the first session: an endpoint's look-up meets it first
  bind(EndHold::options(hold, ended));
  Brain a(name_);
  ASSERT_EQ(spawn(a, {"cat"}, "shared"), ended);
  const uint64_t living = spawn(a, {"cat"}, "shared");
  Brain v(name_);
  std::string role;
  v.subscribe(ended, 0, "viewer", std::nullopt, &role);
  ASSERT_EQ(role, "viewer");

  a.send("kill", {{"session_id", ended}});
  ASSERT_TRUE(eventually([&] { return hold->reaped == ended; }));

  // What `b` is answered to one request: the first frame that is not output, before the answer to
  // a "sessions" sent right after it ("sessions-reply" when the request was answered nothing).
  auto answer_to = [](Brain& b, std::string_view kind, const Json& payload) {
    b.send(kind, payload);
    b.send("sessions", Json::object());
    Envelope env = b.answer();
    if (env.kind != "sessions-reply") {
      EXPECT_EQ(b.answer().kind, "sessions-reply");
    }
    return env;
  };
  const std::string gone = str_cat("no such session ", ended);
  auto expect_gone = [&](Brain& b, std::string_view kind, const Json& payload) {
    Envelope env = answer_to(b, kind, payload);
    EXPECT_EQ(env.kind, "error") << kind << ": " << json::dump(env.payload);
    EXPECT_EQ(env.payload.value("message", std::string()), gone) << kind;
  };
  Json named = input_payload(ended, "lost\n");
  named["op_id"] = 5;
  named["ack"] = true;
  expect_gone(a, "input", input_payload(ended, "lost\n"));
  expect_gone(a, "input", named);
  expect_gone(a, "resize", {{"session_id", ended}, {"rows", 30}, {"cols", 100}});
  expect_gone(a, "kill", {{"session_id", ended}});
  for (const char* intent : {"viewer", "control", "take"}) {
    SCOPED_TRACE(intent);
    Brain late(name_);
    expect_gone(late, "subscribe", {{"session_id", ended}, {"from_seq", 0}, {"intent", intent}});
  }
  // The listing shows the living session only.
  a.send("sessions", Json::object());
  Envelope listing = a.answer();
  ASSERT_EQ(listing.kind, "sessions-reply");
  ASSERT_EQ(listing.payload["sessions"].size(), 1u) << json::dump(listing.payload);
  EXPECT_EQ(listing.payload["sessions"][0]["session_id"], living);

  // Input for the shared endpoint reaches the living session: the terminal echoes it and cat
  // copies it ahead of a line sent to it directly afterwards.
  Envelope injected = answer_to(
      a, "endpoint-input", {{"endpoint", "shared"}, {"data_b64", encode_b64("to-the-living\n")}});
  EXPECT_EQ(json::dump(injected.payload), R"({"endpoint":"shared","delivered":true})");
  a.send("input", input_payload(living, "after\n"));
  auto count = [&](std::string_view text) {
    size_t n = 0;
    for (size_t at = a.output.find(text); at != std::string::npos; at = a.output.find(text, at + 1))
      ++n;
    return n;
  };
  while (count("after\r\n") < 2)
    ASSERT_NE(a.next().kind, "<end>");
  EXPECT_EQ(count("to-the-living\r\n"), 2u) << a.output;

  // The end goes on: the subscribers of the reap get "exit", and the session leaves the table.
  hold->go.set_value();
  for (Brain* b : {&a, &v})
    EXPECT_EQ(b->until("exit").payload.value("session_id", uint64_t{0}), ended);
  EXPECT_TRUE(eventually([&] { return broker_->session_count() == 1; }));
  a.send("kill", {{"session_id", living}});
  EXPECT_EQ(a.until("exit").payload.value("session_id", uint64_t{0}), living);
}

}  // namespace
}  // namespace kiv::daemon
