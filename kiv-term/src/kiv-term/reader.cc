/*
 * Moves a session's pty output from its stream to a sink on a separate thread. start() takes the
 * stream and the shared writer from the session, spawn_output_reader() builds the state and
 * launches the thread, and read_pty_output() loops there until the end. The handle and the thread
 * share the stop flag, two counters and the end signal through shared pointers, so either side may
 * go away first.
 */
#include "kiv-term/reader.h"

#include <array>
#include <cstring>

#include "base/thread.h"

namespace kiv::term {

OutputReader& OutputReader::operator=(OutputReader&& o) noexcept {
  if (this != &o) {
    // Assigning to a std::thread that is still joinable calls std::terminate, so the old thread is
    // let go first; it runs on with its own references to the shared state.
    if (handle.joinable()) handle.detach();
    stop = std::move(o.stop);
    dsr_replies = std::move(o.dsr_replies);
    bytes_read = std::move(o.bytes_read);
    ended = std::move(o.ended);
    handle = std::move(o.handle);
  }
  return *this;
}

OutputReader::~OutputReader() {
  if (handle.joinable()) handle.detach();
}

TermResult<OutputReader> OutputReader::start(PtySession& session, OutputSink sink) {
  auto stream = session.take_reader();
  if (!stream) return tl::unexpected(std::move(stream.error()));
  return spawn_output_reader(std::move(*stream), session.writer(), std::move(sink));
}

OutputReader spawn_output_reader(std::unique_ptr<ByteReader> stream,
                                 std::shared_ptr<LockedWriter> writer, OutputSink sink) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  SharedCounter dsr_replies = new_shared_counter(0);
  SharedCounter bytes_read = new_shared_counter(0);
  auto ended = std::make_shared<ReaderEnd>();
  // std::function wants a copyable body; the state (which owns the stream) is handed over once.
  auto state = std::make_shared<OutputReaderState>(OutputReaderState{
      std::move(stream), stop, std::move(writer), clone_shared_counter(dsr_replies),
      std::move(sink), clone_shared_counter(bytes_read), ended});
  std::thread handle = start_thread("pty-output", [state] { read_pty_output(std::move(*state)); });
  return OutputReader(std::move(stop), std::move(dsr_replies), std::move(bytes_read),
                      std::move(ended), std::move(handle));
}

void ReaderEnd::set() {
  {
    MutexLock lock(mu_);
    set_ = true;
  }
  cv_.notify_all();
}

void ReaderEnd::wait() {
  MutexLock lock(mu_);
  // Rechecks the flag because a condition variable may wake without a notify; a wait that begins
  // after set() returns at once.
  while (!set_)
    cv_.wait(lock);
}

size_t count_cursor_queries(uint8_t& state, std::span<const uint8_t> chunk) {
  size_t found = 0;
  const uint8_t* p = chunk.data();
  const uint8_t* const end = p + chunk.size();
  while (p != end) {
    if (state == 0) {
      // Nothing matched yet: only an ESC can start a query, and memchr finds the next one far
      // faster than a byte loop (this runs on every byte of output).
      const void* esc = std::memchr(p, kCursorQuery[0], static_cast<size_t>(end - p));
      if (esc == nullptr) break;
      p = static_cast<const uint8_t*>(esc) + 1;
      state = 1;
      continue;
    }
    const uint8_t c = *p++;
    if (c == kCursorQuery[state]) {
      // With state 2 carried over from a chunk ending in ESC [, the next bytes 6 and n raise it to
      // 3 and then 4, the query length, so one query is counted and matching restarts at 0.
      if (++state == sizeof kCursorQuery) {
        state = 0;
        ++found;
      }
    } else {
      // ESC occurs in the query only as its first byte: an unexpected one starts a new match.
      state = c == kCursorQuery[0] ? 1 : 0;
    }
  }
  return found;
}

namespace {

void answer_queries(LockedWriter& writer, size_t count) {
  // One lock spans the answers and the flush, so another holder of this mutex cannot write into
  // the middle of an answer.
  std::lock_guard lock(writer.mutex);
  for (size_t i = 0; i < count; ++i)
    (void)write_all(*writer.stream, kCursorAnswer);
  (void)writer.stream->flush();
}

}  // namespace

void read_pty_output(OutputReaderState state) {
  std::array<uint8_t, kOutputChunkMax> buf;
  uint8_t match = 0;
  while (!state.stop->load(std::memory_order_relaxed)) {
    auto n = state.stream->read(buf);
    if (!n) {
      if (n.error().kind == IoErrorKind::Interrupted) continue;
      break;
    }
    if (*n == 0) break;
    std::span<const uint8_t> chunk(buf.data(), *n);
    if (size_t k = count_cursor_queries(match, chunk); k > 0) {
      answer_queries(*state.writer, k);
      shared_counter_ref(state.dsr_replies).fetch_add(k, std::memory_order_relaxed);
    }
    state.sink(chunk);
    shared_counter_ref(state.bytes_read).fetch_add(*n, std::memory_order_relaxed);
  }
  // Order matters: ended is signalled last, so a thread woken by its wait() finds the sink already
  // dropped and no further sink call coming.
  state.stream.reset();
  state.stop.reset();
  state.writer.reset();
  state.dsr_replies.reset();
  state.sink = nullptr;
  state.bytes_read.reset();
  if (state.ended) state.ended->set();
}

}  // namespace kiv::term
