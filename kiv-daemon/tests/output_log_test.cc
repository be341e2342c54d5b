// The output log without threads or sockets: a fake environment keeps the writers' arguments
// (their queues' receiving ends) and a clock the test sets, and records status updates.
#include "kiv-daemon/broker/output_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/memstream.h"
#include "base/strcat.h"
#include "kiv-daemon/broker/attach.h"
#include "kiv-daemon/ipc/codec.h"
#include "kiv-daemon/ipc/msg.h"

namespace kiv::daemon {
namespace {

using net::AttachIntent;
using std::chrono::milliseconds;
using std::chrono::seconds;

class FakeEnv : public OutputLogEnv {
 public:
  Instant now() override { return clock; }
  void start_viewer_writer(ViewerWriterArgs args) override { viewers.push_back(std::move(args)); }
  void start_controller_writer(ControllerWriterArgs args) override {
    controllers.push_back(std::move(args));
  }
  void set_driven_by(std::string_view endpoint, const std::optional<std::string>& by) override {
    status.push_back(str_cat(endpoint, " driven_by=", by ? "\"" + *by + "\"" : "none"));
  }
  void set_viewer_count(std::string_view endpoint, size_t count) override {
    status.push_back(str_cat(endpoint, " viewer_count=", count));
  }

  Instant clock = Instant{} + seconds(1000);
  std::vector<ViewerWriterArgs> viewers;
  std::vector<ControllerWriterArgs> controllers;
  std::vector<std::string> status;
};

// A connection identity: the log compares writers by object and never writes here.
ConnRef token_conn() {
  return std::make_shared<ConnWriter>(platform::LocalSendHalf(nullptr), milliseconds(0));
}

std::vector<uint8_t> bytes_of(std::string_view s) {
  return {s.begin(), s.end()};
}

Envelope open_frame(const std::string& frame) {
  MemReader r(frame);
  auto env = read_frame(r);
  EXPECT_TRUE(env) << env.error().message;
  EXPECT_EQ(r.consumed(), frame.size());
  return env ? *env : Envelope{};
}

// "output:N" for an output event, "size:RxC", "displaced:by", else the kind.
std::string describe(const std::string& frame) {
  Envelope env = open_frame(frame);
  if (env.kind == "output") return str_cat("output:", env.payload["seq"].get<uint64_t>());
  if (env.kind == "size")
    return str_cat("size:", env.payload["rows"].get<int>(), "x", env.payload["cols"].get<int>());
  if (env.kind == "displaced") return "displaced:" + env.payload["by"].get<std::string>();
  return env.kind;
}

std::vector<std::string> drain(ViewerRx& rx) {
  std::vector<std::string> out;
  while (auto f = rx.try_receive())
    out.push_back(describe(**f));
  return out;
}

std::vector<std::string> drain(ControllerRx& rx) {
  std::vector<std::string> out;
  while (auto item = rx.try_receive()) {
    std::string d = describe(*item->frame);
    EXPECT_EQ(item->seq.has_value(), d.rfind("output:", 0) == 0) << d;
    out.push_back(d);
  }
  return out;
}

// A new viewer's first frames: its "size", then its replay.
std::vector<std::string> first_frames(const ViewerWriterArgs& viewer) {
  std::vector<std::string> out{describe(*viewer.size)};
  for (const auto& chunk : viewer.replay)
    out.push_back(describe(history_frame(7, chunk)));
  return out;
}

std::vector<uint64_t> seqs_of(const std::vector<HistoryChunk>& chunks) {
  std::vector<uint64_t> out;
  for (const auto& c : chunks)
    out.push_back(c.seq);
  return out;
}

std::vector<std::string> outputs(uint64_t from, uint64_t to) {  // "output:from" .. "output:to-1"
  std::vector<std::string> out;
  for (uint64_t s = from; s < to; ++s)
    out.push_back(str_cat("output:", s));
  return out;
}

struct LogFixture {
  explicit LogFixture(size_t capacity = 4096, std::string endpoint = "")
      : env(std::make_shared<FakeEnv>()), log(7, capacity, std::move(endpoint), 24, 80, env) {}

