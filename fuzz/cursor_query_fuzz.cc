// Arbitrary pty output, cut into reads of varying sizes (the first three bytes choose them): the
// scanner must count the cursor-position queries of the whole output however it is cut, and end
// in the state that says how much of a query the output's tail has begun.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "kiv-term/reader.h"

namespace {

using kiv::term::kCursorQuery;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Byte-by-byte: every position where the whole query starts (it cannot overlap itself).
size_t count_naive(std::span<const uint8_t> out) {
  size_t n = 0;
  for (size_t i = 0; i + sizeof kCursorQuery <= out.size(); ++i)
    if (std::equal(std::begin(kCursorQuery), std::end(kCursorQuery), out.begin() + i)) ++n;
  return n;
}

// The longest proper beginning of the query that the output ends with.
uint8_t tail_naive(std::span<const uint8_t> out) {
  for (size_t k = sizeof kCursorQuery - 1; k > 0; --k) {
    if (out.size() >= k &&
        std::equal(std::begin(kCursorQuery), std::begin(kCursorQuery) + k, out.end() - k))
      return static_cast<uint8_t>(k);
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint8_t cuts[3] = {data[0], data[1], data[2]};
  std::span<const uint8_t> out(data + 3, size - 3);
  const size_t want = count_naive(out);
  const uint8_t want_tail = tail_naive(out);

  uint8_t state = 0;
  check(kiv::term::count_cursor_queries(state, out) == want);
  check(state == want_tail);

  state = 0;
  size_t got = 0;
  size_t at = 0;
  for (size_t i = 0; at < out.size(); ++i) {
    const size_t len = std::min<size_t>(1 + cuts[i % 3] % 17, out.size() - at);
    got += kiv::term::count_cursor_queries(state, out.subspan(at, len));
    check(state < sizeof kCursorQuery);
    at += len;
  }
  check(got == want);
  check(state == want_tail);
  return 0;
}
