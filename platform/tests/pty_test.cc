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
// What a hung-up terminal's reader may still read, unless a test says otherwise: more than a
// terminal holds.
constexpr size_t kDrain = 1 << 20;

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

// Reads until the end of the output like a slow consumer: 1 KiB, then a pause, so that a child
// writing without end keeps the terminal from ever running empty.
size_t read_slowly_to_end(ByteReader& reader) {
  size_t total = 0;
  std::array<uint8_t, 1024> buf;
  for (;;) {
    auto n = reader.read(buf);
    if (!n || *n == 0) return total;
    total += *n;
    std::this_thread::sleep_for(1ms);
  }
}

TEST(PtyHangUp, TheReaderTakesWhatTheTerminalHoldsThenSeesTheEnd) {
  HeldTerminal t({"printf", "the last words"});
  t.pair.master->hang_up(kDrain);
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

  t.pair.master->hang_up(kDrain);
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

// A reader that starts long after the hang-up still gets everything the child wrote before it
// ended, whether the terminal is left to nobody (the read ends at EIO) or to a leftover that
// writes nothing (the read ends at the first read that finds nothing).
TEST(PtyHangUp, AReaderThatStartsLateStillTakesEverythingTheChildWrote) {
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "a holder that writes nothing" : "nobody holds the terminal");
    // 8000 bytes fit in the terminal, so the child ends without anybody reading.
    HeldTerminal t({"printf", "%8000s", ""});
    if (!held) t.release_slave();
    t.pair.master->hang_up(kDrain);
    // Longer than a drain bounded in time would ever wait for the reader.
    std::this_thread::sleep_for(250ms);
    auto read = std::async(std::launch::async, [&] { return read_to_end(*t.reader); });
    if (read.wait_for(kBound) != std::future_status::ready) {
      ADD_FAILURE() << "the reader still waits after the hang-up";
      t.release_slave();
    }
    const std::string out = read.get();
    EXPECT_EQ(out.size(), 8000u);
    EXPECT_EQ(out.find_first_not_of(' '), std::string::npos);
  }
}

// A child that never stops writing cannot hold a hung-up reader, even one too slow to ever find
// the terminal empty: it ends once it has read the drain bound.
TEST(PtyHangUp, OutputThatNeverStopsIsReadOnlyUpToTheDrainBound) {
  auto opened = native_pty_system().openpty({24, 80, 0, 0});
  ASSERT_TRUE(opened) << opened.error();
  auto child = opened->slave->spawn_command(CommandBuilder("yes"));
  ASSERT_TRUE(child) << child.error();
  opened->slave.reset();
  auto reader = std::move(*opened->master->try_clone_reader());
  std::array<uint8_t, 8192> buf;
  ASSERT_TRUE(reader->read(buf));  // it writes
  constexpr size_t kBound64k = 64 << 10;
  opened->master->hang_up(kBound64k);
  auto read = std::async(std::launch::async, [&] { return read_slowly_to_end(*reader); });
  const bool ended = read.wait_for(kBound) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the reader still reads past the drain bound";
  (void)(*child)->clone_killer()->kill();
  (void)(*child)->wait();
  EXPECT_LE(read.get(), kBound64k);
}

// Input for a terminal that nobody holds any more (its child closed it and lives on) fails once
// the terminal is full instead of waiting for room that never comes: poll reports such a terminal
// hung up, never writable.
TEST(PtyHangUp, AWriteToAFullTerminalThatNobodyHoldsFails) {
  HeldTerminal t({"true"});
  t.release_slave();
  auto write = std::async(std::launch::async,
                          [&] { return write_all(*t.writer, std::vector<uint8_t>(1 << 20, 'w')); });
  if (write.wait_for(kBound) != std::future_status::ready) {
    ADD_FAILURE() << "the write still goes on";
    t.pair.master->hang_up(kDrain);  // lets it go
  }
  auto written = write.get();
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, IoErrorKind::BrokenPipe);
}

}  // namespace
}  // namespace kiv::platform
