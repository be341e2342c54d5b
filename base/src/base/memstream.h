// In-memory byte streams for tests, fuzzers and benchmarks.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "base/stream.h"

namespace kiv {

// Reads from a text, at most `chunk` bytes per call.
class MemReader : public ByteReader {
 public:
  explicit MemReader(std::string data, size_t chunk = SIZE_MAX)
      : data_(std::move(data)), chunk_(chunk) {}
  IoResult<size_t> read(std::span<uint8_t> buf) override {
    size_t n = std::min({buf.size(), data_.size() - pos_, chunk_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  size_t consumed() const { return pos_; }

 private:
  std::string data_;
  size_t pos_ = 0;
  size_t chunk_;
};

// Collects what is written; takes at most `chunk` bytes per call, and nothing after `limit` bytes.
class MemWriter : public ByteWriter {
 public:
  explicit MemWriter(size_t chunk = SIZE_MAX, size_t limit = SIZE_MAX)
      : chunk_(chunk), limit_(limit) {}
  IoResult<size_t> write(std::span<const uint8_t> buf) override {
    size_t n = std::min({buf.size(), chunk_, limit_ - data.size()});
    data.append(reinterpret_cast<const char*>(buf.data()), n);
    return n;
  }
  std::string data;

 private:
  size_t chunk_;
  size_t limit_;
};

}  // namespace kiv
