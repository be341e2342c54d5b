#include "kiv-daemon/broker/conn_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "kiv-daemon/codec.h"
#include "kiv-daemon/msg.h"
#include "kiv-daemon/transport.h"

namespace kiv::daemon {
namespace {

std::string unique_name() {
  static std::atomic<int> counter{0};
  return "kiv-test-cw-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".sock";
}

// A brain that stops reading must not hold a writer (and everyone waiting for its lock) forever,
// and must never receive half a frame followed by another frame.
TEST(ConnWriter, AStalledPeerTimesOutAndTheConnectionEndsCleanly) {
  const std::string name = unique_name();
  auto listener = bind_listener(name);
  ASSERT_TRUE(listener);
  auto peer = connect(name);
  ASSERT_TRUE(peer);
  auto accepted = listener->accept();
  ASSERT_TRUE(accepted);
  auto [recv, send] = std::move(*accepted).split();
  ConnWriter writer(std::move(send), std::chrono::milliseconds(100));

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

}  // namespace
}  // namespace kiv::daemon