  AppendResult append(std::string_view text = "x") { return log.append(bytes_of(text)); }
  void append_n(size_t n) {
    for (size_t i = 0; i < n; ++i)
      append();
  }

  std::shared_ptr<FakeEnv> env;
  OutputLog log;
};

TEST(OutputLog, NumbersEveryChunkAndKeepsTheNewestCapacity) {
  struct Case {
    size_t capacity;
    size_t appended;
    uint64_t first_kept;  // the kept chunks run from here to appended - 1
  };
  for (const Case& c : std::vector<Case>{{0, 5, 5}, {3, 2, 0}, {3, 5, 2}, {4096, 4097, 1}}) {
    LogFixture f(c.capacity);
    f.append_n(c.appended);
    EXPECT_EQ(f.log.next_seq(), c.appended);
    std::vector<uint64_t> want;
    for (uint64_t s = c.first_kept; s < c.appended; ++s)
      want.push_back(s);
    EXPECT_EQ(f.log.history_seqs(), want) << "capacity " << c.capacity;
  }
}

TEST(OutputLog, OutputFramesCarryTheChunkAsGenericEnvelopesDo) {
  LogFixture f;
  const std::string data("\x1b[1mhi\0\xff", 7);
  f.append("first");
  f.append(data);
  f.log.add_viewer(token_conn(), 1);
  ASSERT_EQ(f.env->viewers.size(), 1u);
  const auto& viewer = f.env->viewers[0];
  EXPECT_EQ(*viewer.size, *encode_frame(size_envelope(7, 24, 80)));
  ASSERT_EQ(viewer.replay.size(), 1u);
  EXPECT_EQ(history_frame(7, viewer.replay[0]),
            *encode_frame(output_envelope(7, 1, bytes_of(data))));
  // A live chunk is encoded once, for every queue it went to, into the same frame.
  f.log.add_viewer(token_conn(), 3);
  f.log.set_controller(token_conn(), std::nullopt, 3);
  f.append(data);
  auto first = f.env->viewers[0].rx.try_receive();
  auto second = f.env->viewers[1].rx.try_receive();
  auto controller = f.env->controllers[0].rx.try_receive();
  ASSERT_TRUE(first && second && controller);
  EXPECT_EQ(**first, *encode_frame(output_envelope(7, 2, bytes_of(data))));
  EXPECT_EQ(&**second, &**first);
  EXPECT_EQ(&*controller->frame, &**first);
}

// Replays start at from_seq, at the oldest kept chunk when from_seq is older, and are empty when
// from_seq lies past the newest: for a viewer after its "size", for a controller as its backlog.
TEST(OutputLog, ReplayRangesAtTheEdgesOfTheHistory) {
  struct Case {
    size_t capacity;
    size_t appended;
    uint64_t from_seq;
    uint64_t want_from, want_to;
  };
  const std::vector<Case> cases = {
      {4, 6, 0, 2, 6}, {4, 6, 1, 2, 6},  {4, 6, 2, 2, 6},          {4, 6, 3, 3, 6}, {4, 6, 5, 5, 6},
      {4, 6, 6, 6, 6}, {4, 6, 99, 6, 6}, {4, 3, 0, 0, 3},          {4, 0, 0, 0, 0}, {0, 6, 0, 6, 6},
      {0, 6, 6, 6, 6}, {4, 4, 0, 0, 4},  {4, 6, UINT64_MAX, 6, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(str_cat("capacity ", c.capacity, " appended ", c.appended, " from ", c.from_seq));
    LogFixture f(c.capacity);
    f.append_n(c.appended);
    f.log.add_viewer(token_conn(), c.from_seq);
    f.log.set_controller(token_conn(), std::nullopt, c.from_seq);
    std::vector<std::string> want_viewer{"size:24x80"};
    auto outs = outputs(c.want_from, c.want_to);
    want_viewer.insert(want_viewer.end(), outs.begin(), outs.end());
    EXPECT_EQ(first_frames(f.env->viewers.at(0)), want_viewer);
    std::vector<uint64_t> want_backlog;
    for (uint64_t s = c.want_from; s < c.want_to; ++s)
      want_backlog.push_back(s);
    EXPECT_EQ(seqs_of(f.env->controllers.at(0).backlog), want_backlog);
  }
}

TEST(OutputLog, LiveChunksFollowTheReplayWithoutGapOrRepeat) {
  LogFixture f(4);
  f.append_n(3);
  f.log.add_viewer(token_conn(), 0);
  f.log.set_controller(token_conn(), std::nullopt, 1);
  f.append_n(2);
  EXPECT_EQ(first_frames(f.env->viewers[0]),
            (std::vector<std::string>{"size:24x80", "output:0", "output:1", "output:2"}));
  EXPECT_EQ(drain(f.env->viewers[0].rx), outputs(3, 5));
  EXPECT_EQ(seqs_of(f.env->controllers[0].backlog), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(drain(f.env->controllers[0].rx), outputs(3, 5));
}

// The controller's queue holds 4096 chunks; once it is full, a chunk is lost for the controller
// only, until a chunk arrives 5 seconds or more after the last accepted one.
TEST(OutputLog, StallRuleDropsTheControllerAtExactlyFiveSeconds) {
  LogFixture f;
  const ConnRef conn = token_conn();
  f.log.set_controller(conn, "a", 0);
  f.log.add_viewer(token_conn(), 0);
  const Instant t0 = f.env->clock;
  for (size_t i = 0; i < kControllerQueueDepth; ++i) {
    f.append();
    drain(f.env->viewers[0].rx);  // a viewer that keeps up
  }

  struct Step {
    Instant at;
    bool must_go;
  };
  const uint64_t epoch = f.log.controller_epoch();
  for (const Step& s : std::vector<Step>{{t0 + milliseconds(4999), false},
                                         {t0 - seconds(3600), false},  // the clock went back
                                         {t0 + seconds(5), true},
                                         {t0 + seconds(6), true}}) {
    f.env->clock = s.at;
    const uint64_t seq = f.log.next_seq();
    EXPECT_EQ(f.append(), (AppendResult{s.must_go, epoch})) << "chunk " << seq;
    EXPECT_EQ(drain(f.env->viewers[0].rx), outputs(seq, seq + 1));  // viewers still get it
  }
  EXPECT_TRUE(f.log.is_controller(conn));  // append only reports; the sink drops
  f.log.drop_stalled_controller(epoch);
  EXPECT_FALSE(f.log.has_controller());
  // What was queued stays for the writer; nothing past the queue's capacity got in.
  EXPECT_EQ(drain(f.env->controllers[0].rx), outputs(0, kControllerQueueDepth));
}

TEST(OutputLog, AnAcceptedChunkRestartsTheStallClock) {
  LogFixture f;
  f.log.set_controller(token_conn(), std::nullopt, 0);
  const Instant t0 = f.env->clock;
  f.append_n(kControllerQueueDepth - 1);
  f.env->clock = t0 + seconds(4);
  f.append();  // the last free place: last_ok becomes t0 + 4 s
  f.env->clock = t0 + seconds(8);
  EXPECT_FALSE(f.append().controller_must_go);
  f.env->clock = t0 + seconds(9);
  EXPECT_TRUE(f.append().controller_must_go);
}

TEST(OutputLog, ClosedControllerQueueMustGoAtOnce) {
  LogFixture f;
  f.log.set_controller(token_conn(), std::nullopt, 0);
  EXPECT_FALSE(f.append().controller_must_go);
  f.env->controllers[0].rx = {};  // the writer ended
  EXPECT_TRUE(f.append().controller_must_go);
  EXPECT_FALSE(LogFixture().append().controller_must_go);  // no controller at all
}

// Between append and the sink's second locked section a subscriber may set a new controller:
// the epoch seen by append no longer matches, and the newer controller stays.
TEST(OutputLog, EpochKeepsANewerController) {
  LogFixture f;
  f.log.set_controller(token_conn(), std::nullopt, 0);
  f.env->controllers[0].rx = {};
  const AppendResult r = f.append();
  ASSERT_TRUE(r.controller_must_go);

  const ConnRef newer = token_conn();
  f.log.set_controller(newer, "b", 0);
  EXPECT_EQ(f.log.controller_epoch(), r.epoch + 1);
  f.log.drop_stalled_controller(r.epoch);
  EXPECT_TRUE(f.log.is_controller(newer));

  f.log.drop_stalled_controller(r.epoch + 1);
  EXPECT_FALSE(f.log.has_controller());
}

// A viewer whose queue is full (or closed) is evicted: removed, its flag set before its queue
// closes, so its writer drains what was queued and then sees the flag.
TEST(OutputLog, FullOrClosedViewerIsEvictedOthersKeepReceiving) {
  LogFixture f(4096, "inst");
  const ConnRef slow = token_conn(), gone = token_conn(), fast = token_conn();
  f.log.add_viewer(slow, 0);
  f.log.add_viewer(gone, 0);
  f.log.add_viewer(fast, 0);
  f.log.set_controller(token_conn(), std::nullopt, 0);
  auto& slow_w = f.env->viewers[0];
  auto& gone_w = f.env->viewers[1];
  auto& fast_w = f.env->viewers[2];
  gone_w.rx = {};
  f.env->status.clear();

  std::vector<std::string> fast_seen;
  for (size_t i = 0; i < kViewerQueueDepth; ++i) {
    f.append();
    auto got = drain(fast_w.rx);
    fast_seen.insert(fast_seen.end(), got.begin(), got.end());
    if (i == 0) {
      // The closed one went at the first chunk.
      EXPECT_EQ(f.log.viewer_count(), 2u);
      EXPECT_TRUE(gone_w.evicted->load());
      EXPECT_EQ(f.env->status, (std::vector<std::string>{"inst viewer_count=2"}));
    }
  }
  EXPECT_FALSE(slow_w.evicted->load());
  f.append();  // the slow viewer's queue was full
  EXPECT_EQ(f.log.viewer_count(), 1u);
  EXPECT_TRUE(slow_w.evicted->load());
  EXPECT_EQ(f.env->status.back(), "inst viewer_count=1");
  EXPECT_EQ(drain(slow_w.rx), outputs(0, kViewerQueueDepth));
  EXPECT_FALSE(slow_w.rx.receive().has_value());  // closed after what was queued

  auto got = drain(fast_w.rx);
  fast_seen.insert(fast_seen.end(), got.begin(), got.end());
  EXPECT_EQ(fast_seen, outputs(0, kViewerQueueDepth + 1));
  EXPECT_EQ(drain(f.env->controllers[0].rx), outputs(0, kViewerQueueDepth + 1));
  EXPECT_FALSE(fast_w.evicted->load());
}

TEST(OutputLog, ResizeSendsSizeToViewersOnlyAndEvictsFullOnes) {
  LogFixture f(4096, "inst");
  f.log.set_controller(token_conn(), std::nullopt, 0);
  f.log.add_viewer(token_conn(), 0);
  f.log.add_viewer(token_conn(), 0);
  for (size_t i = 0; i < kViewerQueueDepth; ++i) {
    f.append();
    drain(f.env->viewers[1].rx);
  }
  drain(f.env->controllers[0].rx);
  f.env->status.clear();

  f.log.resize(30, 100);
  EXPECT_EQ(f.log.rows(), 30);
  EXPECT_EQ(f.log.cols(), 100);
  EXPECT_TRUE(f.env->viewers[0].evicted->load());
  EXPECT_EQ(f.log.viewer_count(), 1u);
  EXPECT_EQ(f.env->status, (std::vector<std::string>{"inst viewer_count=1"}));
  EXPECT_EQ(drain(f.env->viewers[1].rx), (std::vector<std::string>{"size:30x100"}));
  EXPECT_TRUE(drain(f.env->controllers[0].rx).empty());

  // A later viewer starts with the new size.
  f.log.add_viewer(token_conn(), UINT64_MAX);
  EXPECT_EQ(first_frames(f.env->viewers[2]), (std::vector<std::string>{"size:30x100"}));
}

// What a subscriber becomes, in the order the rules are tested.
TEST(OutputLog, AttachRules) {
  using Name = std::optional<std::string>;
  struct Case {
    int rule;
    bool has_controller;
    Name controller_by;
    size_t viewers;
    AttachIntent intent;
    Name by;
    SubscribeOutcome outcome;
    bool replaced;    // a new controller (epoch + 1, new writer)
    bool displaced;   // the old controller's queue got "displaced"
    bool new_viewer;  // a viewer was added
  };
  const auto busy = SubscribeOutcome::busy_controlled;
  const std::vector<Case> cases = {
      {1, true, "a", 32, AttachIntent::Viewer, "x", busy("viewer cap reached"), false, false,
       false},
      {1, false, {}, 32, AttachIntent::Viewer, {}, busy("viewer cap reached"), false, false, false},
      {2, true, "a", 31, AttachIntent::Viewer, "a", SubscribeOutcome::viewer(), false, false, true},
      {2, false, {}, 0, AttachIntent::Viewer, {}, SubscribeOutcome::viewer(), false, false, true},
      {3,
       false,
       {},
       0,
       AttachIntent::Control,
       "a",
       SubscribeOutcome::controller(),
       true,
       false,
       false},
      {3,
       false,
       {},
       32,
       AttachIntent::Take,
       {},
       SubscribeOutcome::controller(),
       true,
       false,
       false},
      {4, true, "a", 0, AttachIntent::Control, "a", SubscribeOutcome::controller(), true, false,
       false},
      {4, true, "a", 0, AttachIntent::Take, "a", SubscribeOutcome::controller(), true, false,
       false},
      {4,
       true,
       {},
       0,
       AttachIntent::Control,
       {},
       SubscribeOutcome::controller(),
       true,
       false,
       false},
      {4, true, "", 0, AttachIntent::Control, "", SubscribeOutcome::controller(), true, false,
       false},
      {5, true, "a", 0, AttachIntent::Control, {}, SubscribeOutcome::viewer(), false, false, true},
      {5, true, "a", 32, AttachIntent::Take, {}, SubscribeOutcome::viewer(), false, false, true},
      {5, true, "", 0, AttachIntent::Take, {}, SubscribeOutcome::viewer(), false, false, true},
      {6,
       true,
       {},
       0,
       AttachIntent::Control,
       "b",
       SubscribeOutcome::controller(),
       true,
       false,
       false},
      {6, true, {}, 0, AttachIntent::Take, "b", SubscribeOutcome::controller(), true, false, false},
      {6, true, {}, 0, AttachIntent::Take, "", SubscribeOutcome::controller(), true, false, false},
      {7, true, "a", 0, AttachIntent::Take, "b", SubscribeOutcome::took_control(), true, true,
       false},
      {7, true, "", 0, AttachIntent::Take, "b", SubscribeOutcome::took_control(), true, true,
       false},
      {8, true, "a", 0, AttachIntent::Control, "b", busy("a"), false, false, false},
      {8, true, "a", 32, AttachIntent::Control, "", busy("a"), false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(str_cat("rule ", c.rule, " controller ", c.controller_by.value_or("<none>"),
                         " by ", c.by.value_or("<none>")));
    LogFixture f(4096, "inst");
    f.append_n(3);
    const ConnRef old_conn = token_conn();
    if (c.has_controller) f.log.set_controller(old_conn, c.controller_by, 0);
    for (size_t i = 0; i < c.viewers; ++i)
      f.log.add_viewer(token_conn(), 0);
    f.env->status.clear();
    const uint64_t epoch = f.log.controller_epoch();
    const size_t writers = f.env->controllers.size();
    const ConnRef conn = token_conn();

    EXPECT_EQ(f.log.attach(conn, 1, c.intent, c.by), c.outcome);

    EXPECT_EQ(f.log.controller_epoch(), epoch + (c.replaced ? 1 : 0));
    EXPECT_EQ(f.env->controllers.size(), writers + (c.replaced ? 1 : 0));
    EXPECT_EQ(f.log.is_controller(conn), c.replaced);
    EXPECT_EQ(f.log.viewer_count(), c.viewers + (c.new_viewer ? 1 : 0));
    if (c.replaced) {
      EXPECT_EQ(f.log.controller_by(), c.by);
      EXPECT_EQ(seqs_of(f.env->controllers.back().backlog), (std::vector<uint64_t>{1, 2}));
      EXPECT_EQ(f.env->status, (std::vector<std::string>{c.by ? "inst driven_by=\"" + *c.by + "\""
                                                              : "inst driven_by=none"}));
    } else if (c.new_viewer) {
      EXPECT_EQ(f.env->status,
                (std::vector<std::string>{str_cat("inst viewer_count=", c.viewers + 1)}));
      EXPECT_EQ(first_frames(f.env->viewers.back()),
                (std::vector<std::string>{"size:24x80", "output:1", "output:2"}));
    } else {
      EXPECT_TRUE(f.env->status.empty());
    }
    if (c.has_controller) {
      std::vector<std::string> want;
      if (c.displaced) want = {"displaced:" + *c.by};
      EXPECT_EQ(drain(f.env->controllers[0].rx), want);
      // A replaced controller's queue is closed after what was queued for it.
      if (c.replaced) {
        EXPECT_FALSE(f.env->controllers[0].rx.receive().has_value());
      } else {
        EXPECT_TRUE(f.log.is_controller(old_conn));
      }
    }
  }
}

// A "control" or "take" without a name joins beyond the cap, but only 32 more: past that, and
// past the broker's writer budget on either road, the answer is the viewer cap's.
TEST(OutputLog, TheNamelessRoadToAViewerHasACapOfItsOwn) {
  const auto cap_reached = SubscribeOutcome::busy_controlled("viewer cap reached");
  LogFixture f(4096, "");
  f.log.set_controller(token_conn(), "a", 0);
  for (size_t i = 0; i < kViewerCap; ++i)
    ASSERT_EQ(f.log.attach(token_conn(), 0, AttachIntent::Viewer, {}), SubscribeOutcome::viewer());
  for (size_t i = 0; i < kNamelessViewerCap; ++i) {
    const auto intent = i % 2 ? AttachIntent::Take : AttachIntent::Control;
    ASSERT_EQ(f.log.attach(token_conn(), 0, intent, {}), SubscribeOutcome::viewer()) << i;
  }
  EXPECT_EQ(f.log.viewer_count(), 64u);
  for (auto intent : {AttachIntent::Control, AttachIntent::Take, AttachIntent::Viewer})
    EXPECT_EQ(f.log.attach(token_conn(), 0, intent, {}), cap_reached);
  EXPECT_EQ(f.log.viewer_count(), 64u);
  EXPECT_EQ(f.env->viewers.size(), 64u);
  // A named requester is not a viewer: it is answered by the controller's name as before.
  EXPECT_EQ(f.log.attach(token_conn(), 0, AttachIntent::Control, "b"),
            SubscribeOutcome::busy_controlled("a"));

  // A nameless viewer that leaves makes room for one more on its road only.
  const ConnRef newcomer = token_conn();
  f.log.detach_connection(f.env->viewers[kViewerCap].conn);
  EXPECT_EQ(f.log.attach(token_conn(), 0, AttachIntent::Viewer, {}), cap_reached);
  EXPECT_EQ(f.log.attach(newcomer, 0, AttachIntent::Control, {}), SubscribeOutcome::viewer());
  EXPECT_EQ(f.log.attach(token_conn(), 0, AttachIntent::Control, {}), cap_reached);
}

// An environment whose writer places run out, as the broker's do past kViewerWriterCap.
class BudgetEnv : public FakeEnv {
 public:
  explicit BudgetEnv(size_t cap) : budget(cap) {}
  std::shared_ptr<const void> viewer_writer_slot() override { return budget.take(); }
  ThreadBudget budget;
};

TEST(OutputLog, NoViewerWithoutAPlaceForItsWriter) {
  const auto cap_reached = SubscribeOutcome::busy_controlled("viewer cap reached");
  auto env = std::make_shared<BudgetEnv>(2);
  OutputLog one(1, 16, "", 24, 80, env), two(2, 16, "", 24, 80, env);
  two.set_controller(token_conn(), "a", 0);
  EXPECT_EQ(one.attach(token_conn(), 0, AttachIntent::Viewer, {}), SubscribeOutcome::viewer());
  EXPECT_EQ(two.attach(token_conn(), 0, AttachIntent::Control, {}), SubscribeOutcome::viewer());
  EXPECT_EQ(env->budget.in_use(), 2u);
  // The places are shared by every session, on both roads.
  EXPECT_EQ(one.attach(token_conn(), 0, AttachIntent::Viewer, {}), cap_reached);
  EXPECT_EQ(two.attach(token_conn(), 0, AttachIntent::Take, {}), cap_reached);
  EXPECT_EQ(one.viewer_count() + two.viewer_count(), 2u);
  // A controller needs no viewer place.
  EXPECT_EQ(one.attach(token_conn(), 0, AttachIntent::Control, {}), SubscribeOutcome::controller());

  // A writer that ended gives its place back, whether or not the log has noticed yet.
  env->viewers[0].slot.reset();
  EXPECT_EQ(env->budget.in_use(), 1u);
  EXPECT_EQ(two.attach(token_conn(), 0, AttachIntent::Take, {}), SubscribeOutcome::viewer());
  EXPECT_EQ(env->budget.in_use(), 2u);
}

TEST(ThreadBudget, PlacesAreTakenUpToTheCapAndGivenBackWithTheLastCopy) {
  ThreadBudget budget(2);
  auto a = budget.take();
  auto b = budget.take();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(budget.take(), nullptr);
  EXPECT_EQ(budget.in_use(), 2u);
  auto copy = a;
  a.reset();
  EXPECT_EQ(budget.take(), nullptr);  // a copy still holds the place
  copy.reset();
  EXPECT_EQ(budget.in_use(), 1u);
  auto c = budget.take();
  EXPECT_NE(c, nullptr);
  EXPECT_EQ(ThreadBudget(0).take(), nullptr);
}

TEST(OutputLog, DetachRemovesEverySubscriptionOfTheConnectionOnly) {
  LogFixture f(4096, "inst");
  const ConnRef a = token_conn(), b = token_conn();
  f.log.set_controller(a, "me", 0);
  f.log.add_viewer(a, 0);
  f.log.add_viewer(b, 0);
  f.log.add_viewer(a, 0);
  EXPECT_EQ(f.log.subscriber_conns(), (std::vector<ConnRef>{a, a, b, a}));
  f.env->status.clear();

  f.log.detach_connection(a);
  EXPECT_FALSE(f.log.has_controller());
  EXPECT_EQ(f.log.subscriber_conns(), (std::vector<ConnRef>{b}));
  EXPECT_EQ(f.env->status,
            (std::vector<std::string>{"inst driven_by=none", "inst viewer_count=1"}));
  // Detached viewers' queues close without the evicted flag: no "viewer_evicted" for them.
  for (size_t i : {0u, 2u}) {
    EXPECT_FALSE(f.env->viewers[i].rx.receive().has_value());
    EXPECT_FALSE(f.env->viewers[i].evicted->load());
  }
  EXPECT_FALSE(f.env->controllers[0].rx.receive().has_value());

  f.env->status.clear();
  f.log.detach_connection(a);  // again: nothing left to change
  f.log.detach_connection(token_conn());
  EXPECT_TRUE(f.env->status.empty());
}

// The session ended: every subscriber gets what was queued for it, then "exit", also past a full
// queue, and then its queue ends; none is told it was evicted, and the log keeps no subscriber.
TEST(OutputLog, CloseEndsEveryQueueBehindWhatItHoldsAndTheExitFrame) {
  LogFixture f(4096, "inst");
  f.log.set_controller(token_conn(), "me", 0);
  f.log.add_viewer(token_conn(), 0);
  f.log.add_viewer(token_conn(), 0);
  f.append_n(kViewerQueueDepth);  // the viewers' queues are full now
  f.env->status.clear();

  f.log.close(shared_frame_of(envelope_of(ExitEvent{7, 3}), "ExitEvent"));
  EXPECT_TRUE(f.log.closed());
  EXPECT_FALSE(f.log.has_controller());
  EXPECT_EQ(f.log.viewer_count(), 0u);
  EXPECT_TRUE(f.env->status.empty());  // the status record is left as it was
  std::vector<std::string> expected = outputs(0, kViewerQueueDepth);
  expected.push_back("exit");
  for (auto& viewer : f.env->viewers) {
    EXPECT_EQ(drain(viewer.rx), expected);
    EXPECT_FALSE(viewer.rx.receive().has_value());
    EXPECT_FALSE(viewer.evicted->load());
  }
  EXPECT_EQ(drain(f.env->controllers[0].rx), expected);
  EXPECT_FALSE(f.env->controllers[0].rx.receive().has_value());

  // A chunk read after the close is kept but goes to no one.
  f.append();
  EXPECT_EQ(f.log.next_seq(), kViewerQueueDepth + 1);
}

TEST(OutputLog, NoStatusRecordWithoutAnEndpoint) {
  LogFixture f(4096, "");
  f.log.set_controller(token_conn(), "a", 0);
  f.log.add_viewer(token_conn(), 0);
  f.env->viewers[0].rx = {};
  f.append();
  f.log.drop_controller();
  EXPECT_TRUE(f.env->status.empty());
}

TEST(ResumeSeq, RaisedByBacklogAdvancedByLiveOnlyWithoutGaps) {
  std::atomic<uint64_t> resume{0};
  for (uint64_t s = 0; s < 10; ++s)
    advance_resume_seq(resume, s);
  EXPECT_EQ(resume.load(), 10u);
  // Chunk 10 was lost for the controller; 11 and 12 arrive live.
  advance_resume_seq(resume, 11);
  advance_resume_seq(resume, 12);
  EXPECT_EQ(resume.load(), 10u);
  // A new controller replays from 10: one past the newest replayed chunk.
  for (uint64_t s : {10, 11, 12})
    raise_resume_seq(resume, s);
  EXPECT_EQ(resume.load(), 13u);
  // An older replay never lowers it; a live chunk that is not the next one never moves it.
  raise_resume_seq(resume, 3);
  advance_resume_seq(resume, 5);
  EXPECT_EQ(resume.load(), 13u);
}

}  // namespace
}  // namespace kiv::daemon
