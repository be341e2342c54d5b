#include "kiv-daemon/ipc/conn_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "kiv-daemon/ipc/codec.h"
#include "kiv-daemon/ipc/msg.h"
#include "kiv-daemon/ipc/transport.h"
#include "testing/local_socket.h"

namespace kiv::daemon {
namespace {

// A brain's end of a connection and the broker's writer of the other end.
struct Connected {
  explicit Connected(std::chrono::milliseconds send_timeout) {
    auto link = testing::local_link("cw");
    if (!link.connected || !link.accepted) return;
    peer = std::move(*link.connected);
    auto [recv_half, send_half] = std::move(*link.accepted).split();
    recv = std::move(recv_half);
    writer = std::make_unique<ConnWriter>(std::move(send_half), send_timeout);
  }
  IoResult<platform::LocalStream> peer = io_err(IoErrorKind::Other, "not connected");
  std::optional<platform::LocalRecvHalf> recv;
  std::unique_ptr<ConnWriter> writer;
};

// A brain that stops reading must not hold a writer (and everyone waiting for its lock) forever,
// and must never receive half a frame followed by another frame.
TEST(ConnWriter, AStalledPeerTimesOutAndTheConnectionEndsCleanly) {
  Connected conn(std::chrono::milliseconds(100));
  ASSERT_TRUE(conn.peer);
  auto& peer = conn.peer;
  ConnWriter& writer = *conn.writer;

  const std::string chunk(8192, 'x');
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size());
  size_t written = 0;
  IoResult<void> r;
  // Fill the socket buffers until a frame write times out part-way.
  while ((r = writer.write_envelope(output_envelope(1, written, bytes))))
    ++written;
  EXPECT_EQ(r.error().kind, IoErrorKind::TimedOut);
  EXPECT_TRUE(writer.broken());
  auto later = writer.write_envelope(envelope_of(ErrorEvent{"after"}));
  ASSERT_FALSE(later);  // refused at once, nothing more reaches the socket

  // The peer reads every whole frame, then the end of the stream: never a garbled frame.
  size_t whole = 0;
  for (;;) {
    auto env = read_frame(*peer);
    if (!env) {
      EXPECT_EQ(env.error().kind, IoErrorKind::UnexpectedEof) << env.error().message;
      break;
    }
    ASSERT_EQ(env->kind, "output");
    ++whole;
  }
  EXPECT_EQ(whole, written);
}

// A reader that keeps taking small pieces never lets one send wait long, but the whole write
// still ends at the send timeout counted from taking the lock: a single large frame, and a batch
// of frames written under one lock.
TEST(ConnWriter, OneDeadlineCoversTheWholeFrameOrBatch) {
  const std::string big = std::string(4, '\0') + std::string(4 << 20, 'x');
  const std::string piece = std::string(4, '\0') + std::string((64 << 10) - 4, 'y');
  struct Case {
    const char* name;
    std::vector<std::string_view> frames;
  };
  const std::vector<Case> cases = {
      {"one 4 MiB frame", {big}},
      {"a batch of 64 frames of 64 KiB", std::vector<std::string_view>(64, piece)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr auto kTimeout = std::chrono::milliseconds(300);
    Connected conn(kTimeout);
    ASSERT_TRUE(conn.peer);
    auto& peer = conn.peer;
    ConnWriter& writer = *conn.writer;

    // 64 KiB every 20 ms: at least 1.2 s for 4 MiB, each pause far shorter than the timeout.
    std::atomic<size_t> taken{0};
    std::thread reader([&] {
      std::vector<uint8_t> buf(64 << 10);
      for (;;) {
        auto n = peer->read(buf);
        if (!n || *n == 0) return;
        taken += *n;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });

    const auto start = std::chrono::steady_clock::now();
    size_t whole = 0;
    auto r = writer.write_frames(c.frames, &whole);
    const auto took = std::chrono::steady_clock::now() - start;
    peer->shutdown_both();  // ends the reader however the write went
    reader.join();

    ASSERT_FALSE(r) << "the slow write completed after "
                    << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_EQ(r.error().kind, IoErrorKind::TimedOut);
    EXPECT_TRUE(writer.broken());
    EXPECT_LT(whole, c.frames.size());
    EXPECT_LT(taken.load(), size_t{4} << 20);
    EXPECT_GE(took, kTimeout);
    EXPECT_LT(took, std::chrono::seconds(3));
  }
}

}  // namespace
}  // namespace kiv::daemon
