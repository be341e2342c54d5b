// Fan-out to readers in processes of their own (road_tool): what the session's child writes, the
// check every reader makes, and the group of reader processes a figure starts and collects.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/stream.h"
#include "platform/process.h"
#include "road/paced.h"
#include "road/text_file.h"

namespace kiv::bench {

// What the child writes: the generated text file at full speed, or paced stamped records.
struct Source {
  std::string file;          // text: the file the child writes
  std::string_view text;     // text: its bytes
  uint64_t bytes_per_s = 0;  // records: the rate (0: the source is text)
  uint64_t total = 0;        // records: how many bytes

  static Source text_of(std::string file, std::string_view text) {
    return Source{std::move(file), text, 0, 0};
  }
  static Source records(uint64_t bytes_per_s, uint64_t total) {
    return Source{"", {}, bytes_per_s, total - total % kRecordSize};
  }
  bool paced() const { return bytes_per_s != 0; }
  uint64_t size() const { return paced() ? total : text.size(); }
  // The child's arguments under the shell: set the terminal up, say ready, wait for the go line,
  // write, then idle on its input.
  std::vector<std::string> child_args(const std::string& tool) const;
  // What a road_tool reader is told to check: "text <file>" or "records <total>".
  std::vector<std::string> check_args() const;
};

// Every byte a reader gets, checked against the source.
struct ByteCheck {
  explicit ByteCheck(const Source& s);
  ByteCheck(TextCheck t) : c(t) {}    // NOLINT: implicit
  ByteCheck(RecordCheck r) : c(r) {}  // NOLINT: implicit
  std::variant<TextCheck, RecordCheck> c;

  bool take(std::span<const uint8_t> b, uint64_t now_ns);
  bool ok() const;
  bool complete() const;
  uint64_t offset() const;
};

// The outcome of one fan-out run.
struct FanoutRun {
  double mb_per_s = 0;    // the child's bytes over the time from the go to the last reader's end
  bool verified = false;  // every reader that was not evicted got every byte, checked
  size_t evicted = 0;
  LatencyHistogram latency;  // the readers' delays (paced records only)
};

// Reader processes: started together, each ready once subscribed or connected, then collected.
class ReaderGroup {
 public:
  ReaderGroup(const std::string& tool, size_t n,
              const std::function<std::vector<std::string>(size_t)>& args);
  ~ReaderGroup();
  ReaderGroup(const ReaderGroup&) = delete;
  ReaderGroup& operator=(const ReaderGroup&) = delete;

  // Waits for every reader's "ready".
  void await_ready();
  // Waits for every reader's result: adds its evictions and delays to `run`, and clears
  // run.verified when a reader that was not evicted fell short.
  void collect(FanoutRun& run);

 private:
  struct Proc {
    std::unique_ptr<platform::PipedChild> child;
    std::unique_ptr<ByteReader> out;
    std::unique_ptr<BufferedReader> in;
    bool reaped = false;
  };
  std::string line(Proc& p);
  std::vector<Proc> procs_;
};

}  // namespace kiv::bench
