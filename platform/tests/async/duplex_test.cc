// The in-memory duplex pipe.
#include "platform/async/duplex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <numeric>
#include <vector>

#include "platform/async/task_set.h"
#include "platform/async/time.h"
#include "testing/coro_assert.h"

namespace kiv::platform {
namespace {

using namespace std::chrono_literals;

// The i / 251 term keeps the bytes from repeating every 256: v[0] is 0 but v[256] is 1 (1792 + 1,
// cut to 8 bits). A lost or swapped block therefore shows up in a comparison.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return v;
}

// A read error ends the loop just like the end of data, so callers notice it only by comparing the
// bytes they got.
Task<std::vector<uint8_t>> read_to_end(PipeReader& r) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto n = co_await r.read(buf);
    if (!n || *n == 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  co_return out;
}

TEST(Duplex, MoreBytesThanTheLimitArriveInOrderBothWays) {
  Runtime rt;
  bool ok = block_on(rt, []() -> Task<bool> {
    // 200000 bytes against a limit of 65536: no writer can finish unless its reader drains the
    // pipe meanwhile.
    auto [a, b] = duplex(65536);
    auto data = pattern(200000);
    TaskSet<bool> set(co_await asio::this_coro::executor);
    // a -> b while b -> a, each writer held back by its direction's limit
    set.spawn([](PipeWriter& w, std::vector<uint8_t> d) -> Task<bool> {
      bool ok = (co_await w.write_all(d)).has_value();
      co_return ok&& w.shutdown().has_value();
    }(a.writer, data));
    set.spawn([](PipeWriter& w, std::vector<uint8_t> d) -> Task<bool> {
      bool ok = (co_await w.write_all(d)).has_value();
      co_return ok&& w.shutdown().has_value();
    }(b.writer, data));
    // b is read to its end before a is read at all. The writer towards a stays stuck at its limit
    // during that time, which must not hold up the other direction.
    auto got_b = co_await read_to_end(b.reader);
    auto got_a = co_await read_to_end(a.reader);
    bool writes_ok = true;
    // join_next gives an empty result once no task is left. `o->has_value()` is false for a task
    // that failed, and `**o` is the bool it returned.
    while (auto o = co_await set.join_next())
      writes_ok = writes_ok && o->has_value() && **o;
    co_return writes_ok&& got_b == data&& got_a == data;
  }());
  EXPECT_TRUE(ok);
}

TEST(Duplex, EndOfDataAndBrokenPipe) {
  Runtime rt;
  block_on(rt, []() -> Task<void> {
    auto [a, b] = duplex(16);
    std::vector<uint8_t> three{1, 2, 3};
    EXPECT_TRUE((co_await a.writer.write_all(three)).has_value());
    // A second shutdown must succeed as well, and the 3 bytes already written stay readable.
    EXPECT_TRUE(a.writer.shutdown().has_value());
    EXPECT_TRUE(a.writer.shutdown().has_value());
    std::vector<uint8_t> four(4);
    auto exact = co_await b.reader.read_exact(four);  // 3 bytes, then the end
    CO_ASSERT_TRUE(!exact.has_value());
    EXPECT_EQ(exact.error().kind, IoErrorKind::UnexpectedEof);
    // The failed read_exact used up the 3 bytes, so a plain read now reports the end as a success
    // of length 0.
    auto after = co_await b.reader.read(four);
    CO_ASSERT_TRUE(after.has_value());
    EXPECT_EQ(*after, 0u);

    // b's reader goes away: writes towards it fail.
    { PipeReader gone = std::move(a.reader); }
    auto w = co_await b.writer.write_all(three);
    CO_ASSERT_TRUE(!w.has_value());
    EXPECT_EQ(w.error().kind, IoErrorKind::BrokenPipe);
  }());
}

TEST(Duplex, ReadAndFullWriteWaitsAreCutByATimeout) {
  Runtime rt;
  block_on(rt, []() -> Task<void> {
    auto [a, b] = duplex(4);
    std::vector<uint8_t> buf(8);
    // Nothing has been written yet, so the read has to wait. Once cut, it must not take bytes
    // meant for the later read.
    EXPECT_FALSE((co_await with_timeout(10ms, b.reader.read(buf))).has_value());
    auto big = pattern(8);
    EXPECT_FALSE((co_await with_timeout(10ms, a.writer.write_all(big))).has_value());
    // The first 4 bytes went in before the writer had to wait; the pipe still works.
    auto got = co_await b.reader.read(buf);
    CO_ASSERT_TRUE(got.has_value());
    // `buf` has room for 8, so exactly 4 also shows that the cut write added nothing more.
    EXPECT_EQ(*got, 4u);
  }());
}

}  // namespace
}  // namespace kiv::platform
