/*
 * Serves small reads out of a read-ahead buffer and repeats partial reads or writes until a whole
 * span is done. The two loops know only the ByteReader and ByteWriter interfaces.
 */
#include "base/stream.h"

#include <algorithm>
#include <cstring>

namespace kiv {

IoResult<size_t> BufferedReader::read(std::span<uint8_t> buf) {
  if (pos_ == end_) {
    if (buf.size() >= buf_.size()) return inner_.read(buf);
    auto n = inner_.read(buf_);
    if (!n) return n;
    // Reached only after a successful refill, so a failed one leaves the buffer empty and the next
    // call tries again. At end of stream *n is 0 and the copy returns 0.
    pos_ = 0;
    end_ = *n;
  }
  const size_t n = std::min(buf.size(), end_ - pos_);
  std::memcpy(buf.data(), buf_.data() + pos_, n);
  pos_ += n;
  return n;
}

IoResult<void> read_exact(ByteReader& r, std::span<uint8_t> buf) {
  while (!buf.empty()) {
    auto n = r.read(buf);
    if (!n) {
      if (n.error().kind == IoErrorKind::Interrupted) continue;
      return tl::unexpected(std::move(n.error()));
    }
    if (*n == 0) return io_err(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
    buf = buf.subspan(*n);
  }
  return {};
}

IoResult<void> write_all(ByteWriter& w, std::span<const uint8_t> buf) {
  while (!buf.empty()) {
    auto n = w.write(buf);
    if (!n) {
      if (n.error().kind == IoErrorKind::Interrupted) continue;
      return tl::unexpected(std::move(n.error()));
    }
    if (*n == 0) return io_err(IoErrorKind::WriteZero, "failed to write whole buffer");
    buf = buf.subspan(*n);
  }
  return {};
}

}  // namespace kiv
