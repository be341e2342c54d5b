// The pty's hang-up: once its child has ended, a terminal that some other holder of the slave side
// keeps open must not keep the master's reader and writer waiting. Here the test's own slave handle
// stands for such a leftover process.
#include "platform/pty.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace kiv::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Bound of every wait for a woken thread: a failure fails, it never hangs.
constexpr auto kBound = 20s;

// A terminal whose child already ran `program args...` to its end, while the test still holds the
// slave side.
struct HeldTerminal {
  PtyPair pair;
  std::unique_ptr<ByteReader> reader;
  std::unique_ptr<ByteWriter> writer;

  explicit HeldTerminal(std::vector<std::string> argv) {
    auto opened = native_pty_system().openpty({24, 80, 0, 0});
    EXPECT_TRUE(opened) << opened.error();
    pair = std::move(*opened);
    CommandBuilder cmd(argv[0]);
    for (size_t i = 1; i < argv.size(); ++i)
      cmd.arg(argv[i]);
    auto child = pair.slave->spawn_command(std::move(cmd));
    EXPECT_TRUE(child) << child.error();
    EXPECT_TRUE((*child)->wait());
    reader = std::move(*pair.master->try_clone_reader());
    writer = std::move(*pair.master->take_writer());
  }

  // Lets go of the slave side, which ends a read or write that the hang-up failed to end.
  void release_slave() { pair.slave.reset(); }
};

// Everything a reader returns until the end of the output.
std::string read_to_end(ByteReader& reader) {
  std::string out;
  std::array<uint8_t, 8192> buf;
  for (;;) {
    auto n = reader.read(buf);
    if (!n || *n == 0) return out;
    out.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// Reads until the end of the output like a slow consumer: a few bytes, then a pause, so that a
// child writing without end keeps the terminal from ever running empty.
size_t read_slowly_to_end(ByteReader& reader) {
  size_t total = 0;
  std::array<uint8_t, 16> buf;
  for (;;) {
    auto n = reader.read(buf);
    if (!n || *n == 0) return total;
    total += *n;
    std::this_thread::sleep_for(1ms);
  }
}

TEST(PtyHangUp, TheReaderTakesWhatTheTerminalHoldsThenSeesTheEnd) {
  HeldTerminal t({"printf", "the last words"});
  t.pair.master->hang_up(Clock::now() + 10s);
  auto read = std::async(std::launch::async, [&] { return read_to_end(*t.reader); });
  if (read.wait_for(kBound) != std::future_status::ready) {
    ADD_FAILURE() << "the reader still waits after the hang-up";
    t.release_slave();
  }
  EXPECT_EQ(read.get(), "the last words");
}

TEST(PtyHangUp, WakesAReaderAndAWriterThatWait) {
  HeldTerminal t({"true"});
  // The reader waits for output; the writer waits for the terminal to take its input.
  auto read = std::async(std::launch::async, [&] { return read_to_end(*t.reader); });
  // Nobody reads the slave side: the writer stops when the terminal takes no more.
  auto write = std::async(std::launch::async,
                          [&] { return write_all(*t.writer, std::vector<uint8_t>(4 << 20, 'w')); });
  EXPECT_EQ(read.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(write.wait_for(50ms), std::future_status::timeout);

  t.pair.master->hang_up(Clock::now() + 10s);
  const bool woken = read.wait_for(kBound) == std::future_status::ready &&
                     write.wait_for(kBound) == std::future_status::ready;
  if (!woken) t.release_slave();
  EXPECT_TRUE(woken) << "a reader or writer still waits after the hang-up";
  (void)read.get();  // what the terminal echoed of the input, then the end
  auto written = write.get();
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, IoErrorKind::BrokenPipe);
  // Later writes fail at once.
  auto later = t.writer->write(std::vector<uint8_t>{'x'});
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().kind, IoErrorKind::BrokenPipe);
}

// A child that never stops writing cannot hold a hung-up reader, even one too slow to ever find
// the terminal empty: it ends once the drain time is over.
TEST(PtyHangUp, OutputThatNeverStopsIsReadOnlyUntilTheDrainTimeIsOver) {
  auto opened = native_pty_system().openpty({24, 80, 0, 0});
  ASSERT_TRUE(opened) << opened.error();
  auto child = opened->slave->spawn_command(CommandBuilder("yes"));
  ASSERT_TRUE(child) << child.error();
  opened->slave.reset();
  auto reader = std::move(*opened->master->try_clone_reader());
  std::array<uint8_t, 8192> buf;
  ASSERT_TRUE(reader->read(buf));  // it writes
  opened->master->hang_up(Clock::now() + 100ms);
  auto read = std::async(std::launch::async, [&] { return read_slowly_to_end(*reader); });
  const bool ended = read.wait_for(kBound) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the reader still reads after the drain time";
  (void)(*child)->clone_killer()->kill();
  (void)(*child)->wait();
  (void)read.get();
}

}  // namespace
}  // namespace kiv::platform
