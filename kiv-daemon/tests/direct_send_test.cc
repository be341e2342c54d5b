// The output reader's own send of a controller frame, over a real local socket with the real
// controller writer: a frame the socket takes only in part is finished before any other frame,
// the frames queued after it follow in order, and the resume point counts it once it is whole.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/strcat.h"
#include "base/thread.h"
#include "kiv-daemon/broker/attach.h"
#include "kiv-daemon/ipc/codec.h"
#include "kiv-daemon/ipc/msg.h"
#include "platform/localsocket.h"
#include "testing/eventually.h"
#include "writer_link.h"

namespace kiv::daemon {
namespace {

using std::chrono::milliseconds;

// The real writers on threads, the steady clock; no status record.
class ThreadEnv : public OutputLogEnv {
 public:
  Instant now() override { return std::chrono::steady_clock::now(); }
  void start_viewer_writer(ViewerWriterArgs args) override {
    auto held = std::make_shared<ViewerWriterArgs>(std::move(args));
    spawn_detached("test-viewer", [held] { run_viewer_writer(std::move(*held)); });
  }
  void start_controller_writer(ControllerWriterArgs args) override {
    auto held = std::make_shared<ControllerWriterArgs>(std::move(args));
    spawn_detached("test-ctrl", [held] { run_controller_writer(std::move(*held)); });
  }
  void set_driven_by(std::string_view, const std::optional<std::string>&) override {}
  void set_viewer_count(std::string_view, size_t) override {}
};

// Chunk n: a kilobyte (small enough to be sent directly) that names its number.
std::string chunk_text(uint64_t n) {
  std::string s = str_cat("chunk ", n, " ");
  s.resize(kDirectSendMax, static_cast<char>('a' + n % 26));
  return s;
}

std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(DirectSend, APartlySentFrameIsFinishedFirstAndQueuedFramesFollowInOrder) {
  Link link = make_link("direct-send");
  Guarded<OutputLog> log(7, 4096, "", 24, 80, std::make_shared<ThreadEnv>());
  {
    MutexLock lock(log.mu);
    log.value.set_controller(link.conn, std::nullopt, 0);
  }
  // The writer has no backlog: it soon waits for its queue.
  ASSERT_TRUE(testing::eventually([&] {
    MutexLock lock(log.mu);
    return log.value.controller_idle();
  }));

  // The brain reads nothing yet. Chunks go out directly while the socket takes them whole; the
  // first it takes only in part leaves its rest to the writer, and later chunks are queued.
  uint64_t direct_whole = 0;
  bool partial = false;
  uint64_t n = 0;
  for (; n < 3000 && !partial; ++n) {
    DirectSend direct;
    {
      MutexLock lock(log.mu);
      EXPECT_FALSE(log.value.append(bytes_of(chunk_text(n)), &direct).controller_must_go);
    }
    ASSERT_TRUE(direct.conn) << "chunk " << n << " was queued while the writer was idle";
    if (send_direct(direct)) {
      ++direct_whole;
    } else {
      partial = true;
    }
  }
  ASSERT_TRUE(partial) << "the socket took " << n << " frames whole";
  auto resume_seq = [&] {
    MutexLock lock(log.mu);
    return log.value.current_resume_seq();
  };
  EXPECT_EQ(resume_seq(), direct_whole);  // the partial chunk is not counted
  const uint64_t total = n + 200;
  for (; n < total; ++n) {
    DirectSend direct;
    MutexLock lock(log.mu);
    log.value.append(bytes_of(chunk_text(n)), &direct);
    EXPECT_FALSE(direct.conn) << "chunk " << n << " went past the writer's rest";
  }

  // Every frame whole and in order.
  for (uint64_t want = 0; want < total; ++want) {
    auto env = read_frame(*link.brain);
    ASSERT_TRUE(env) << "frame " << want << ": " << env.error().message;
    ASSERT_EQ(env->kind, "output");
    ASSERT_EQ(env->payload["seq"].get<uint64_t>(), want);
    auto data = decode_b64(env->payload["data_b64"].get<std::string>());
    ASSERT_TRUE(data);
    ASSERT_EQ(std::string(data->begin(), data->end()), chunk_text(want));
  }
  // Once the writer has seen the rest out, the resume point counts every chunk.
  EXPECT_TRUE(testing::eventually([&] { return resume_seq() == total; })) << resume_seq();
}

TEST(DirectSend, OnlySmallChunksToAnIdleWriterOnAFreeConnectionGoDirect) {
  Link link = make_link("direct-send");
  Guarded<OutputLog> log(7, 4096, "", 24, 80, std::make_shared<ThreadEnv>());
  MutexLock lock(log.mu);
  DirectSend none;
  log.value.append(bytes_of(chunk_text(0)), &none);
  EXPECT_FALSE(none.conn) << "no controller";

  log.value.set_controller(link.conn, std::nullopt, 0);  // replays chunk 0
  ASSERT_TRUE(testing::eventually([&] {
    log.mu.assert_held();  // the lambda runs on this thread, under the test's lock
    return log.value.controller_idle();
  }));
  DirectSend big;
  log.value.append(std::vector<uint8_t>(kDirectSendMax + 1, 'x'), &big);
  EXPECT_FALSE(big.conn) << "a large chunk";

  ASSERT_TRUE(testing::eventually([&] {
    log.mu.assert_held();  // the lambda runs on this thread, under the test's lock
    return log.value.controller_idle();
  }));
  {
    // Another thread holds the connection's writer: the chunk is queued, never waited for.
    ConnWriter::Direct held = link.conn->try_direct();
    ASSERT_TRUE(held);
    DirectSend busy;
    log.value.append(bytes_of(chunk_text(2)), &busy);
    EXPECT_FALSE(busy.conn) << "the connection's writer was taken";
  }
  ASSERT_TRUE(testing::eventually([&] {
    log.mu.assert_held();  // the lambda runs on this thread, under the test's lock
    return log.value.controller_idle();
  }));
  DirectSend small;
  log.value.append(bytes_of(chunk_text(3)), &small);
  ASSERT_TRUE(small.conn);
  EXPECT_TRUE(send_direct(small));
  for (uint64_t want : {0u, 1u, 2u, 3u}) {
    auto env = read_frame(*link.brain);
    ASSERT_TRUE(env);
    EXPECT_EQ(env->payload["seq"].get<uint64_t>(), want);
  }
  EXPECT_EQ(log.value.current_resume_seq(), 4u);
}

}  // namespace
}  // namespace kiv::daemon
