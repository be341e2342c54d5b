// Blocking byte streams, and the read-exactly / write-all loops every framed protocol uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/io_error.h"

namespace kiv {

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads up to buf.size() bytes; 0 means end of stream. Interrupted calls are retried inside.
  virtual IoResult<size_t> read(std::span<uint8_t> buf) = 0;
};

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Writes some of `buf`, returning how many bytes were taken (0 only when nothing can be taken).
  virtual IoResult<size_t> write(std::span<const uint8_t> buf) = 0;
  virtual IoResult<void> flush() { return {}; }
};

// Fills `buf` completely: an end of stream before that is an UnexpectedEof error
// "failed to fill whole buffer"; other errors pass through unchanged.
IoResult<void> read_exact(ByteReader& r, std::span<uint8_t> buf);

// Writes all of `buf`: a write that takes zero bytes is a WriteZero error
// "failed to write whole buffer"; other errors pass through unchanged.
IoResult<void> write_all(ByteWriter& w, std::span<const uint8_t> buf);

}  // namespace kiv
