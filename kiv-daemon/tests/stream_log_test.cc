// Stream and presence logs with a real brain connection: numbering, the kept window, replay from
// a sequence number, live forwarding, finishing, and one subscriber at a time.
#include "kiv-daemon/network/stream_log.h"
#include "kiv-daemon/network/presence_log.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <optional>
#include <thread>

#include "net_test_util.h"
#include "writer_link.h"

namespace kiv::daemon {
namespace {

using V = std::vector<std::string>;

void append(StreamLog& log, std::string_view s) {
  auto b = bytes_of(s);
  log.append(b);
}

TEST(StreamLog, ReplaysTheKeptWindowFromTheAskedSequenceThenGoesLive) {
  struct Case {
    uint64_t from_seq;
    V replay;
  };
  const std::vector<Case> cases = {
      {0, {"data:7:3:d", "data:7:4:e", "data:7:5:f"}},  // 0 to 2 are gone: the brain sees a jump
      {4, {"data:7:4:e", "data:7:5:f"}},
      {5, {"data:7:5:f"}},
      {9, {}},
  };
  for (const Case& c : cases) {
    StreamLog log(7, 3);
    for (std::string_view s : {"a", "b", "c", "d", "e", "f"})
      append(log, s);
    EXPECT_EQ(log.next_seq(), 6u);
    EXPECT_EQ(log.kept(), 3u);
    BrainPipe brain = BrainPipe::make();
    log.attach(brain.writer, c.from_seq);
    EXPECT_EQ(brain.drain(), c.replay) << c.from_seq;
    append(log, "g");
    EXPECT_EQ(brain.drain(), V{"data:7:6:g"});
  }
}

TEST(StreamLog, FinishSendsEofOnceAndAReplayOfAFinishedLogEndsWithIt) {
  StreamLog log(2, 16);
  BrainPipe early = BrainPipe::make();
  log.attach(early.writer, 0);
  append(log, "x");
  append(log, "y");
  log.finish();
  EXPECT_TRUE(log.finished());
  EXPECT_EQ(early.drain(), (V{"data:2:0:x", "data:2:1:y", "eof:2:2"}));

  BrainPipe late = BrainPipe::make();
  log.attach(late.writer, 1);
  EXPECT_EQ(late.drain(), (V{"data:2:1:y", "eof:2:2"}));
  EXPECT_EQ(early.drain(), V{});  // replaced without notice
}

TEST(StreamLog, OneSubscriberAtATimeAndDetachOnlyByThatConnection) {
  StreamLog log(1, 16);
  BrainPipe a = BrainPipe::make();
  BrainPipe b = BrainPipe::make();
  log.attach(a.writer, 0);
  append(log, "1");
  log.attach(b.writer, 0);
  append(log, "2");
  EXPECT_EQ(a.drain(), V{"data:1:0:1"});
  EXPECT_EQ(b.drain(), (V{"data:1:0:1", "data:1:1:2"}));
  log.detach(a.writer);  // not the subscriber: nothing changes
  append(log, "3");
  EXPECT_EQ(b.drain(), V{"data:1:2:3"});
  log.detach(b.writer);
  EXPECT_EQ(log.subscriber(), nullptr);
  append(log, "4");
  EXPECT_EQ(b.drain(), V{});
}

TEST(StreamLog, CapacityZeroKeepsNothingButStillNumbersAndSendsLive) {
  StreamLog log(3, 0);
  BrainPipe brain = BrainPipe::make();
  log.attach(brain.writer, 0);
  append(log, "a");
  append(log, "b");
  EXPECT_EQ(log.kept(), 0u);
  EXPECT_EQ(brain.drain(), (V{"data:3:0:a", "data:3:1:b"}));
  BrainPipe again = BrainPipe::make();
  log.attach(again.writer, 0);
  EXPECT_EQ(again.drain(), V{});
}

TEST(StreamLog, AClosedSubscriberDoesNotStopAppending) {
  StreamLog log(4, 8);
  {
    BrainPipe brain = BrainPipe::make();
    log.attach(brain.writer, 0);
  }  // the brain's end is gone
  for (int i = 0; i < 20; ++i)
    append(log, "z");
  EXPECT_EQ(log.next_seq(), 20u);
  EXPECT_EQ(log.kept(), 8u);
  EXPECT_NE(log.subscriber(), nullptr);  // a failed write does not end the subscription
}

TEST(PresenceLog, NumbersFromItsFirstValueKeepsItsCapacityAndReplays) {
  PresenceLog log(2, 10);
  log.push("connected", 1, "aa");
  log.push("connected", 2, "bb");
  log.push("disconnected", 1, "aa");
  EXPECT_EQ(log.next_seq(), 13u);
  BrainPipe brain = BrainPipe::make();
  log.attach(brain.writer, 0);
  EXPECT_EQ(brain.drain(), (V{"presence:11:connected:2", "presence:12:disconnected:1"}));
  log.push("disconnected", 2, "bb");
  EXPECT_EQ(brain.drain(), V{"presence:13:disconnected:2"});
  BrainPipe other = BrainPipe::make();
  log.detach(other.writer);
  EXPECT_EQ(log.subscriber(), brain.writer);
  log.attach(other.writer, 13);
  EXPECT_EQ(other.drain(), V{"presence:13:disconnected:2"});
  log.detach(other.writer);
  log.push("connected", 3, "cc");
  EXPECT_EQ(brain.drain(), V{});
  EXPECT_EQ(other.drain(), V{});
}

TEST(NetEventQueue, DropsDataAndPresenceBeyondTheirBoundsButNeverAStreamsEnd) {
  auto chunk = [](std::string_view text) {
    return std::make_shared<const std::vector<uint8_t>>(text.begin(), text.end());
  };
  auto presence = [](uint64_t seq) { return NetPresenceEvent{seq, "connected", seq, "aa"}; };
  auto queue = std::make_shared<NetEventQueue>(10, 2);
  EXPECT_TRUE(queue->push_data(5, 0, chunk("abcd")));
  EXPECT_TRUE(queue->push_data(5, 1, chunk("efgh")));
  EXPECT_FALSE(queue->push_data(5, 2, chunk("ijk")));  // 11 bytes: over the bound
  EXPECT_TRUE(queue->push_data(5, 3, chunk("lm")));    // exactly the bound
  queue->push_eof(5, 4);
  queue->push_eof(6, 0);
  EXPECT_TRUE(queue->push_presence(presence(7)));
  EXPECT_TRUE(queue->push_presence(presence(8)));
  EXPECT_FALSE(queue->push_presence(presence(9)));

  // Only once the writer has taken them is there room again.
  BrainPipe brain = BrainPipe::make();
  std::thread writer([&] { queue->run(brain.writer); });
  queue->flush();
  EXPECT_EQ(brain.drain(), (V{"data:5:0:abcd", "data:5:1:efgh", "data:5:3:lm", "eof:5:4", "eof:6:0",
                              "presence:7:connected:7", "presence:8:connected:8"}));
  EXPECT_TRUE(queue->push_data(5, 5, chunk("0123456789")));
  EXPECT_TRUE(queue->push_presence(presence(10)));
  queue->flush();
  EXPECT_EQ(brain.drain(), (V{"data:5:5:0123456789", "presence:10:connected:10"}));
  queue->close();
  writer.join();
  EXPECT_FALSE(queue->push_data(5, 6, chunk("x")));
}

// The sizes of the send buffer of a new local stream socket and of the receive buffer of its peer.
size_t local_socket_buffers() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    ADD_FAILURE() << "socketpair: " << std::strerror(errno);
    return 0;
  }
  int send = 0, recv = 0;
  socklen_t len = sizeof send;
  EXPECT_EQ(::getsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &send, &len), 0);
  len = sizeof recv;
  EXPECT_EQ(::getsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &recv, &len), 0);
  ::close(fds[0]);
  ::close(fds[1]);
  return static_cast<size_t>(send) + static_cast<size_t>(recv);
}

