// Paced output with time stamps, for the figures that need a set rate or the delay from the
// child's write to a reader's receipt: the child writes fixed-size records, each stamped with the
// monotonic clock just before the write that carries it (every process on the machine reads the
// same clock), and each reader checks every byte of every record and notes its delay.
//
// A record is 64 bytes: the stamp in 16 hex digits, ':', its index in 12 decimal digits, ' ',
// 33 letters that follow from the index, '\n'. No control byte but the line feed, so a terminal
// under "stty -opost" passes it through unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kiv::bench {

inline constexpr size_t kRecordSize = 64;

// CLOCK_MONOTONIC in nanoseconds.
uint64_t monotonic_ns();

// Writes records first.. into `out` (a whole number of records), each stamped `stamp_ns`.
void fill_records(std::span<uint8_t> out, uint64_t first, uint64_t stamp_ns);

// The child's side: writes `total` bytes of records to `fd` at `bytes_per_s`, in writes of at
// most 8192 bytes. When the reader holds it back by more than 10 ms of output, the schedule
// restarts from the present rather than catching up in a burst. Returns false on a write error.
bool write_paced(int fd, uint64_t bytes_per_s, uint64_t total);

// Delays in microseconds, kept in buckets of about 0.2 % width.
class LatencyHistogram {
 public:
  void add_us(uint64_t us);
  void merge(const LatencyHistogram& other);
  uint64_t count() const { return count_; }
  // The p-th percentile (0..100) in microseconds; 0 when empty.
  double percentile_us(double p) const;
  // "h <bucket> <count>" lines for the non-empty buckets, and their reading back.
  std::string lines() const;
  bool parse_line(const std::string& line);

 private:
  static size_t bucket_of(uint64_t us);
  static uint64_t value_of(size_t bucket);
  std::vector<uint64_t> buckets_;
  uint64_t count_ = 0;
};

// Follows one reader through the records: every byte must be where the format puts it, records
// numbered from 0 without a gap, stamps never in the future.
class RecordCheck {
 public:
  explicit RecordCheck(uint64_t total) : total_(total) {}
  // Takes a chunk received at `now_ns`; false (for good) when a byte is wrong.
  bool take(std::span<const uint8_t> chunk, uint64_t now_ns);
  bool ok() const { return ok_; }
  bool complete() const { return ok_ && offset_ == total_; }
  uint64_t offset() const { return offset_; }
  const LatencyHistogram& latency() const { return latency_; }

 private:
  bool fail() {
    ok_ = false;
    return false;
  }
  uint64_t total_;
  uint64_t offset_ = 0;
  uint64_t stamp_ = 0;
  uint64_t index_ = 0;
  uint8_t expected_[kRecordSize] = {};  // the current record, stamp aside
  bool ok_ = true;
  LatencyHistogram latency_;
};

}  // namespace kiv::bench
