#include "kiv-term/reader.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "term_test_util.h"

namespace kiv::term {
namespace {

using testing::bytes_of;
using testing::Collector;
using testing::spawn_sh;

TEST(CountCursorQueries, FindsWholeQueriesAcrossChunks) {
  struct Case {
    std::vector<std::string> chunks;  // fed in order, one state carried through
    std::vector<size_t> counts;       // per chunk
  };
  const Case cases[] = {
      {{"\x1b[6n"}, {1}},
      {{"\x1b[", "6n"}, {0, 1}},
      {{"\x1b", "[", "6", "n"}, {0, 0, 0, 1}},
      {{"a\x1b[6nb\x1b[6n"}, {2}},
      {{"\x1b[66n"}, {0}},
      {{"\x1b[?6n"}, {0}},
      {{"\x1b\x1b[6n"}, {1}},
      {{"\x1b[\x1b[6n"}, {1}},
      {{"\x1b[6", "x", "n"}, {0, 0, 0}},
      {{"\x1b[6n\x1b[6n\x1b[6n"}, {3}},
      {{"", "\x1b[6n"}, {0, 1}},
      {{"long text without a query", "more text\x1b[6", "n and a tail"}, {0, 0, 1}},
      {{"text\x1b", "[6n text \x1b[6n\x1b", "text"}, {0, 2, 0}},
  };
  for (const auto& c : cases) {
    uint8_t state = 0;
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      EXPECT_EQ(count_cursor_queries(state, bytes_of(c.chunks[i])), c.counts[i])
          << "chunk " << i << " of case starting " << c.chunks[0];
    }
  }
}

TEST(OutputReader, AnswersACursorQueryThroughTheWriter) {
  // The child reads the answer from its own input and prints it in hex.
  auto s = spawn_sh("stty raw -echo; printf '\\033[6n'; head -c 6 | od -An -tx1");
  ASSERT_TRUE(s) << s.error().to_string();
  Collector out;
  auto reader = OutputReader::start(**s, out.sink());
  ASSERT_TRUE(reader);
  ASSERT_TRUE(out.wait_for_text("1b 5b 31 3b 31 52")) << out.data();
  EXPECT_EQ((*s)->wait()->code, 0u);
  reader->handle.join();
  EXPECT_EQ(shared_counter_ref(reader->dsr_replies).load(), 1u);
  // The sink sees the query bytes unchanged, and every byte read.
  EXPECT_EQ(out.data().find("\x1b[6n"), 0u);
  EXPECT_EQ(shared_counter_ref(reader->bytes_read).load(), out.data().size());
}

TEST(OutputReader, AnswersAQuerySplitAcrossReadsOnce) {
  // The child sends ESC [ , waits for a byte of input, then sends 6 n: the two halves cannot
  // arrive in one read.
  auto s = spawn_sh(
      "stty raw -echo; printf '\\033['; head -c 1 >/dev/null; printf '6n'; "
      "head -c 6 | od -An -tx1");
  ASSERT_TRUE(s) << s.error().to_string();
  Collector out;
  auto reader = OutputReader::start(**s, out.sink());
  ASSERT_TRUE(reader);
  ASSERT_TRUE(out.wait_for_text("\x1b["));
  EXPECT_EQ(shared_counter_ref(reader->dsr_replies).load(), 0u);
  ASSERT_TRUE((*s)->write(bytes_of("g")));
  ASSERT_TRUE(out.wait_for_text("1b 5b 31 3b 31 52")) << out.data();
  EXPECT_EQ((*s)->wait()->code, 0u);
  reader->handle.join();
  EXPECT_EQ(shared_counter_ref(reader->dsr_replies).load(), 1u);
  EXPECT_EQ(out.data().substr(0, 4), "\x1b[6n");
  EXPECT_GE(out.chunks().size(), 2u);
}

TEST(OutputReader, OutputOverOneChunkArrivesWholeInOrderInChunksOfAtMost8192) {
  std::string expected;
  const std::string cycle = "abcdefghijklmnopqrstuvwxyz0123456789";
  while (expected.size() < 8193)
    expected += cycle;
  expected.resize(8193);
  auto s = spawn_sh("stty raw; yes " + cycle + " | tr -d '\\n' | head -c 8193");
  ASSERT_TRUE(s) << s.error().to_string();
  Collector out;
  auto reader = OutputReader::start(**s, out.sink());
  ASSERT_TRUE(reader);
  EXPECT_EQ((*s)->wait()->code, 0u);
  reader->handle.join();  // ends with the output
  EXPECT_EQ(out.data(), expected);
  auto chunks = out.chunks();
  EXPECT_GE(chunks.size(), 2u);
  for (size_t n : chunks) {
    EXPECT_GE(n, 1u);
    EXPECT_LE(n, kOutputChunkMax);
  }
  EXPECT_EQ(shared_counter_ref(reader->bytes_read).load(), 8193u);
}

// A stream that has `size` bytes and gives as many as asked.
class MemoryStream : public ByteReader {
 public:
  explicit MemoryStream(size_t size) : left_(size) {}
  IoResult<size_t> read(std::span<uint8_t> buf) override {
    size_t n = std::min(buf.size(), left_);
    std::fill_n(buf.begin(), n, uint8_t{'x'});
    left_ -= n;
    return n;
  }

