// The subscriber writers over a real local socket, run on the test's thread where the queue is
// already closed, so every frame they write can be read back in order.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/strcat.h"
#include "kiv-daemon/broker/attach.h"
#include "kiv-daemon/ipc/codec.h"
#include "kiv-daemon/ipc/msg.h"
#include "platform/localsocket.h"
#include "testing/eventually.h"
#include "writer_link.h"

namespace kiv::daemon {
namespace {

using std::chrono::milliseconds;

SharedFrame frame_of(const Envelope& env) {
  return std::make_shared<const std::string>(*encode_frame(env));
}

SharedFrame output_of(uint64_t seq) {
  const std::string data = str_cat("chunk ", seq);
  return frame_of(output_envelope(
      7, seq, std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size())));
}

// A kept chunk as the history holds it: its bytes, encoded by the writer that replays it.
HistoryChunk kept(uint64_t seq) {
  const std::string data = str_cat("chunk ", seq);
  return {seq, std::make_shared<const std::vector<uint8_t>>(data.begin(), data.end())};
}

// Every frame until the end of the stream, as "output:N", "displaced:by", or the kind.
std::vector<std::string> read_all(platform::LocalStream& brain) {
  std::vector<std::string> out;
  while (true) {
    auto env = read_frame(brain);
    if (!env) {
      EXPECT_EQ(env.error().kind, IoErrorKind::UnexpectedEof) << env.error().message;
      return out;
    }
    if (env->kind == "output") {
      const std::string want = str_cat("chunk ", env->payload["seq"].get<uint64_t>());
      auto data = decode_b64(env->payload["data_b64"].get<std::string>());
      EXPECT_EQ(std::string(data->begin(), data->end()), want);
      out.push_back(str_cat("output:", env->payload["seq"].get<uint64_t>()));
    } else if (env->kind == "displaced") {
      out.push_back("displaced:" + env->payload["by"].get<std::string>());
    } else {
      out.push_back(env->kind);
    }
  }
}

std::vector<std::string> outputs(uint64_t from, uint64_t to) {
  std::vector<std::string> out;
  for (uint64_t s = from; s < to; ++s)
    out.push_back(str_cat("output:", s));
  return out;
}

ControllerWriterArgs controller_args(const ConnRef& conn, std::vector<uint64_t> backlog,
                                     ControllerRx rx, uint64_t epoch) {
  ControllerWriterArgs args;
  args.session_id = 7;
  args.conn = conn;
  for (uint64_t s : backlog)
    args.backlog.push_back(kept(s));
  args.rx = std::move(rx);
  args.epoch = epoch;
  args.controller_epoch = term::new_shared_counter(epoch);
  args.resume_seq = term::new_shared_counter(0);
  return args;
}

TEST(ControllerWriter, WritesBacklogThenQueueAndAdvancesResumeSeqOnlyWithoutGaps) {
  Link link = make_link("outlog-writer");
  auto [tx, rx] = bounded_channel<ControllerItem>(16);
  for (uint64_t s : {3, 4})
    ASSERT_EQ(tx.try_send({output_of(s), s}), TrySend::Sent);
  ASSERT_EQ(tx.try_send({frame_of(displaced_envelope(7, "b")), std::nullopt}), TrySend::Sent);
  for (uint64_t s : {6, 7})  // 5 was lost for this controller
    ASSERT_EQ(tx.try_send({output_of(s), s}), TrySend::Sent);
  tx.reset();

  auto args = controller_args(link.conn, {0, 1, 2}, std::move(rx), 1);
  auto resume = args.resume_seq;
  run_controller_writer(std::move(args));
  EXPECT_EQ(term::shared_counter_ref(resume).load(), 5u);

  link.close_server();
  std::vector<std::string> want = outputs(0, 5);
  want.insert(want.end(), {"displaced:b", "output:6", "output:7"});
  EXPECT_EQ(read_all(*link.brain), want);
}

TEST(ControllerWriter, ANewerEpochStopsItBeforeTheNextBacklogFrame) {
  Link link = make_link("outlog-writer");
  auto [tx, rx] = bounded_channel<ControllerItem>(16);
  ASSERT_EQ(tx.try_send({output_of(3), 3}), TrySend::Sent);
  tx.reset();
  auto args = controller_args(link.conn, {0, 1, 2}, std::move(rx), 1);
  term::shared_counter_ref(args.controller_epoch).store(2);  // replaced before it began
  auto resume = args.resume_seq;
  term::shared_counter_ref(resume).store(1);
  run_controller_writer(std::move(args));
  EXPECT_EQ(term::shared_counter_ref(resume).load(), 1u);
  link.close_server();
  EXPECT_TRUE(read_all(*link.brain).empty());
}

TEST(ControllerWriter, BacklogRaisesResumeSeqButNeverLowersIt) {
  Link link = make_link("outlog-writer");
  auto [tx, rx] = bounded_channel<ControllerItem>(1);
  tx.reset();
  auto args = controller_args(link.conn, {2, 3}, std::move(rx), 1);
  auto resume = args.resume_seq;
  term::shared_counter_ref(resume).store(10);
  run_controller_writer(std::move(args));
  EXPECT_EQ(term::shared_counter_ref(resume).load(), 10u);
}

TEST(ViewerWriter, WritesItsBatchItsQueueAndViewerEvictedOnlyWhenEvicted) {
  for (bool evicted : {false, true}) {
    SCOPED_TRACE(evicted ? "evicted" : "detached");
    Link link = make_link("outlog-writer");
    auto [tx, rx] = bounded_channel<QueuedFrame>(4);
    ASSERT_EQ(tx.try_send(output_of(2)), TrySend::Sent);
    tx.reset();
    ViewerWriterArgs args{link.conn,
                          7,
                          frame_of(size_envelope(7, 24, 80)),
                          {kept(0), kept(1)},
                          std::move(rx),
                          std::make_shared<std::atomic<bool>>(evicted),
                          nullptr,
                          nullptr};
    run_viewer_writer(std::move(args));
    link.close_server();
    std::vector<std::string> want{"size"};
    auto outs = outputs(0, 3);
    want.insert(want.end(), outs.begin(), outs.end());
    if (evicted) want.push_back("viewer_evicted");
    EXPECT_EQ(read_all(*link.brain), want);
  }
}

TEST(SubscriberWriters, EndAtTheFirstFailedWrite) {
  Link link = make_link("outlog-writer");
  link.brain.reset();  // the brain is gone
  auto [vtx, vrx] = bounded_channel<QueuedFrame>(4);
  auto [ctx, crx] = bounded_channel<ControllerItem>(4);
  // Senders kept open: the writers must end on the failed write, not on a closed queue.
  ASSERT_EQ(vtx.try_send(output_of(0)), TrySend::Sent);
  ASSERT_EQ(ctx.try_send({output_of(0), 0}), TrySend::Sent);
  run_viewer_writer({link.conn,
                     7,
                     frame_of(size_envelope(7, 24, 80)),
                     {kept(0)},
                     std::move(vrx),
                     std::make_shared<std::atomic<bool>>(true),
                     nullptr,
                     nullptr});
  auto args = controller_args(link.conn, {}, std::move(crx), 1);
  auto resume = args.resume_seq;
  run_controller_writer(std::move(args));
  EXPECT_EQ(term::shared_counter_ref(resume).load(), 0u);
  EXPECT_EQ(vtx.try_send(output_of(1)), TrySend::Closed);
  EXPECT_EQ(ctx.try_send({output_of(1), 1}), TrySend::Closed);
}

// The lost-chunk example through a log and a real writer: a controller whose queue was full when
// chunk N came keeps resume_seq at N while later chunks reach it; a new controller replaying from
// N raises it to one past the newest chunk it replays.
class ThreadlessEnv : public OutputLogEnv {
 public:
  Instant now() override { return Instant{}; }
  void start_viewer_writer(ViewerWriterArgs) override { ADD_FAILURE(); }
  void start_controller_writer(ControllerWriterArgs args) override {
    controllers.push_back(std::move(args));
  }
  void set_driven_by(std::string_view, const std::optional<std::string>&) override {}
  void set_viewer_count(std::string_view, size_t) override {}
  std::vector<ControllerWriterArgs> controllers;
};

TEST(ControllerWriter, LostChunkExample) {
  auto env = std::make_shared<ThreadlessEnv>();
  OutputLog log(7, 8192, "", 24, 80, env);
  auto append = [&] {
    const std::string data = str_cat("chunk ", log.next_seq());
    return log.append(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  };
  Link a = make_link("outlog-writer");
  log.set_controller(a.conn, std::nullopt, 0);
  const uint64_t lost = kControllerQueueDepth;
  for (uint64_t s = 0; s <= lost; ++s)
    EXPECT_FALSE(append().controller_must_go);  // the last one finds the queue full

  auto resume = env->controllers[0].resume_seq;
  std::vector<std::string> a_seen;
  std::thread reader([&] { a_seen = read_all(*a.brain); });
  std::thread writer([args = std::move(env->controllers[0])]() mutable {
    run_controller_writer(std::move(args));
  });
  // Once the writer has written everything before the lost chunk, its queue has room again.
  (void)kiv::testing::eventually([&] { return term::shared_counter_ref(resume).load() >= lost; },
                                 std::chrono::seconds(30));
  ASSERT_EQ(term::shared_counter_ref(resume).load(), lost);
  append();
  append();
  log.drop_controller();  // the writer writes what is queued and ends
  writer.join();
  EXPECT_EQ(log.current_resume_seq(), lost);

  Link b = make_link("outlog-writer");
  log.set_controller(b.conn, "b", lost);
  log.drop_controller();
  run_controller_writer(std::move(env->controllers[1]));
  EXPECT_EQ(log.current_resume_seq(), lost + 3);

  a.close_server();
  reader.join();
  std::vector<std::string> want = outputs(0, lost);
  want.insert(want.end(), {str_cat("output:", lost + 1), str_cat("output:", lost + 2)});
  EXPECT_EQ(a_seen, want);
  b.close_server();
  EXPECT_EQ(read_all(*b.brain), outputs(lost, lost + 3));
}

}  // namespace
}  // namespace kiv::daemon
