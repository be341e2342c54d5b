/*
 * Writes stamped 64-byte records at a set rate, checks them on the receiving side and gathers
 * their delays. write_paced fills each block through fill_records just before writing it, and
 * RecordCheck uses the same function to rebuild what it should see, so the two sides cannot
 * disagree on the format. Each finished record adds one delay to a LatencyHistogram, which can
 * travel between processes as text lines and be added up there. Stamps and receipt times must both
 * come from monotonic_ns.
 */
#include "road/paced.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>

namespace kiv::bench {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr size_t kStampEnd = 16;    // [0, 16) stamp, then ':'
constexpr size_t kIndexEnd = 29;    // [17, 29) index, then ' '
constexpr size_t kLettersEnd = 63;  // [30, 63) letters, then '\n'

// Index 0 starts at position 30 with 'e', since 30 % 26 = 4; index 1 starts with 'f'. A record in
// the wrong place therefore shows in its letters too.
uint8_t letter(uint64_t index, size_t pos) {
  return static_cast<uint8_t>('a' + (index + pos) % 26);
}

constexpr size_t kSub = 512;  // buckets per power of two above 1024 us

}  // namespace

uint64_t monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

void fill_records(std::span<uint8_t> out, uint64_t first, uint64_t stamp_ns) {
  // A tail shorter than a record is left untouched.
  for (size_t at = 0; at + kRecordSize <= out.size(); at += kRecordSize) {
    uint8_t* r = out.data() + at;
    const uint64_t index = first + at / kRecordSize;
    for (size_t i = 0; i < kStampEnd; ++i)
      r[i] = static_cast<uint8_t>(kHex[(stamp_ns >> (4 * (kStampEnd - 1 - i))) & 0xF]);
    r[kStampEnd] = ':';
    uint64_t v = index;
    // Fills positions 28 down to 17, lowest digit first, with leading zeros: index 42 becomes
    // 000000000042.
    for (size_t i = kIndexEnd; i-- > kStampEnd + 1;) {
      r[i] = static_cast<uint8_t>('0' + v % 10);
      v /= 10;
    }
    r[kIndexEnd] = ' ';
    for (size_t i = kIndexEnd + 1; i < kLettersEnd; ++i)
      r[i] = letter(index, i);
    r[kLettersEnd] = '\n';
  }
}

// bytes_per_s must not be zero, and total should be a multiple of the record size, as
// Source::records makes it. At 1,000,000 bytes/s a block is 960 bytes (15 records); at 10,000,000
// it would be 9984 and is capped at 8192.
bool write_paced(int fd, uint64_t bytes_per_s, uint64_t total) {
  constexpr uint64_t kMaxWrite = 8192 / kRecordSize * kRecordSize;
  // About one write per millisecond at low rates, 8 KiB writes at high ones.
  const uint64_t block =
      std::clamp<uint64_t>(bytes_per_s / 1000 / kRecordSize * kRecordSize, kRecordSize, kMaxWrite);
  const uint64_t slack_ns = 10'000'000;
  std::vector<uint8_t> buf(block);
  uint64_t start = monotonic_ns();
  uint64_t since_start = 0;  // bytes written since `start`
  uint64_t written = 0;
  while (written < total) {
    const uint64_t n = std::min(block, total - written);
    // Due times count from `start`, not from the previous write, so late wake-ups do not add up.
    // The product is formed in floating point because in 64 bits it would overflow after about 18
    // GB.
    const uint64_t due = start + static_cast<uint64_t>(static_cast<double>(since_start) * 1e9 /
                                                       static_cast<double>(bytes_per_s));
    uint64_t now = monotonic_ns();
    if (due > now) {
      timespec ts{static_cast<time_t>(due / 1000000000ull), static_cast<long>(due % 1000000000ull)};
      // The deadline is absolute, so sleeping again after a signal does not lengthen the wait.
      while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
      }
      now = monotonic_ns();
    } else if (now - due > slack_ns) {
      start = now;  // held back: go on at the set rate from here
      since_start = 0;
    }
    std::span<uint8_t> out(buf.data(), static_cast<size_t>(n));
    // Stamped after the sleep, so the pacing itself is not counted as delay.
    fill_records(out, written / kRecordSize, monotonic_ns());
    for (size_t at = 0; at < out.size();) {
      const ssize_t w = ::write(fd, out.data() + at, out.size() - at);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      at += static_cast<size_t>(w);
    }
    written += n;
    since_start += n;
  }
  return true;
}