 private:
  size_t left_;
};

TEST(OutputReader, ReadsUseTheWhole8192ByteBuffer) {
  Collector out;
  auto writer = std::make_shared<LockedWriter>();
  OutputReader reader =
      spawn_output_reader(std::make_unique<MemoryStream>(2 * 8192 + 100), writer, out.sink());
  reader.handle.join();
  EXPECT_EQ(out.chunks(), (std::vector<size_t>{8192, 8192, 100}));
}

// True once a thread of this process named `name` is blocked waiting for output: in a read, or in
// the poll that waits for the terminal to become readable.
bool thread_blocked_in_read(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    std::string syscall;
    std::getline(std::ifstream(task.path() / "syscall"), syscall);
    if (comm != name) continue;
    std::vector<long> calls = {SYS_read, SYS_ppoll};
#ifdef SYS_poll
    calls.push_back(SYS_poll);
#endif
    for (long call : calls) {
      if (syscall.rfind(std::to_string(call) + " ", 0) == 0) return true;
    }
  }
  return false;
}

TEST(OutputReader, StopEndsTheThreadAfterTheReadInProgress) {
  auto s = PtySession::spawn("cat", {}, TermSize::new_(24, 80), std::nullopt, {});
  ASSERT_TRUE(s) << s.error().to_string();
  Collector out;
  auto reader = OutputReader::start(**s, out.sink());
  ASSERT_TRUE(reader);
  ASSERT_TRUE(testing::eventually([] { return thread_blocked_in_read("pty-output"); }));
  reader->stop->store(true);
  ASSERT_TRUE((*s)->write(bytes_of("x")));  // echoed by the terminal: the blocked read returns
  reader->handle.join();                    // and the thread ends without reading again
  EXPECT_EQ(out.data(), "x");
  ASSERT_TRUE((*s)->write(bytes_of("y")));
  EXPECT_EQ(shared_counter_ref(reader->bytes_read).load(), 1u);
  (*s)->kill();
  EXPECT_EQ((*s)->wait()->code, 128u + SIGKILL);
}

TEST(OutputReader, AnswersInputAndKillFromOtherThreadsAtOnce) {
  // cat echoes every query back; the reader answers each while another thread writes input.
  auto s = spawn_sh("stty raw -echo; echo ready; exec cat");
  ASSERT_TRUE(s) << s.error().to_string();
  std::shared_ptr<PtySession> session = *s;
  Collector out;
  auto reader = OutputReader::start(*session, out.sink());
  ASSERT_TRUE(reader);
  ASSERT_TRUE(out.wait_for_text("ready"));
  constexpr int kQueries = 200;
  std::thread input([&] {
    for (int i = 0; i < kQueries; ++i)
      (void)session->write(bytes_of("q\x1b[6n"));
  });
  SharedCounter replies = clone_shared_counter(reader->dsr_replies);
  ASSERT_TRUE(out.wait_for(
      [&](const std::string&) { return shared_counter_ref(replies).load() == kQueries; }));
  input.join();
  std::thread killer([&] { session->kill(); });
  auto st = session->wait();
  killer.join();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 128u + SIGKILL);
  reader->handle.join();
  EXPECT_EQ(shared_counter_ref(replies).load(), static_cast<uint64_t>(kQueries));
}

}  // namespace
}  // namespace kiv::term