// What a brain read of one stream: the data chunks' numbers and sizes, and the end's next_seq.
struct StreamSeen {
  std::vector<std::pair<uint64_t, size_t>> chunks;
  std::optional<uint64_t> eof;
};

StreamSeen read_stream(platform::LocalStream& brain, uint64_t stream_id, char fill) {
  StreamSeen seen;
  while (auto env = read_frame(brain)) {
    const json::Json& p = env->payload;
    EXPECT_EQ(p.at("stream_id").get<uint64_t>(), stream_id) << env->kind;
    if (env->kind == "net-stream-eof") {
      seen.eof = p.at("next_seq").get<uint64_t>();
      break;
    }
    EXPECT_EQ(env->kind, "net-stream-data");
    auto bytes = decode_b64(p.at("data_b64").get<std::string>()).value();
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), fill), std::ssize(bytes));
    seen.chunks.emplace_back(p.at("seq").get<uint64_t>(), bytes.size());
  }
  return seen;
}

// A brain that stops reading, behind its connection's own queue (the one every stream and the
// presence log use): once 8 MiB wait for it, further stream data is dropped, and when it reads
// again it finds a gap in the numbers and then the stream's end, numbered after every chunk. Before
// the gap it was sent at most those 8 MiB and what the socket's buffers held: the batch the queue's
// writer is writing still counts against the bound.
TEST(NetEventQueue, ABrainThatStopsReadingSeesAGapAndThenTheStreamsEnd) {
  constexpr size_t kBound = size_t{8} << 20;
  constexpr size_t kChunk = 64 * 1024;  // the largest chunk a stream's reader appends
  constexpr uint64_t kChunks = 192;     // 12 MiB
  const size_t most_before_gap = kBound + local_socket_buffers();
  ASSERT_GT(kChunks * kChunk, most_before_gap);

  Link link = make_link("stalled-brain");  // its writer waits as long as the brain does not read
  StreamLog log(9, 4);
  log.attach(link.conn, 0);
  const std::string chunk(kChunk, 's');
  for (uint64_t i = 0; i < kChunks; ++i)
    append(log, chunk);
  log.finish();

  // The brain reads again. Bounded: should the end never come, the broker's side closes, which
  // ends the read.
  auto reading = std::async(std::launch::async, [&] { return read_stream(*link.brain, 9, 's'); });
  if (reading.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the stream's end did not come";
    log.detach(link.conn);
    link.close_server();
  }
  const StreamSeen seen = reading.get();
  ASSERT_FALSE(seen.chunks.empty());
  EXPECT_EQ(seen.chunks.front().first, 0u);
  size_t before_gap = 0;
  uint64_t next = 0;
  for (const auto& [seq, size] : seen.chunks) {
    if (seq != next) break;
    EXPECT_EQ(size, kChunk);
    before_gap += size;
    ++next;
  }
  EXPECT_LT(next, kChunks) << "no gap";
  EXPECT_LE(before_gap, most_before_gap);
  // The first chunk dropped did not fit: the queue held more than the bound less one chunk.
  EXPECT_GT(before_gap, kBound - kChunk);
  for (size_t i = 1; i < seen.chunks.size(); ++i)
    EXPECT_LT(seen.chunks[i - 1].first, seen.chunks[i].first);
  EXPECT_EQ(seen.eof, kChunks);
}

}  // namespace
}  // namespace kiv::daemon

namespace kiv::daemon {
namespace {

// The named trace lines appear only with KIV_WEDGE_TRACE in the environment, which is read once
// per process: the check runs in a fresh child process.
TEST(StreamLogTrace, LiveAndDroppedChunksAreTracedWhenTheSwitchIsOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("KIV_WEDGE_TRACE", "", 1);
        StreamLog log(7, 4);
        append(log, "a");
        BrainPipe brain = BrainPipe::make();
        log.attach(brain.writer, 5);
        append(log, "b");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "WEDGE_TRACE c3-DROP: stream=7 append seq=0 but NO subscriber yet\n"
      "WEDGE_TRACE c3: stream=7 live-send seq=1 count=1 write_ok=true\n");
}

}  // namespace
}  // namespace kiv::daemon
