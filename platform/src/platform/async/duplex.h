// An in-memory duplex byte pipe: two connected ends, each with a read half and a write half.
// Bytes written to one end are read from the other. Each direction holds at most `limit` unread
// bytes; a writer waits while its direction is full. Shutting a write half down (or dropping it)
// ends the other end's reading after the bytes already written; dropping a read half makes
// writes towards it fail with a broken pipe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "base/io_error.h"
#include "platform/async/runtime.h"

namespace kiv::platform {

namespace detail {
struct PipeDirection;
}

class PipeReader {
 public:
  PipeReader() = default;
  explicit PipeReader(std::shared_ptr<detail::PipeDirection> dir) : dir_(std::move(dir)) {}
  PipeReader(PipeReader&&) noexcept = default;
  PipeReader& operator=(PipeReader&& o) noexcept;
  ~PipeReader();

  // Reads at most buf.size() bytes, waiting for at least one; 0 means the writer shut down and
  // every byte was read (or buf is empty).
  Task<IoResult<size_t>> read(std::span<uint8_t> buf);
  // Fills buf; fails with an unexpected-end error when the data ends first.
  Task<IoResult<void>> read_exact(std::span<uint8_t> buf);

 private:
  void close();
  std::shared_ptr<detail::PipeDirection> dir_;
};

class PipeWriter {
 public:
  PipeWriter() = default;
  explicit PipeWriter(std::shared_ptr<detail::PipeDirection> dir) : dir_(std::move(dir)) {}
  PipeWriter(PipeWriter&&) noexcept = default;
  PipeWriter& operator=(PipeWriter&& o) noexcept;
  ~PipeWriter();

  // Writes every byte, waiting while the direction is full. `*taken`, when given, counts the
  // bytes written so far, also when the write fails or is cancelled part-way.
  Task<IoResult<void>> write_all(std::span<const uint8_t> data, size_t* taken = nullptr);
  // Ends the data of this direction. A second shutdown is harmless.
  IoResult<void> shutdown();

 private:
  std::shared_ptr<detail::PipeDirection> dir_;
};

struct PipeEnd {
  PipeReader reader;
  PipeWriter writer;
};

// Two connected ends with `limit` bytes of buffer per direction (at least 1).
std::pair<PipeEnd, PipeEnd> duplex(size_t limit);

}  // namespace kiv::platform