// Below 1024 each microsecond has its own bucket; above, each power of two is split into 512. For
// 3000 the shift is 2, giving 1024 + 512 + (750 - 512) = 1774.
size_t LatencyHistogram::bucket_of(uint64_t us) {
  if (us < 2 * kSub) return static_cast<size_t>(us);
  const int shift = std::bit_width(us) - 10;  // >= 1
  return 2 * kSub + static_cast<size_t>(shift - 1) * kSub +
         static_cast<size_t>((us >> shift) - kSub);
}

// Gives the lowest value of the bucket: 1774 goes back to 3000, which also stands for 3001 to
// 3003.
uint64_t LatencyHistogram::value_of(size_t bucket) {
  if (bucket < 2 * kSub) return bucket;
  const size_t rel = bucket - 2 * kSub;
  const int shift = static_cast<int>(rel / kSub) + 1;
  return static_cast<uint64_t>(rel % kSub + kSub) << shift;
}

void LatencyHistogram::add_us(uint64_t us) {
  const size_t b = bucket_of(us);
  if (b >= buckets_.size()) buckets_.resize(b + 1);
  ++buckets_[b];
  ++count_;
}

void LatencyHistogram::merge(const LatencyHistogram& other) {
  if (other.buckets_.size() > buckets_.size()) buckets_.resize(other.buckets_.size());
  for (size_t i = 0; i < other.buckets_.size(); ++i)
    buckets_[i] += other.buckets_[i];
  count_ += other.count_;
}

double LatencyHistogram::percentile_us(double p) const {
  if (count_ == 0) return 0;
  // Rounds up to a whole rank: the median of 3 samples is rank 2. The clamp makes p = 0 the
  // smallest sample.
  uint64_t rank = static_cast<uint64_t>(p / 100.0 * static_cast<double>(count_) + 0.999999);
  rank = std::clamp<uint64_t>(rank, 1, count_);
  uint64_t seen = 0;
  for (size_t i = 0; i < buckets_.size(); ++i) {
    seen += buckets_[i];
    if (seen >= rank) return static_cast<double>(value_of(i));
  }
  return static_cast<double>(value_of(buckets_.size() - 1));
}

std::string LatencyHistogram::lines() const {
  std::string out;
  char line[64];
  for (size_t i = 0; i < buckets_.size(); ++i) {
    if (buckets_[i] == 0) continue;
    std::snprintf(line, sizeof line, "h %zu %llu\n", i,
                  static_cast<unsigned long long>(buckets_[i]));
    out += line;
  }
  return out;
}

// Adds to the counts already there, so the lines of several readers can be read into one
// histogram.
bool LatencyHistogram::parse_line(const std::string& line) {
  size_t bucket = 0;
  unsigned long long n = 0;
  if (std::sscanf(line.c_str(), "h %zu %llu", &bucket, &n) != 2) return false;
  if (bucket >= buckets_.size()) buckets_.resize(bucket + 1);
  buckets_[bucket] += n;
  count_ += n;
  return true;
}

bool RecordCheck::take(std::span<const uint8_t> chunk, uint64_t now_ns) {
  if (!ok_) return false;
  // offset_ never passes total_, so the subtraction cannot wrap.
  if (chunk.size() > total_ - offset_) return fail();
  for (uint8_t b : chunk) {
    // The position comes from the running offset, so a chunk may begin or end anywhere within a
    // record.
    const size_t pos = static_cast<size_t>(offset_ % kRecordSize);
    if (pos < kStampEnd) {
      const char* h = std::find(kHex, kHex + 16, static_cast<char>(b));
      if (h == kHex + 16) return fail();
      stamp_ = (pos == 0 ? 0 : stamp_ << 4) | static_cast<uint64_t>(h - kHex);
    } else {
      // The index is settled by now, so the expected record is built once here. Its zero stamp is
      // never compared.
      if (pos == kStampEnd) fill_records(expected_, index_, 0);
      if (b != expected_[pos]) return fail();
    }
    ++offset_;
    if (pos == kRecordSize - 1) {
      // Besides being wrong, a later stamp would make the unsigned difference below wrap to a huge
      // delay.
      if (stamp_ > now_ns) return fail();
      latency_.add_us((now_ns - stamp_) / 1000);
      ++index_;
    }
  }
  return true;
}

}  // namespace kiv::bench
