#include "base/stream.h"

#include <gtest/gtest.h>

#include <string>

#include "base/memstream.h"

namespace kiv {
namespace {

// Counts the reads that reach the inner stream.
class CountingReader : public ByteReader {
 public:
  CountingReader(std::string data, size_t chunk) : inner_(std::move(data), chunk) {}
  IoResult<size_t> read(std::span<uint8_t> buf) override {
    ++reads;
    return inner_.read(buf);
  }
  size_t reads = 0;

 private:
  MemReader inner_;
};

std::string pattern(size_t n) {
  std::string s;
  for (size_t i = 0; s.size() < n; ++i)
    s += std::to_string(i) + ",";
  s.resize(n);
  return s;
}

TEST(BufferedReader, GivesTheSameBytesWithFewerReadsAndPassesLargeReadsThrough) {
  struct Case {
    size_t inner_chunk;  // most the inner stream gives per read
    size_t capacity;
    size_t piece;  // most the caller asks for per read
    size_t max_inner_reads;
  };
  const std::string data = pattern(10000);
  const Case cases[] = {
      {SIZE_MAX, 4096, 4, 4},       // small reads served from three buffer-fulls (and the end)
      {100, 4096, 4, 101},          // never more reads than the inner stream needs anyway
      {1, 16, 7, 10001},            // one byte at a time inside, still every byte once
      {SIZE_MAX, 64, 5000, 3},      // reads beyond the capacity go straight through
      {SIZE_MAX, 16384, 10000, 2},  // one read ahead holds everything
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "inner " << c.inner_chunk << " capacity " << c.capacity
                                    << " piece " << c.piece);
    CountingReader inner(data, c.inner_chunk);
    BufferedReader r(inner, c.capacity);
    std::string got;
    std::vector<uint8_t> buf(c.piece);
    for (;;) {
      auto n = r.read(buf);
      ASSERT_TRUE(n);
      if (*n == 0) break;
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    EXPECT_EQ(got, data);
    EXPECT_LE(inner.reads, c.max_inner_reads);
  }
}

TEST(BufferedReader, ReadExactAcrossBufferFullsAndAnEarlyEnd) {
  CountingReader inner(pattern(100), 30);
  BufferedReader r(inner, 16);
  uint8_t head[4];
  ASSERT_TRUE(read_exact(r, head));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(head), 4), "0,1,");
  std::vector<uint8_t> body(96);
  ASSERT_TRUE(read_exact(r, body));
  EXPECT_EQ(std::string(body.begin(), body.end()), pattern(100).substr(4));
  auto end = read_exact(r, head);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind, IoErrorKind::UnexpectedEof);
}

}  // namespace
}  // namespace kiv
