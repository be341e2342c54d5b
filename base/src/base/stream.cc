#include "base/stream.h"

namespace kiv {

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
