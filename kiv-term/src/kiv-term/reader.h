// The output reader: one thread per session that drains the pty's output in chunks of at most
// 8192 bytes, answers each cursor-position query (ESC [ 6 n) in the output by writing
// ESC [ 1 ; 1 R to the child's input itself, and hands every chunk unchanged to the sink.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <thread>

#include "base/mutex.h"
#include "base/stream.h"
#include "kiv-term/pty.h"

namespace kiv::term {

// The per-session output callback. Called on the reader thread only, once per read of 1 to
// 8192 bytes, in read order, with exactly the bytes read (queries included), after the answers
// for that chunk were written and with no session lock held. The bytes are valid only during
// the call.
using OutputSink = std::function<void(std::span<const uint8_t>)>;

inline constexpr size_t kOutputChunkMax = 8192;
inline constexpr uint8_t kCursorQuery[] = {0x1B, '[', '6', 'n'};
inline constexpr uint8_t kCursorAnswer[] = {0x1B, '[', '1', ';', '1', 'R'};

// Set by a reader thread once it has handed its last chunk to the sink and let the sink go.
class ReaderEnd {
 public:
  void set();
  // Waits until it is set.
  void wait();

 private:
  Mutex mu_;
  CondVar cv_;
  bool set_ KIV_GUARDED_BY(mu_) = false;
};

// The handle of a running reader thread. Releasing it neither stops nor joins the thread (it
// runs until the output ends); the counters stay readable while the handle lives.
class OutputReader {
 public:
  std::shared_ptr<std::atomic<bool>> stop;  // the thread ends before its next read once true
  SharedCounter dsr_replies;                // cursor-position queries seen in the output
  SharedCounter bytes_read;                 // output bytes read and handed to the sink
  std::shared_ptr<ReaderEnd> ended;         // set when the thread is done with the sink
  std::thread handle;                       // never joined here (tests may join it)

  // Takes the session's output stream and starts the thread with `sink` and the session's
  // shared writer. A second start for a session fails with ReaderTaken; the sink is dropped
  // uncalled.
  static TermResult<OutputReader> start(PtySession& session, OutputSink sink);

  OutputReader(std::shared_ptr<std::atomic<bool>> s, SharedCounter dsr, SharedCounter bytes,
               std::shared_ptr<ReaderEnd> e, std::thread h)
      : stop(std::move(s)),
        dsr_replies(std::move(dsr)),
        bytes_read(std::move(bytes)),
        ended(std::move(e)),
        handle(std::move(h)) {}
  OutputReader(OutputReader&&) = default;
  OutputReader& operator=(OutputReader&& o) noexcept;
  ~OutputReader();
};

// Starts the reader thread on `stream`, answering queries through `writer`.
OutputReader spawn_output_reader(std::unique_ptr<ByteReader> stream,
                                 std::shared_ptr<LockedWriter> writer, OutputSink sink);

// What the reader thread holds for its whole life; released in field order when it ends.
struct OutputReaderState {
  std::unique_ptr<ByteReader> stream;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<LockedWriter> writer;
  SharedCounter dsr_replies;
  OutputSink sink;
  SharedCounter bytes_read;
  std::shared_ptr<ReaderEnd> ended;
};

// The thread body: read, answer queries, hand the chunk to the sink, until `stop` is found set
// before a read, the output ends, or a read fails (other than interrupted). Reports nothing but
// its end, through `ended`, once it has let go of everything else.
void read_pty_output(OutputReaderState state);

// Scans `chunk` for cursor-position queries. `state` (0..3) is how many leading bytes of the
// query the latest bytes matched; it is carried from chunk to chunk so a query split across
// reads is still found. Returns the number of complete queries in this chunk.
size_t count_cursor_queries(uint8_t& state, std::span<const uint8_t> chunk);

}  // namespace kiv::term
