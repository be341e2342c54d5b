// Blocking byte streams, and the read-exactly / write-all loops every framed protocol uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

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

// Reads ahead into a buffer of its own, so that a caller taking a few bytes at a time (a frame's
// length prefix, then its body) makes one system call per buffer-full rather than one per read.
// A read of at least the buffer's size, with nothing buffered, goes straight through. `inner`
// must outlive it and be read through it alone.
class BufferedReader : public ByteReader {
 public:
  explicit BufferedReader(ByteReader& inner, size_t capacity = 64 << 10)
      : inner_(inner), buf_(capacity) {}
  IoResult<size_t> read(std::span<uint8_t> buf) override;

 private:
  ByteReader& inner_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;  // buf_[pos_, end_) is read ahead and not yet taken
  size_t end_ = 0;
};

// Fills `buf` completely: an end of stream before that is an UnexpectedEof error
// "failed to fill whole buffer"; other errors pass through unchanged.
IoResult<void> read_exact(ByteReader& r, std::span<uint8_t> buf);

// Writes all of `buf`: a write that takes zero bytes is a WriteZero error
// "failed to write whole buffer"; other errors pass through unchanged.
IoResult<void> write_all(ByteWriter& w, std::span<const uint8_t> buf);

}  // namespace kiv
